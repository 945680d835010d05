/*
 * Saves files by building the complete new contents in memory and installing them in one step. The
 * patch functions funnel into file_patch_parts, which reads the old file, lays the parts over it
 * and calls install; file_replace calls install without reading anything. One mutex covers the
 * whole read, change and rename. The sweep for leftovers takes the same mutex, so it cannot delete
 * a temporary that a save in this process is still writing.
 */
#include "platform/file_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string_view>
#include <vector>

#include "platform/trace.h"

namespace platform {

namespace {

// Held across the read as well as the rename: otherwise two saves could start from the same old
// bytes and the later rename would drop the earlier change. Not recursive, so the wrappers call in
// without holding it.
std::mutex store_lock;

inline constexpr std::string_view TMP_SUFFIX = ".tmp";

bool is_temporary_name(std::string_view name) {
  // Strictly longer than the suffix, so a file named just ".tmp" does not match.
  return name.size() > TMP_SUFFIX.size() && name.ends_with(TMP_SUFFIX);
}

// Closes fd, keeping the errno of a failure before it.
int close_keep_errno(int fd) {
  int e = errno;
  close(fd);
  errno = e;
  return -1;
}

bool write_all(int fd, const uint8_t* p, size_t n) {
  while (n > 0) {
    ssize_t w = write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      // A zero return sets no errno, so EIO replaces whatever stale value is there.
      if (w == 0) errno = EIO;
      return false;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

int sync_dir(const std::string& path) {
  size_t slash = path.rfind('/');
  // "conf/a.bin" gives "conf", "a.bin" gives "." and "/a.bin" gives "/", where the substring would
  // be empty.
  std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return -1;
  if (fsync(fd) != 0) return close_keep_errno(fd);
  close(fd);
  return 0;
}

// Writes the whole contents to path.tmp, syncs it and renames it over path. 0 or -1.
int install(const std::string& path, const std::vector<uint8_t>& contents, mode_t mode) {
  std::string tmp = path + std::string(TMP_SUFFIX);
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return -1;
  // The umask can cut the mode given to open; fchmod sets it exactly. The fsync must come before
  // the rename, or a power loss could leave the final name on unwritten data.
  if (fchmod(fd, mode) != 0 || !write_all(fd, contents.data(), contents.size()) || fsync(fd) != 0) {
    close_keep_errno(fd);
    int e = errno;
    unlink(tmp.c_str());
    errno = e;
    return -1;
  }
  if (close(fd) != 0 || rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    unlink(tmp.c_str());
    errno = e;
    return -1;
  }
  return sync_dir(path);
}

}  // namespace

ssize_t file_patch_parts(const std::string& path, std::span<const FilePatch> parts) {
  std::lock_guard<std::mutex> hold(store_lock);
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat sb;
  if (fstat(fd, &sb) != 0) return close_keep_errno(fd);
  std::vector<uint8_t> contents(static_cast<size_t>(sb.st_size));
  size_t got = 0;
  while (got < contents.size()) {
    ssize_t r = read(fd, contents.data() + got, contents.size() - got);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return close_keep_errno(fd);
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  close(fd);
  // The file may have ended before the size fstat gave; only the bytes really read are kept.
  contents.resize(got);
  size_t total = 0;
  for (const FilePatch& p : parts) {
    // An empty part is skipped before its offset can grow the file. Otherwise 4 bytes at offset 12
    // of a 10-byte file make it 16 long, with bytes 10 and 11 zero. Where parts overlap, the later
    // one wins.
    if (p.n == 0) continue;
    contents.resize(std::max(contents.size(), static_cast<size_t>(p.ofs) + p.n));
    std::memcpy(contents.data() + p.ofs, p.data, p.n);
    total += p.n;
  }
  if (total == 0) return 0;  // as a write of nothing: the file stays as it is
  if (install(path, contents, sb.st_mode & 07777) != 0) return -1;
  return static_cast<ssize_t>(total);
}

ssize_t file_patch(const std::string& path, const void* data, size_t n, off_t ofs) {
  const FilePatch part = {data, n, ofs};
  return file_patch_parts(path, {&part, 1});
}

ssize_t file_replace(const std::string& path, const void* data, size_t n, off_t ofs) {
  std::lock_guard<std::mutex> hold(store_lock);
  std::vector<uint8_t> contents(static_cast<size_t>(ofs) + n);
  if (n > 0) std::memcpy(contents.data() + ofs, data, n);
  if (install(path, contents, 0600) != 0) return -1;
  return static_cast<ssize_t>(n);
}

int remove_leftover_temporaries(const std::string& dir) {
  std::lock_guard<std::mutex> hold(store_lock);
  int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return -1;
  // On success the stream owns dfd and closedir below closes it; only a failure here needs the
  // explicit close.
  DIR* d = fdopendir(dfd);
  if (!d) return close_keep_errno(dfd);
  int removed = 0;
  for (;;) {
    errno = 0;  // readdir tells its end from an error only by errno
    const dirent* e = readdir(d);
    if (!e) break;
    if (!is_temporary_name(e->d_name)) continue;
    // Not followed: a symlink named like a temporary is not one of ours, whatever it points at.
    struct stat sb;
    if (fstatat(dfd, e->d_name, &sb, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(sb.st_mode)) continue;
    if (unlinkat(dfd, e->d_name, 0) == 0) {
      std::fprintf(stderr, "Removed leftover temporary file %s/%s\n", dir.c_str(), e->d_name);
      ++removed;
    } else {
      std::fprintf(stderr, "unlink %s/%s: %s\n", dir.c_str(), e->d_name, std::strerror(errno));
    }
  }
  const int e = errno;
  closedir(d);
  if (e != 0) {
    errno = e;
    return -1;
  }
  return removed;
}

bool file_patch_reported(const std::string& path, const void* data, size_t n, off_t ofs, const char* open_err,
                         const char* write_what) {
  const FilePatch part = {data, n, ofs};
  return file_patch_parts_reported(path, {&part, 1}, open_err, write_what);
}

bool file_patch_parts_reported(const std::string& path, std::span<const FilePatch> parts, const char* open_err,
                               const char* write_what) {
  size_t n = 0;
  for (const FilePatch& p : parts) n += p.n;
  const ssize_t w = file_patch_parts(path, parts);
  if (w < 0 && errno == ENOENT) {
    std::fputs(open_err, stderr);
    return false;
  }
  // An existing file with only empty parts gives 0 on both sides and counts as success.
  if (w != static_cast<ssize_t>(n)) {
    report_io_error(write_what, w);
    return false;
  }
  return true;
}

}  // namespace platform
