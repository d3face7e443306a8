#!/usr/bin/env bash
# Instructions per call, counted by callgrind (exact, whatever else the machine does), for each
# library entry point and the hand-written baseline that its benchmark runs beside it. Both
# counts include everything the call runs, clock reads included.
#   vyr-driver/bench/count_instructions.sh [path/to/vyr_bench]
set -euo pipefail
bench=${1:-build/dev/vyr-driver/bench/vyr_bench}
out=$(mktemp)
trap 'rm -f "$out"' EXIT
valgrind --tool=callgrind --callgrind-out-file="$out" "$bench" \
  --benchmark_filter='^BM_ReadTileProgramCounter(HandWritten)?(CheapClock)?$|^BM_StopAndRestore(HandWritten)?$' \
  --benchmark_min_time=0.01 >/dev/null 2>&1
# In the caller tree, a function's callers ("<", with their call counts) come just before its
# own line ("*", with its inclusive cost).
callgrind_annotate --inclusive=yes --tree=caller "$out" 2>/dev/null |
  awk '
    / < / && /\([0-9,]+x\)/ {
      match($0, /\([0-9,]+x\)/); n = substr($0, RSTART + 1, RLENGTH - 3); gsub(",", "", n)
      calls += n; next
    }
    / \* / {
      name = $0; sub(/^.*\* +[^:]*:/, "", name); sub(/ \[[^]]*\]$/, "", name)
      head = name; gsub(/\(anonymous namespace\)::/, "", head); sub(/\(.*$/, "", head)
      if (calls > 0 && head ~ /^(std::optional<unsigned int> |vyr::driver::Device::)?(read_tile_program_counter|program_counter_on_counter_clock|hand_written_program_counter<.*>|hand_written_stop_and_restore|stop_and_restore_on_window)$/) {
        cost = $1; gsub(",", "", cost)
        printf "%8.1f instructions per call  %s\n", cost / calls, head
      }
      calls = 0; next
    }
    { calls = 0 }'
