// PID loops as registers in, main-loop passes, output and error registers out. Loop 0
// lives on holding registers 40001..40015; one pass is one User_Program_10ms.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <vector>

#include "common/cfg_data.h"
#include "map/register_image.h"
#include "common/pid.h"
#include "fixture.h"

namespace {

enum : uint16_t {
  RUN = 40001, PV, OUT, ERR, SP, BAND, MAX, MIN, KP, TI = KP + 2, TD = TI + 2, TT = TD + 2,
  OTHER = 40101  // a second loop's run flag
};

constexpr float NaN = std::numeric_limits<float>::quiet_NaN();
constexpr float Inf = std::numeric_limits<float>::infinity();

struct Regs {
  uint16_t sp, pv, out, band, max, min;
  float kp, ti, td;
  uint16_t tt;
};

// A register write between passes: a word, or a float in two registers.
struct Write {
  uint16_t adr;
  float value;
};

// After `pass` passes in all: the output and error registers, then the writes for what follows.
struct Step {
  int pass;
  uint16_t out, err;
  std::vector<Write> then = {};
};

struct Case {
  const char* name;
  Regs r;
  std::vector<Step> steps;
};

class Pid : public FirmwareTest {
 protected:
  void SetUp() override {
    FirmwareTest::SetUp();
    pid_save_release();
    adr() = PIDAdrConfig{RUN, PV, OUT, ERR, SP, BAND, MAX, MIN, KP, TI, TD, TT, 1, {0, 0, 0}};
  }

  static PIDAdrConfig& adr(int n = 0) { return PID_PARA_ADDR->adr[n]; }
  static PIDConfig& work(int n = 0) { return PID_PARA_ADDR->value[n]; }

