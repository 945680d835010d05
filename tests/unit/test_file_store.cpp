// Parameter files replaced whole: the bytes kept and changed, a missing file, no temporary
// left behind, and two threads saving parts of one file at once.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <thread>
#include <vector>

#include "fixture.h"
#include "platform/file_store.h"

namespace {

class FileStore : public FirmwareTest {
 protected:
  std::string file() const { return rooted("/mnt/user/data_flash/.x_para.cfg"); }
  std::vector<uint8_t> contents() const { return read_rooted("/mnt/user/data_flash/.x_para.cfg"); }
  bool exists(const std::string& p) const {
    struct stat sb;
    return stat(p.c_str(), &sb) == 0;
  }
};

TEST_F(FileStore, PatchChangesOnlyItsRangeAndLeavesNoTemporary) {
  write_rooted("/mnt/user/data_flash/.x_para.cfg", std::vector<uint8_t>(64, 0xAA));
  const uint8_t d[3] = {1, 2, 3};
  ASSERT_EQ(platform::file_patch(file(), d, 3, 10), 3);
  std::vector<uint8_t> want(64, 0xAA);
  want[10] = 1, want[11] = 2, want[12] = 3;
  EXPECT_EQ(contents(), want);
  EXPECT_FALSE(exists(file() + ".tmp"));
  // Past the end the file grows, zeros in the gap, as a write at that offset would.
  ASSERT_EQ(platform::file_patch(file(), d, 2, 66), 2);
  want.insert(want.end(), {0, 0, 1, 2});
  EXPECT_EQ(contents(), want);
}

TEST_F(FileStore, PatchOfAMissingFileCreatesNothing) {
  const uint8_t d[1] = {7};
  errno = 0;
  EXPECT_EQ(platform::file_patch(file(), d, 1, 0), -1);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_FALSE(exists(file()));
  EXPECT_FALSE(exists(file() + ".tmp"));
}

TEST_F(FileStore, ReplaceWritesZerosThenTheData) {
  write_rooted("/mnt/user/data_flash/.x_para.cfg", std::vector<uint8_t>(100, 0xAA));
  const uint8_t d[2] = {5, 6};
  ASSERT_EQ(platform::file_replace(file(), d, 2, 4), 2);
  EXPECT_EQ(contents(), (std::vector<uint8_t>{0, 0, 0, 0, 5, 6}));
}

TEST_F(FileStore, ConcurrentPatchesOfOneFileKeepEveryByte) {
  write_rooted("/mnt/user/data_flash/.x_para.cfg", std::vector<uint8_t>(256, 0));
  auto saver = [this](int half) {
    for (int i = 0; i < 50; ++i) {
      uint8_t v = static_cast<uint8_t>(i + 1);
      ASSERT_EQ(platform::file_patch(file(), &v, 1, half * 128 + i), 1);
    }
  };
  std::thread a(saver, 0), b(saver, 1);
  a.join();
  b.join();
  std::vector<uint8_t> got = contents();
  ASSERT_EQ(got.size(), 256u);
  for (int i = 0; i < 50; ++i) {
    EXPECT_EQ(got[i], i + 1);
    EXPECT_EQ(got[128 + i], i + 1);
  }
}

}  // namespace
