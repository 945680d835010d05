// Parameter files replaced whole: the bytes kept and changed, a missing file, no temporary
// left behind, two threads saving parts of one file at once, and the temporaries a kill
// left removed at start, nothing else.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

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
    return lstat(p.c_str(), &sb) == 0;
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

TEST_F(FileStore, LeftoverTemporariesAreRemovedAndNothingElse) {
  const std::string dir = rooted("/mnt/user/data_flash");
  // What a kill between write and rename leaves: the file and its temporary.
  write_rooted("/mnt/user/data_flash/.sys_para.cfg", std::vector<uint8_t>(256, 1));
  write_rooted("/mnt/user/data_flash/.sys_para.cfg.tmp", std::vector<uint8_t>(100, 2));
  write_rooted("/mnt/user/data_flash/.pid_para.cfg.tmp", {});
  // Named like a temporary but not a regular file, or not named like one: all kept.
  write_rooted("/outside.cfg", std::vector<uint8_t>(8, 3));
  write_rooted("/mnt/user/data_flash/inside.cfg", std::vector<uint8_t>(8, 4));
  ASSERT_EQ(symlink("../../../outside.cfg", (dir + "/out.tmp").c_str()), 0);
  ASSERT_EQ(symlink("inside.cfg", (dir + "/in.tmp").c_str()), 0);
  ASSERT_EQ(symlink("missing.cfg", (dir + "/dangling.tmp").c_str()), 0);
  ASSERT_EQ(mkdir((dir + "/dir.tmp").c_str(), 0700), 0);
  write_rooted("/mnt/user/data_flash/dir.tmp/x.cfg.tmp", {5});
  ASSERT_EQ(mkfifo((dir + "/fifo.tmp").c_str(), 0600), 0);
  const char* kept_names[] = {".tmp", "a.tmpx", "a.tmp.cfg", "tmp", "a_tmp"};
  for (const char* n : kept_names) write_rooted((std::string("/mnt/user/data_flash/") + n).c_str(), {6});

  testing::internal::CaptureStderr();
  EXPECT_EQ(platform::remove_leftover_temporaries(dir), 2);
  const std::string report = testing::internal::GetCapturedStderr();
  EXPECT_NE(report.find(dir + "/.sys_para.cfg.tmp"), std::string::npos) << report;
  EXPECT_NE(report.find(dir + "/.pid_para.cfg.tmp"), std::string::npos) << report;

  EXPECT_FALSE(exists(dir + "/.sys_para.cfg.tmp"));
  EXPECT_FALSE(exists(dir + "/.pid_para.cfg.tmp"));
  EXPECT_EQ(read_rooted("/mnt/user/data_flash/.sys_para.cfg"), std::vector<uint8_t>(256, 1));
  for (const char* n : {"out.tmp", "in.tmp", "dangling.tmp", "dir.tmp", "dir.tmp/x.cfg.tmp", "fifo.tmp"})
    EXPECT_TRUE(exists(dir + "/" + n)) << n;
  for (const char* n : kept_names) EXPECT_TRUE(exists(dir + "/" + n)) << n;
  EXPECT_EQ(read_rooted("/outside.cfg"), std::vector<uint8_t>(8, 3));
  EXPECT_EQ(read_rooted("/mnt/user/data_flash/inside.cfg"), std::vector<uint8_t>(8, 4));

  // A second pass finds nothing left to remove and says nothing.
  testing::internal::CaptureStderr();
  EXPECT_EQ(platform::remove_leftover_temporaries(dir), 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST_F(FileStore, LeftoverTemporariesOfAMissingDirectory) {
  errno = 0;
  EXPECT_EQ(platform::remove_leftover_temporaries(rooted("/mnt/user/data_flash")), -1);
  EXPECT_EQ(errno, ENOENT);
  // A file, not a directory, is refused in the same way and kept.
  write_rooted("/mnt/user/data_flash.tmp", {1});
  errno = 0;
  EXPECT_EQ(platform::remove_leftover_temporaries(rooted("/mnt/user/data_flash.tmp")), -1);
  EXPECT_EQ(errno, ENOTDIR);
  EXPECT_TRUE(exists(rooted("/mnt/user/data_flash.tmp")));
}

}  // namespace
