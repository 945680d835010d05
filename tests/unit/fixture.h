// A small world for firmware unit tests: a register image and a parameter map in memory,
// and a fresh temporary root for every file the code under test touches.
#pragma once
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "map/para_map.h"

class FirmwareTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Absolute path of a firmware path inside the test's root.
  std::string rooted(const char* abs) const;
  // Contents and size of a file in the root (empty when missing).
  std::vector<uint8_t> read_rooted(const char* abs) const;
  void write_rooted(const char* abs, const std::vector<uint8_t>& data) const;

  std::string root_;
  std::vector<uint8_t> mram_;
  ParaMap* map_ = nullptr;
};
