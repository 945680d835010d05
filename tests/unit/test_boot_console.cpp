/*
 * Runs the boot console against one end of a socket pair while the test plays the terminal on the
 * other. run() queues all writes first, lets the console work through them until it returns, then
 * collects its output. The tests compare that text, Init_State and the identity file under the
 * temporary root.
 */
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/modbus_slave.h"
#include "fixture.h"
#include "init/boot_console.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The CRC covers the command bytes only and goes out high byte first.
Bytes frame(Bytes f) {
  u_short c = CRC16(f.data(), static_cast<u_short>(f.size()));
  f.push_back(static_cast<uint8_t>(c >> 8));
  f.push_back(static_cast<uint8_t>(c));
  return f;
}

const std::string kPrompt = "US2 Download!\n";
const Bytes kKeys(8, BOOT_KEY);

// Each write of the terminal is one read of the console: a packet socket keeps them apart.
class BootConsole : public FirmwareTest {
 protected:
  void SetUp() override {
    FirmwareTest::SetUp();
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, fd_), 0);
  }
  void TearDown() override {
    close(fd_[0]);
    close(fd_[1]);
    FirmwareTest::TearDown();
  }
  void terminal(const Bytes& b) { ASSERT_EQ(write(fd_[1], b.data(), b.size()), static_cast<ssize_t>(b.size())); }
  std::string run(const std::vector<Bytes>& writes) {
    for (const auto& w : writes) terminal(w);
    boot_console_run(fd_[0]);
    std::string out;
    // Must hold the console's longest single write: a packet socket discards what does not fit.
    char b[512];
    ssize_t n;
    while ((n = recv(fd_[1], b, sizeof b, MSG_DONTWAIT)) > 0) out.append(b, static_cast<size_t>(n));
    return out;
  }
  std::string identity_report(const std::string& sn, const std::string& rn, const std::string& hn) {
    return "Sn: " + sn + "\nRn: " + rn + "\nHn: " + hn;
  }
  int fd_[2];
};

TEST_F(BootConsole, NoAnnouncementNoConsole) {
  // The announcement has to be eight keys in a single write: seven keys, a wrong first byte or two
  // halves of four do not open the console.
  Bytes seven(7, BOOT_KEY);
  seven.push_back(0x00);
  Bytes other_first = kKeys;
  other_first[0] = 0x56;
  const std::vector<std::vector<Bytes>> cases = {
      {},
      {seven, frame({5})},
      {other_first, frame({5})},
      {Bytes(4, BOOT_KEY), Bytes(4, BOOT_KEY), frame({5})},
  };
  for (const auto& writes : cases) {
    EXPECT_EQ(run(writes), "");
    EXPECT_EQ(Init_State, 0);
    // The cases share one socket pair, so frames the console left unread would otherwise reach the
    // next case.
    char b[64];
    while (recv(fd_[0], b, sizeof b, MSG_DONTWAIT) > 0) {
    }
  }
}

TEST_F(BootConsole, SessionStoresIdentityAndSetsInitState) {
  Bytes id(48, 0);
  // The serial number fills its 8 bytes with no terminator, and the percent signs show that the
  // name is printed as text, not used as a format.
  const std::string sn = "SN123456", rn = "R2", hn = "HW-%s-%n-board";
  std::copy(sn.begin(), sn.end(), id.begin());
  std::copy(rn.begin(), rn.end(), id.begin() + 8);
  std::copy(hn.begin(), hn.end(), id.begin() + 16);
  Bytes store = {9};
  store.insert(store.end(), id.begin(), id.end());
  Bytes swapped = frame({10, 2, 1});
  // With its CRC bytes swapped the frame must be refused; accepted, it would put an extra 0x12
  // report into the expected start of the output.
  std::swap(swapped[3], swapped[4]);
  std::filesystem::create_directories(root_ + "/cwd/data_flash");
  auto cwd = std::filesystem::current_path();
  // The session removes data_flash relative to the working directory, so that has to lie inside
  // the test's root.
  std::filesystem::current_path(root_ + "/cwd");

  std::string out = run({kKeys, frame({10, 0x0E, 0x02}), swapped, frame(store), frame({6}), frame({7}),
                         frame({10, 0x02, 0x01}), frame({5})});
  // Restored before the first ASSERT, so a failure cannot leave the process in a directory that
  // TearDown deletes.
  std::filesystem::current_path(cwd);

  std::string want = kPrompt + "\nSystem Init Code:0x2e.\n" + kPrompt + identity_report(sn, rn, hn);
  ASSERT_EQ(out.substr(0, want.size()), want);
  EXPECT_NE(out.find("\nP_Downloading:"), std::string::npos);
  EXPECT_NE(out.find("\nNet_Driver   :DM9000"), std::string::npos);
  EXPECT_EQ(out.substr(out.size() - 38), "\nSystem Init Code:0x12.\n\nRun Program!\n");
  // The low byte comes first in the command: 0x02, 0x01 gives 0x102, while the report sets the
  // digits side by side as 0x12.
  EXPECT_EQ(Init_State, 0x102);
  EXPECT_EQ(read_rooted(HARD_INFO_FILE), id);
  EXPECT_FALSE(std::filesystem::exists(root_ + "/cwd/data_flash"));
}

TEST_F(BootConsole, MissingOrShortIdentityReadsAsEmpty) {
  std::string out = run({kKeys, frame({6}), frame({5})});
  EXPECT_EQ(out.substr(kPrompt.size(), 14), identity_report("", "", ""));
  // Ten bytes fill the 8-byte serial number and two bytes of the next field; the last reads as
  // empty.
  write_rooted(HARD_INFO_FILE, {'A', 'B', 'C', 'D', 'E', 'F', 'G', 'H', 'r', '1'});
  out = run({kKeys, frame({6}), frame({9, 1, 2}), frame({10, 1}), frame({5})});
  // The labels alone take 14 characters, plus 8 and 2 for the values.
  EXPECT_EQ(out.substr(kPrompt.size(), 24), identity_report("ABCDEFGH", "r1", ""));
  EXPECT_EQ(out.substr(out.size() - 14), "\nRun Program!\n");
  EXPECT_EQ(read_rooted(HARD_INFO_FILE).size(), 10u);  // a short command 9 stores nothing
  EXPECT_EQ(Init_State, 0);
}

}  // namespace
