#include <gtest/gtest.h>

#include <vyr/package.hpp>

TEST(HostSlice, CloneIsIndependent) {
  const vyr::package::HostSlice source{.page = 1, .page_offset = 8, .file_offset = 4, .size = 4};
  auto copy = source.clone();
  EXPECT_EQ(copy, source);
  copy.file_offset = 0;
  EXPECT_EQ(source.file_offset, 4U);
}
