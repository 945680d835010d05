// Shared fixture: one stack on the test target, a scripted master and a few helpers.
#pragma once
#include <gtest/gtest.h>

#include <algorithm>

#include "sim_master.h"
#include "wire.h"

using sim::Bytes;
using sim::cat;

struct StackTest : ::testing::Test {
  sim::Stack st;
  sim::Master m;

  void open(std::vector<SDNPSESN_CONFIG> cfgs = {sim::test_session()},
            const DNPLINK_CONFIG* link = nullptr, uint16_t points = 10) {
    sim::close_stack(st);
    st = sim::open_stack(cfgs, link, points);
    ASSERT_NE(st.ch, nullptr);
    m = sim::Master{};
  }
  void SetUp() override { open(); }
  void TearDown() override { sim::close_stack(st); }
  void run(uint32_t ms = 10) { sim::run(st.appl, ms); }
  std::vector<sim::Frag> exchange(uint8_t fc, const Bytes& objs, uint32_t ms = 10) {
    m.request(fc, objs);
    run(ms);
    return m.receive();
  }
  // One response expected; returns it (or an empty one after a test failure).
  sim::Frag one(uint8_t fc, const Bytes& objs) {
    auto r = exchange(fc, objs);
    EXPECT_EQ(r.size(), 1u);
    return r.empty() ? sim::Frag{} : r[0];
  }
  sim::Db& db(int i = 0) { return sim::db(i); }
};