  static void put(const Write& w) {
    if (w.adr == KP || w.adr == TI || w.adr == TD)
      write_reg_f(w.adr, w.value, 0);
    else
      write_reg_n(w.adr, static_cast<uint16_t>(w.value));
  }
  static void load(const Regs& r) {
    for (Write w : {Write{SP, float(r.sp)}, {PV, float(r.pv)}, {OUT, float(r.out)}, {BAND, float(r.band)},
                    {MAX, float(r.max)}, {MIN, float(r.min)}, {KP, r.kp}, {TI, r.ti}, {TD, r.td}, {TT, float(r.tt)},
                    {RUN, 1}})
      put(w);
  }
  void passes(int n) {
    for (int i = 0; i < n; ++i, ++done_) User_Program_10ms();
  }
  // Runs a case from a freshly installed loop, checking every step.
  void run_case(const Case& c) {
    SCOPED_TRACE(c.name);
    work() = PIDConfig{};
    done_ = 0;
    load(c.r);
    for (const Step& s : c.steps) {
      passes(s.pass - done_);
      EXPECT_EQ(read_hold(OUT, 1), s.out) << "after pass " << s.pass;
      EXPECT_EQ(read_hold(ERR, 1), s.err) << "after pass " << s.pass;
      for (const Write& w : s.then) put(w);
    }
  }
  int done_ = 0;
};

// Initialisation in pass 1 (output not written), then a computation every Tt + 1 passes.
TEST_F(Pid, CoefficientCases) {
  const Case cases[] = {
      // A = B = 1, C = 0: a constant error holds the output, a change of error moves it by as much.
      {"Kp 1 Ti 0 Td 0 Tt 1",
       {100, 90, 500, 0, 1000, 0, 1, 0, 0, 1},
       {{1, 500, 10}, {3, 500, 10}, {9, 500, 10, {{PV, 80}}}, {10, 500, 20}, {11, 510, 20}, {21, 510, 20}}},
      // A = 2, B = 1: the output grows by the error once every 11 passes.
      {"Kp 1 Ti 10 Tt 10",
       {100, 90, 500, 0, 1000, 0, 1, 10, 0, 10},
       {{11, 500, 10}, {12, 510, 10}, {22, 510, 10}, {23, 520, 10}, {34, 530, 10}}},
      // C = 2, B = 6, A = 4: an error step of 10 kicks the output by +40, then -20, then holds.
      {"Kp 2 Td 5 Tt 5",
       {100, 90, 500, 0, 1000, 0, 2, 0, 5, 5},
       {{1, 500, 10, {{PV, 80}}}, {6, 500, 20}, {7, 540, 20}, {13, 520, 20}, {19, 520, 20}, {31, 520, 20}}},
      // Tt 0 counts as 1.
      {"Kp 1 Ti 1 Tt 0",
       {100, 90, 500, 0, 1000, 0, 1, 1, 0, 0},
       {{2, 500, 10}, {3, 510, 10}, {5, 520, 10}}},
  };
  for (const Case& c : cases) run_case(c);
}

TEST_F(Pid, DeadBandLimitsAndErrorMagnitude) {
  const Case cases[] = {
      // Inside the band the output is rewritten as it stands; the error register still reads 10.
      {"error 10 inside band 20", {100, 90, 500, 20, 1000, 0, 1, 10, 0, 10}, {{12, 500, 10}, {45, 500, 10}}},
      {"error 10 on band 10 is outside", {100, 90, 500, 10, 1000, 0, 1, 10, 0, 10}, {{12, 510, 10}}},
      {"error -10 on band 10 is outside", {100, 110, 500, 10, 1000, 0, 1, 10, 0, 10}, {{12, 490, 10}}},
      // Measured value above the set point: the magnitude, and the output falls.
      {"negative error", {100, 130, 500, 0, 1000, 0, 1, 10, 0, 10}, {{1, 500, 30}, {12, 470, 30}, {23, 440, 30}}},
      // 520 is above Umax 515: held at 515; pass 24 re-initialises from 515 and the present
      // error, so the next computation comes one pass later (35, not 34) and starts from 515.
      {"upper limit re-initialises",
       {100, 90, 500, 0, 515, 0, 1, 10, 0, 10},
       {{12, 510, 10}, {23, 515, 10, {{PV, 110}}}, {34, 515, 10}, {35, 505, 10}}},
      {"lower limit", {100, 130, 500, 0, 1000, 480, 1, 10, 0, 10}, {{12, 480, 30}, {23, 480, 30}}},
      // Reaching the limit exactly counts as reaching it.
      {"output equal to Umax",
       {100, 90, 500, 0, 510, 0, 1, 10, 0, 10},
       {{12, 510, 10, {{PV, 110}}}, {23, 510, 10}, {24, 500, 10}}},
  };
  for (const Case& c : cases) run_case(c);
}

// A gain that is no finite number, or a law that overflows, holds the output; once the
// gains are numbers again the loop re-initialises from the held output.
TEST_F(Pid, GainsThatAreNoNumbersHoldTheOutput) {
  const Write bad[] = {{KP, NaN}, {KP, Inf}, {TD, -Inf}, {KP, 3e38f}, {TI, 1e-38f}};
  for (const Write& w : bad) {
    SCOPED_TRACE(w.adr);
    const Write good = {w.adr, w.adr == KP ? 1.0f : w.adr == TI ? 10.0f : 0.0f};
    run_case({"bad gain",
              {100, 90, 500, 0, 1000, 0, 1, 10, 0, 10},
              {{12, 510, 10, {w}}, {23, 510, 10}, {60, 510, 10, {{PV, 80}}}, {61, 510, 20, {good}}, {62, 510, 20},
               {73, 530, 20}}});
    EXPECT_EQ(work().Old_St, 1);
  }
  // Infinite integral time is a finite law: no integral action.
  run_case({"Ti inf", {100, 90, 500, 0, 1000, 0, 1, Inf, 0, 10}, {{12, 500, 10}, {23, 500, 10}}});
}

TEST_F(Pid, StoredStateThatIsNoNumberIsNeverWritten) {
  load({100, 90, 500, 0, 1000, 0, 1, 10, 0, 10});
  work() = PIDConfig{};
  work().St = work().Old_St = 1;
  work().Tt = 10;
  work().Tc = 3;
  work().Uk = NaN;
  work().PIDk = NaN;
  write_hold(OUT, 321, 1);
  passes(1);
  EXPECT_EQ(read_hold(OUT, 1), 321);
  EXPECT_EQ(work().Old_St, 0);
  passes(1);  // re-initialised from the register
  EXPECT_EQ(work().Uk, 321.0f);
  EXPECT_EQ(work().PIDk, 311.0f);
  passes(11);
  EXPECT_EQ(read_hold(OUT, 1), 331);
}

TEST_F(Pid, RunFlagZeroTouchesNothing) {
  load({100, 90, 500, 0, 1000, 0, 1, 10, 0, 10});
  passes(5);
  write_hold(RUN, 0, 1);
  write_hold(OUT, 777, 1);
  write_hold(ERR, 999, 1);
  write_hold(PV, 50, 1);
  PIDConfig before = work();
  passes(30);
  EXPECT_EQ(read_hold(OUT, 1), 777);
  EXPECT_EQ(read_hold(ERR, 1), 999);
  EXPECT_EQ(std::memcmp(&before, &work(), sizeof before), 0);
  // Resumes with its countdown and carried term: 6 passes left of the first computation.
  write_hold(RUN, 1, 1);
  passes(6);
  EXPECT_EQ(read_hold(OUT, 1), 500) << "countdown passes write the working output";
  EXPECT_EQ(read_hold(ERR, 1), 50);
  passes(1);
  EXPECT_EQ(read_hold(OUT, 1), 2 * 50 + 490) << "A e + the carried term of the initialisation";
}

TEST_F(Pid, SaveLockKeepsTheStoredRunFlag) {
  load({100, 90, 500, 0, 1000, 0, 1, 10, 0, 10});
  passes(12);
  ASSERT_EQ(read_hold(OUT, 1), 510);
  // The service has stored St 0 and is saving: the loop falls back to initialisation.
  pid_save_hold();
  work().St = 0;
  write_hold(OUT, 600, 1);
  passes(3);
  EXPECT_EQ(work().St, 0);
  EXPECT_EQ(work().Old_St, 0);
  EXPECT_EQ(work().Tc, 10);
  EXPECT_EQ(read_hold(OUT, 1), 600) << "no output while held";
  EXPECT_EQ(read_hold(ERR, 1), 10);
  // Saved: the register's flag counts again; initialise from 600, compute 11 passes later.
  pid_save_release();
  passes(1);
  EXPECT_EQ(work().St, 1);
  EXPECT_EQ(work().Old_St, 1);
  passes(10);
  EXPECT_EQ(read_hold(OUT, 1), 600);
  passes(1);
  EXPECT_EQ(read_hold(OUT, 1), 610);
}

TEST_F(Pid, LoopsThatAreNotConfiguredAreSkipped) {
  load({100, 90, 500, 0, 1000, 0, 1, 10, 0, 10});
  adr().enable = 0;
  passes(12);
  EXPECT_EQ(cal_reg_pid(0), 0);
  EXPECT_EQ(read_hold(ERR, 1), 0);
  adr().enable = 1;
  adr().St_adr = 0;
  EXPECT_EQ(cal_reg_pid(0), 0);
  EXPECT_EQ(cal_reg_pid(-1), 0);
  EXPECT_EQ(cal_reg_pid(PID_LOOPS), 0);
  adr().St_adr = RUN;
  EXPECT_EQ(cal_reg_pid(0), 1);
  EXPECT_EQ(read_hold(ERR, 1), 10);
}

TEST_F(Pid, EnableOpenAndState) {
  enable_pid(0, 0);
  PIDAdrConfig cleared{};
  EXPECT_EQ(std::memcmp(&adr(), &cleared, sizeof cleared), 0);
  enable_pid(0, 1);
  EXPECT_EQ(adr().enable, 1);
  EXPECT_EQ(set_pid_state(0, 1), 0) << "no run-flag register";

  write_hold(OTHER, 1, 1);
  work().St = work().Old_St = 1;
  open_pid(0, PIDAdrConfig{OTHER, PV, OUT, ERR, SP, BAND, MAX, MIN, KP, TI, TD, TT, 0, {0, 0, 0}});
  EXPECT_EQ(read_hold(OTHER, 1), 0);
  EXPECT_EQ(adr().St_adr, OTHER);
  EXPECT_EQ(adr().Tt_adr, TT);
  EXPECT_EQ(adr().enable, 1) << "open_pid leaves enable alone";
  EXPECT_EQ(work().St, 0);
  EXPECT_EQ(work().Old_St, 0);
  EXPECT_EQ(set_pid_state(0, 1), 1);
  EXPECT_EQ(read_hold(OTHER, 1), 1);

  for (int n = 0; n < PID_LOOPS; ++n) adr(n).enable = 1;
  close_all_pid();
  for (int n = 0; n < PID_LOOPS; ++n) EXPECT_EQ(std::memcmp(&adr(n), &cleared, sizeof cleared), 0) << n;
}

TEST_F(Pid, GetAndSetParameters) {
  PIDConfig in{};
  in.Sp = 250.7f;
  in.Er = -3;
  in.Umax = 70000;
  in.Umin = 12;
  in.Kp = 1.5f;
  in.Ti = 20;
  in.Td = 0.25f;
  in.Tt = 7;
  ASSERT_EQ(set_pid_para(0, in), 1);
  EXPECT_EQ(read_hold(SP, 1), 250);
  EXPECT_EQ(read_hold(BAND, 1), 0);
  EXPECT_EQ(read_hold(MAX, 1), 65535);
  EXPECT_EQ(read_hold(MIN, 1), 12);
  EXPECT_EQ(read_reg_f(KP, 0), 1.5f);
  EXPECT_EQ(read_reg_f(TD, 0), 0.25f);
  EXPECT_EQ(read_hold(TT, 1), 7);
  EXPECT_EQ(work().Sp, 250.0f);

  for (float bad : {NaN, Inf}) {
    PIDConfig b = in;
    b.Sp = bad;
    EXPECT_EQ(set_pid_para(0, b), 0);
    b = in;
    b.Kp = bad;
    EXPECT_EQ(set_pid_para(0, b), 0);
  }
  EXPECT_EQ(read_reg_f(KP, 0), 1.5f) << "a refused set writes nothing";

  write_hold(PV, 240, 1);
  write_hold(OUT, 99, 1);
  write_hold(ERR, 10, 1);
  write_hold(RUN, 1, 1);
  work().PIDk = 42;
  work().Old_St = 1;
  PIDConfig out{};
  ASSERT_EQ(get_pid_para(0, &out), 1);
  EXPECT_EQ(out.St, 1);
  EXPECT_EQ(out.Sk, 240.0f);
  EXPECT_EQ(out.Uk, 99.0f);
  EXPECT_EQ(out.Ek, 10.0f);
  EXPECT_EQ(out.Kp, 1.5f);
  EXPECT_EQ(out.Ti, 20.0f);
  EXPECT_EQ(out.Umax, 65535.0f);
  EXPECT_EQ(out.Tt, 7);
  EXPECT_EQ(out.PIDk, 42.0f);
  EXPECT_EQ(out.Old_St, 1);
  adr().enable = 0;
  EXPECT_EQ(get_pid_para(0, &out), 0);
  EXPECT_EQ(set_pid_para(0, in), 0);
}

TEST_F(Pid, SavesWriteOneRecordAtItsPlace) {
  write_rooted(SYS_PID_FILE, std::vector<uint8_t>(512, 0xAA));
  write_rooted(SYS_PID_VALUE_FILE, std::vector<uint8_t>(1024, 0xAA));
  adr(3) = adr(0);
  work(3).Kp = 2.5f;
  work(3).Tc = 9;
  EXPECT_EQ(save_pid_adr(3), 0);
  EXPECT_EQ(save_pid_value(3), 0);
  std::vector<uint8_t> a = read_rooted(SYS_PID_FILE), v = read_rooted(SYS_PID_VALUE_FILE);
  ASSERT_EQ(a.size(), 512u);
  ASSERT_EQ(v.size(), 1024u);
  EXPECT_EQ(std::memcmp(a.data() + 96, &adr(3), 32), 0);
  EXPECT_EQ(std::memcmp(v.data() + 192, &work(3), 64), 0);
  EXPECT_EQ(a[95], 0xAA);
  EXPECT_EQ(a[128], 0xAA);
  EXPECT_EQ(v[191], 0xAA);
  EXPECT_EQ(v[256], 0xAA);

  std::remove(rooted(SYS_PID_FILE).c_str());
  testing::internal::CaptureStderr();
  EXPECT_EQ(save_pid_adr(3), -1);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("Pid open SYS_PID_FILE error.\r\n"), std::string::npos);
  EXPECT_TRUE(read_rooted(SYS_PID_FILE).empty()) << "a save never creates the file";
  EXPECT_EQ(save_pid_value(PID_LOOPS), -1);
}

