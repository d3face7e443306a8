#include <gtest/gtest.h>

#include <vyr/sim.hpp>

TEST(Model, Smoke) {
  vyr::sim::Model model;
  ASSERT_TRUE(model.set_context_state(3, 2, 1));
  ASSERT_TRUE(model.set_program_counter(3, 2, 0x1234));
  vyr::sim::Device device(model);
  EXPECT_EQ(device.read_tile_program_counter(3, 2), 0x1234U);
  EXPECT_EQ(model.context_state(3, 2), 1U);
}
