// Four masters on one routed carrier: a connection concerns only the master that speaks on
// it, and an absent or silent master holds nobody else's answers.
#include <optional>

#include "fixture.h"

namespace {

using sim::hdr_all;

Bytes crob(uint16_t index, uint8_t code) {
  return {12, 1, 0x28, 1, 0, uint8_t(index), uint8_t(index >> 8), code, 1, 100, 0, 0, 0, 0, 0, 0, 0, 0};
}

struct dnp3_masters : StackTest {
  sim::Master ms[4];
  std::vector<sim::Frag> got[4];
  std::vector<Bytes> out;  // every frame the outstation sent

  void start(uint8_t confirmMode, uint16_t points = 10, uint16_t txFragment = DNP_FRAGMENT_SIZE,
             const std::function<void(int, SDNPSESN_CONFIG&)>& tweak = {},
             const std::function<void()>& beforeFirstRun = {}) {
    DNPLINK_CONFIG lk;
    DNPCHNL_CONFIG ch;
    dnpchnl_initConfig(&ch, nullptr, &lk, nullptr);
    lk.confirmMode = DNPDEFS_LINKCNFM(confirmMode);
    ch.txFragmentSize = txFragment;
    std::vector<SDNPSESN_CONFIG> cfgs;
    for (uint8_t i = 0; i < 4; ++i) {
      cfgs.push_back(sim::test_session(i));
      if (tweak) tweak(i, cfgs.back());
    }
    sim::close_stack(st);
    st = sim::open_stack(cfgs, &lk, points, &ch);
    ASSERT_NE(st.ch, nullptr);
    sim::target().onTransmit = [this](const uint8_t* p, uint16_t n) { out.emplace_back(p, p + n); };
    if (beforeFirstRun) beforeFirstRun();
    for (int i = 0; i < 4; ++i) {
      ms[i] = sim::Master{};
      ms[i].addr = uint16_t(1 + i);
      ms[i].ownOnly = true;
      got[i].clear();
    }
  }
  // 10 ms of the loop; every master takes what came for it and answers its link.
  void step() {
    run(10);
    for (int i = 0; i < 4; ++i)
      for (auto& f : ms[i].receive()) got[i].push_back(f);
  }
  // Steps until master i has a fragment of function fc; *took: the milliseconds it took.
  std::optional<sim::Frag> await(int i, uint8_t fc, uint32_t maxMs, uint32_t* took = nullptr) {
    uint32_t t0 = sim::target().ms;
    for (uint32_t t = 0; t <= maxMs; t += 10) {
      for (size_t k = 0; k < got[i].size(); ++k)
        if (got[i][k].fc == fc) {
          auto f = got[i][k];
          got[i].erase(got[i].begin(), got[i].begin() + long(k) + 1);
          if (took) *took = sim::target().ms - t0;
          return f;
        }
      step();
    }
    return std::nullopt;
  }
  // Link control bytes of the frames sent to master addr since frame index from.
  Bytes ctrls_to(uint16_t addr, size_t from) {
    Bytes c;
    for (size_t k = from; k < out.size(); ++k)
      if (uint16_t(out[k][4] | out[k][5] << 8) == addr) c.push_back(out[k][3]);
    return c;
  }
  static uint8_t status(const sim::Frag& r) { return r.objs.empty() ? 0xFF : r.objs.back(); }
};

TEST_F(dnp3_masters, ConnectionRestartsOnlyTheMasterSpeakingOnIt) {
  struct Case {
    const char* name;
    uint8_t confirmMode;
    int connecting;  // index of the master that connects between SELECT and OPERATE
    uint8_t operateStatus;
  } cases[] = {
      {"another master, no link confirms", DNPDEFS_LINKCNFM_NEVER, 2, DNPDEFS_CROB_ST_SUCCESS},
      {"another master, link confirms", DNPDEFS_LINKCNFM_ALWAYS, 2, DNPDEFS_CROB_ST_SUCCESS},
      {"the selecting master itself", DNPDEFS_LINKCNFM_NEVER, 0, DNPDEFS_CROB_ST_NO_SELECT},
      {"the selecting master itself, link confirms", DNPDEFS_LINKCNFM_ALWAYS, 0, DNPDEFS_CROB_ST_NO_SELECT},
  };
  for (auto& c : cases) {
    start(c.confirmMode);
    db(0).bo[1].value = false;
    ms[0].request(3, crob(1, 0x41));
    auto sel = await(0, 0x81, 200);
    ASSERT_TRUE(sel) << c.name;
    EXPECT_EQ(status(*sel), DNPDEFS_CROB_ST_SUCCESS) << c.name;
    sim::connect(uint16_t(1 + c.connecting));
    size_t from = out.size();
    if (c.connecting != 0) {
      ms[c.connecting].request(1, hdr_all(60, 1));
      ASSERT_TRUE(await(c.connecting, 0x81, 100)) << c.name;
    }
    ms[0].request(4, crob(1, 0x41));
    auto op = await(0, 0x81, 200);
    ASSERT_TRUE(op) << c.name;
    EXPECT_EQ(status(*op), c.operateStatus) << c.name;
    EXPECT_EQ(db(0).bo[1].value, c.operateStatus == DNPDEFS_CROB_ST_SUCCESS) << c.name;
    if (c.confirmMode == DNPDEFS_LINKCNFM_ALWAYS) {
      // The connecting master's link is reset before its answer; only its own.
      EXPECT_EQ(ctrls_to(uint16_t(1 + c.connecting), from).at(0), 0x40) << c.name;
      if (c.connecting != 0) {
        EXPECT_NE(ctrls_to(1, from).at(0), 0x40) << c.name;
      }
    }
  }
}

TEST_F(dnp3_masters, MultiFragmentReadGoesOnAcrossAnotherMastersConnect) {
  for (int connecting : {2, 3}) {
    start(DNPDEFS_LINKCNFM_NEVER, 100, 249);
    ms[3].request(1, hdr_all(60, 1));
    auto f = await(3, 0x81, 200);
    ASSERT_TRUE(f && f->con() && !f->fin()) << connecting;
    sim::connect(uint16_t(1 + connecting));
    if (connecting == 2) {
      ms[2].request(1, hdr_all(60, 1));
      ASSERT_TRUE(await(2, 0x81, 100));
      while (await(2, 0x81, 0)) {
      }
    }
    int fragments = 1;
    while (f && !f->fin()) {
      ms[3].confirm(f->seq(), false);
      f = await(3, 0x81, 100);
      if (f) ++fragments;
    }
    if (connecting == 2) {
      EXPECT_TRUE(f && f->fin());
      EXPECT_GE(fragments, 3);
    } else {
      EXPECT_EQ(fragments, 1) << "a master's own new connection ends its pending response";
    }
  }
}

TEST_F(dnp3_masters, AbsentMasterWithPendingUnsolicitedHoldsNoOne) {
  start(
      DNPDEFS_LINKCNFM_ALWAYS, 10, DNP_FRAGMENT_SIZE,
      [](int i, SDNPSESN_CONFIG& c) {
        if (i != 1) return;
        c.unsolAllowed = true;
        c.applConfirmTimeout = 2000;
        c.unsolRetryDelay = 500;
      },
      [] { sim::disconnect(2); });
  // Masters 1 and 3 poll for 30 s while master 2's null unsolicited response keeps retrying.
  uint32_t worst = 0;
  for (int round = 0; round < 300; ++round) {
    for (int i : {0, 2}) {
      ms[i].request(1, hdr_all(60, 1));
      uint32_t took = 0;
      ASSERT_TRUE(await(i, 0x81, 3000, &took)) << "round " << round << " master " << i + 1;
      worst = std::max(worst, took);
    }
    for (int k = 0; k < 8; ++k) step();
  }
  EXPECT_LE(worst, 30u);
  EXPECT_TRUE(ctrls_to(2, 0).empty()) << "nothing is sent to a master without a route";
  // Master 2 comes back: its first READ brings the pending response at once, its link reset first.
  sim::connect(2);
  size_t from = out.size();
  ms[1].request(1, hdr_all(60, 1));
  uint32_t t0 = sim::target().ms, unsolAt = 0, readAt = 0;
  for (int k = 0; k < 10 && !(unsolAt && readAt); ++k) {
    step();
    for (auto& f : got[1]) {
      if (f.fc == 0x82 && !unsolAt) {
        unsolAt = sim::target().ms;
        ms[1].confirm(f.seq(), true);
      }
      if (f.fc == 0x81 && !readAt) readAt = sim::target().ms;
    }
    got[1].clear();
  }
  ASSERT_TRUE(unsolAt && readAt);
  EXPECT_LE(unsolAt - t0, 30u);
  EXPECT_LE(readAt - t0, 30u);
  EXPECT_EQ(ctrls_to(2, from).at(0), 0x40);
}

TEST_F(dnp3_masters, SilentMasterHoldsNoOne) {
  start(DNPDEFS_LINKCNFM_ALWAYS);
  ms[1].answerLink = false;  // connected, reads, never confirms a link frame
  ms[1].request(1, hdr_all(60, 1));
  for (int round = 0; round < 20; ++round) {
    for (int i : {0, 2, 3}) {
      ms[i].request(1, hdr_all(60, 1));
      uint32_t took = 0;
      ASSERT_TRUE(await(i, 0x81, 3000, &took)) << "round " << round << " master " << i + 1;
      EXPECT_LE(took, 30u) << "round " << round << " master " << i + 1;
    }
    for (int k = 0; k < 50; ++k) step();
  }
  // Master 2 got its link reset again and again, and no response without an ACK.
  Bytes c = ctrls_to(2, 0);
  ASSERT_FALSE(c.empty());
  for (uint8_t x : c) EXPECT_EQ(x, 0x40);
}

}  // namespace