TEST(PidLine, ScalingBothWays) {
  const struct {
    uint16_t n, n1, n0;
    float x1, x0, x;
  } cases[] = {
      {4000, 20000, 4000, 100, 0, 0},   {20000, 20000, 4000, 100, 0, 100}, {12000, 20000, 4000, 100, 0, 50},
      {0, 20000, 4000, 100, 0, -25},    {100, 100, 300, 0, 10, 0},         {7, 5, 5, 9, 3, 3},
  };
  for (const auto& c : cases) EXPECT_FLOAT_EQ(cal_line_x(c.n, c.n1, c.n0, c.x1, c.x0), c.x) << c.n;

  const struct {
    float x;
    uint16_t n1, n0;
    float x1, x0;
    uint16_t n;
  } back[] = {
      {50, 20000, 4000, 100, 0, 12000}, {50.01f, 20000, 4000, 100, 0, 12001}, {-50, 20000, 4000, 100, 0, 0},
      {1e9f, 20000, 4000, 100, 0, 65535}, {NaN, 20000, 4000, 100, 0, 4000},  {5, 20000, 4000, 7, 7, 4000},
  };
  for (const auto& c : back) EXPECT_EQ(cal_line_n(c.x, c.n1, c.n0, c.x1, c.x0), c.n) << c.x;
}

}  // namespace
