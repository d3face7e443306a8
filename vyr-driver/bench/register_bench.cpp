// Register access against a raw volatile load and store on the same mapped window.
#include <benchmark/benchmark.h>

#include <cstdint>
