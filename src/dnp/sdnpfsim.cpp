// File store of the DNP3 sessions over the directory "dnp". Every name is checked to stay
// inside the store before it is opened, listed or removed.
#include "dnp/sdnpfsim.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/random.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "dnp3/sdnpdata.h"
#include "dnp3/stack.h"

// Serves file requests on the directory "dnp" through one shared state block, which holds a single
// open descriptor, a single directory listing or the virtual drive view. sdnpfsim_initDb has to
// run first, because it clears that state and creates the directory. An open checks the key and
// the name, then fills the state; the read and write calls work from it until sdnpfsim_closeFile
// frees the slot for the next open. Results are DNP3 file status codes, with 0 for success. The
// generated device profile is answered from the session and not from disk.
SDNPFSIM_DATABASE pFDBHandle = {4, 0, {}, {}, nullptr, 0, 0, 0, 0, -1, false, 0, 0, {}, {}};

namespace {

// Reported to the peer in place of the real mode bits; it plays no part in how files are created.
constexpr uint16_t PERMS = 0777;
// Marks a listing in findHandle. The handle given to the caller is SDNP_FILE_HANDLE, not this
// value.
constexpr int32_t FIND_OPEN = 1000;

bool contains(const char* s, const char* what) { return std::strstr(s, what) != nullptr; }

bool is_sep(char c) { return c == '/' || c == '\\'; }

// The name without trailing separators.
std::string trimmed(const char* name) {
  std::string n(name);
  while (!n.empty() && is_sep(n.back())) n.pop_back();
  return n;
}

// Splits at both separators and looks for a part that is exactly "..": "dnp/../x" gives "dnp",
// ".." and is caught, while "dnp/a..b" passes because its second part is longer.
bool dot_dot(const std::string& n) {
  size_t i = 0;
  while (i <= n.size()) {
    size_t j = i;
    while (j < n.size() && !is_sep(n[j])) ++j;
    if (n.compare(i, j - i, "..") == 0 && j - i == 2) return true;
    i = j + 1;
  }
  return false;
}

// The character after the prefix must end the path or start a new part. With root "/srv/dnp" the
// path "/srv/dnp/a" passes and "/srv/dnpx" does not.
bool under(const char* real, const char* root) {
  size_t n = std::strlen(root);
  return std::strncmp(real, root, n) == 0 && (real[n] == 0 || real[n] == '/');
}

// Equal texts, in time that does not depend on where they differ.
bool same_text(const char* a, const char* b, size_t cap) {
  unsigned diff = 0;
  for (size_t i = 0; i < cap; ++i) {
    diff |= static_cast<unsigned>(a[i] ^ b[i]);
    // The break comes after the compare, so a prefix still counts as different: "ab" against "abc"
    // leaves 'c' in diff at index 2. It also stops the loop from reading past the end of the
    // shorter text.
    if (!a[i] || !b[i]) break;
  }
  return diff == 0;
}

// The key must equal the current one, and key 0 is accepted only while no password is set. With a
// password set, a login has to produce a nonzero key first.
bool key_ok(const SDNPFSIM_DATABASE* db, uint32_t key) {
  return key == db->fileAuthenticationKey && (key != 0 || db->filePassword[0] == 0);
}

// A file time (seconds since 1970, earlier ones as 1970) as DNP3 date and time.
void to_dtime(time_t t, DNPDTIME* out) {
  // Negative times are cut to 0 before the cast, since as unsigned values they would become dates
  // far in the future.
  dnpdtime_msSince70ToDateTime(out, t > 0 ? static_cast<uint64_t>(t) * 1000 : 0);
}

// Skips names that start with a dot, which covers "." and ".." as well as hidden files. The result
// belongs to the directory stream and may be overwritten by the next call, so a caller that keeps
// it must copy it.
dirent* next_visible(DIR* d) {
  while (dirent* e = readdir(d))
    if (e->d_name[0] != '.') return e;
  return nullptr;
}

// Listing size: one file-information record (20 bytes and the name) per visible entry.
uint32_t directory_size() {
  // Uses its own stream, so the position of a listing in progress does not move. Entries "a.txt"
  // and "log" give 25 + 23 = 48.
  DIR* d = opendir(SDNP_FILE_DIR);
  if (!d) return 0;
  uint32_t n = 0;
  while (dirent* e = next_visible(d)) n += static_cast<uint32_t>(std::strlen(e->d_name) + 20);
  closedir(d);
  return n;
}

uint32_t visible_entries() {
  DIR* d = opendir(SDNP_FILE_DIR);
  if (!d) return 0;
  uint32_t n = 0;
  while (next_visible(d)) ++n;
  closedir(d);
  return n;
}

// File information from a status; false for a directory that is not the store.
bool build_info(const char* name, const struct stat& st, uint8_t* type, uint32_t* size, DNPDTIME* created,
                uint16_t* permissions) {
  if (S_ISDIR(st.st_mode)) {
    if (!contains(name, "dnp")) return false;
    *type = DNPDEFS_FILE_TYPE_DIRECTORY;
    *size = visible_entries();
  } else {
    *type = DNPDEFS_FILE_TYPE_SIMPLE;
    *size = static_cast<uint32_t>(st.st_size);
  }
  // The creation time reported is the time of last modification.
  to_dtime(st.st_mtime, created);
  *permissions = PERMS;
  return true;
}

bool profile_info(SDNPSESN* session, uint8_t* type, uint32_t* size, DNPDTIME* created, uint16_t* permissions) {
  // A size of 0 means there is no profile to offer. Otherwise the current time serves as its
  // creation time, as the text is generated on request.
  uint32_t n = sdnpxml2_saveDatabaseGetSize(session);
  if (n == 0) return false;
  dnpdtime_getDateTime(created);
  *type = DNPDEFS_FILE_TYPE_SIMPLE;
  *size = n;
  *permissions = PERMS;
  return true;
}

bool virtual_drive(const char* name) {
  if (std::strncmp(name, "V:", 2) != 0) return false;
  size_t n = std::strlen(name);
  return n == 2 || is_sep(name[n - 1]);
}

void close_all(SDNPFSIM_DATABASE* db) {
  // 0 is a valid descriptor, so "none" must be -1. The static initialiser sets it, otherwise the
  // first sdnpfsim_initDb would close descriptor 0.
  if (db->pCurrentFile >= 0) close(db->pCurrentFile);
  if (db->findDir) closedir(db->findDir);
  db->pCurrentFile = -1;
  db->findDir = nullptr;
  db->findHandle = 0;
  db->bInternalDriveInfo = false;
}

}  // namespace

// Checks the text of the name first, then what it resolves to on disk. A name that does not exist
// yet is accepted if its parent directory resolves inside the store, so that new files can be
// created.
int sdnpfsim_inside(const char* name) {
  if (!name || !*name || is_sep(name[0])) return 0;
  // Trailing separators must go before lstat: with a final slash it would follow a symbolic link
  // instead of reporting the link itself.
  const std::string n = trimmed(name);
  if (n != SDNP_FILE_DIR && n.compare(0, 4, "dnp/") != 0) return 0;
  if (dot_dot(n) || n.size() >= PATH_MAX) return 0;
  char root[PATH_MAX], real[PATH_MAX];
  // Both sides are compared as resolved absolute paths. If the store directory is missing, every
  // name is refused.
  if (!realpath(SDNP_FILE_DIR, root)) return 0;
  struct stat st;
  if (lstat(n.c_str(), &st) == 0) {
    // A link as the last part is refused wherever it points; links in earlier parts are resolved
    // by realpath and judged by where they end up.
    if (S_ISLNK(st.st_mode)) return 0;
    // A second name of a file may be anywhere: its data is not the store's to hand out.
    if (!S_ISDIR(st.st_mode) && st.st_nlink > 1) return 0;
    return realpath(n.c_str(), real) && under(real, root) ? 1 : 0;
  }
  // Only a missing name may go on to the parent check; other errors, such as no access, count as
  // outside.
  if (errno != ENOENT) return 0;
  const std::string parent = n.substr(0, n.find_last_of("/\\"));
  return realpath(parent.c_str(), real) && under(real, root) ? 1 : 0;
}

void sdnpfsim_initDb(SDNPFSIM_DATABASE* db) {
  // Must come before the fields are cleared, or the open descriptor and directory stream would be
  // lost without being closed.
  close_all(db);
  db->findData = {};
  std::memset(db->findFilename, 0, sizeof db->findFilename);
  db->blockNumber = 0;
  db->CurrentFileSize = 0;
  db->dnpdir_length = 0;
  db->blockSize = 0;
  db->bInternalFileCount = 0;
  db->fileAuthenticationKey = 0;
  std::memset(db->fileUserName, 0, sizeof db->fileUserName);
  std::memset(db->filePassword, 0, sizeof db->filePassword);
  db->fileEventClass = DNPDEFS_CLASS_3;
  DIR* d = opendir(SDNP_FILE_DIR);
  if (d) closedir(d);
  else if (errno == ENOENT && mkdir(SDNP_FILE_DIR, 0700) != 0)
    std::fprintf(stderr, "mkdir %s: %s\n", SDNP_FILE_DIR, std::strerror(errno));
}

bool sdnpfsim_setAuthentication(SDNPFSIM_DATABASE* db, uint32_t key, const char* user, const char* password) {
  // Seven characters leave room for the terminator in the 8-byte field, which the clearing before
  // the copy provides.
  if (user && std::strlen(user) > 7) return false;
  std::memset(db->fileUserName, 0, sizeof db->fileUserName);
  if (user) std::memcpy(db->fileUserName, user, std::strlen(user));
  if (password && std::strlen(password) > 7) return false;
  std::memset(db->filePassword, 0, sizeof db->filePassword);
  if (password) std::memcpy(db->filePassword, password, std::strlen(password));
  db->fileAuthenticationKey = key;
  return true;
}

// The outcome is in the key, not in the return value, which is true on every path. A key of 0
// means no login was made.
bool sdnpfsim_getAuthentication(SDNPFSIM_DATABASE* db, const char* user, const char* password, uint32_t* key) {
  *key = 0;
  if (db->fileAuthenticationKey == 0 && db->filePassword[0] == 0) return true;  // open store: no login
  // Every login attempt, good or bad, ends the key handed out before.
  uint32_t k = 0;
  // Draws again if the random value is 0, because 0 stands for "no key".
  while (k == 0)
    if (getrandom(&k, sizeof k, 0) != static_cast<ssize_t>(sizeof k)) return true;  // no new key: no login
  db->fileAuthenticationKey = k;
  if (user && password && same_text(user, db->fileUserName, sizeof db->fileUserName) &&
      same_text(password, db->filePassword, sizeof db->filePassword))
    *key = k;
  return true;
}

uint8_t sdnpfsim_fileEventClass(SDNPFSIM_DATABASE* db) { return db->fileEventClass; }

bool sdnpfsim_setFileEventClass(SDNPFSIM_DATABASE* db, uint8_t classMask) {
  db->fileEventClass = classMask;
  return true;
}

uint8_t sdnpfsim_getFileInfo(SDNPSESN* session, SDNPFSIM_DATABASE*, const char* name, uint8_t* type, uint32_t* size,
                             DNPDTIME* created, uint16_t* permissions) {
  if (!name || !*name) return DNPDEFS_FILE_CMD_STAT_NOT_FOUND;
  // Matches the profile name anywhere in the path, so it has to come before the store check, which
  // would refuse a path on the virtual drive.
  if (contains(name, SDNP_PROFILE_NAME))
    return profile_info(session, type, size, created, permissions) ? 0 : DNPDEFS_FILE_CMD_STAT_NOT_FOUND;
  if (!sdnpfsim_inside(name)) return DNPDEFS_FILE_CMD_STAT_NOT_FOUND;
  const std::string n = trimmed(name);
  struct stat st;
  if (stat(n.c_str(), &st) != 0) return DNPDEFS_FILE_CMD_STAT_NOT_FOUND;
  return build_info(n.c_str(), st, type, size, created, permissions) ? 0 : DNPDEFS_FILE_CMD_STAT_NOT_FOUND;
}

uint8_t sdnpfsim_openFile(SDNPSESN* session, SDNPFSIM_DATABASE* db, const char* name, uint32_t key, uint8_t mode,
                          uint16_t* maxBlockSize, uint16_t* permissions, DNPDTIME* created, uint32_t* handle,
                          uint32_t* size, uint8_t* type) {
  *handle = 0;
  // One open at a time: a finished listing also blocks the next open until sdnpfsim_closeFile is
  // called.
  if (db->pCurrentFile >= 0 || db->findHandle || db->bInternalDriveInfo) return DNPDEFS_FILE_CMD_STAT_TOO_MANY;
  if (!key_ok(db, key)) return DNPDEFS_FILE_CMD_STAT_DENIED;
  if (contains(name, "DNPDeviceConfiguration.xml")) {
    *size = 0;
    return DNPDEFS_FILE_CMD_STAT_NOT_FOUND;
  }
  if (virtual_drive(name)) {
    if (mode != DNPDEFS_FILE_MODE_READ) return DNPDEFS_FILE_CMD_STAT_INV_MODE;
    // From here sdnpfsim_readFileInfo returns the profile as the only entry. The size is that of
    // one record: 20 + 12 characters of name = 32.
    db->bInternalDriveInfo = true;
    db->bInternalFileCount = 0;
    std::snprintf(db->findFilename, sizeof db->findFilename, "%s", SDNP_PROFILE_NAME);
    *type = DNPDEFS_FILE_TYPE_DIRECTORY;
    *handle = SDNP_FILE_HANDLE;
    dnpdtime_getDateTime(created);
    *permissions = PERMS;
    *size = static_cast<uint32_t>(std::strlen(SDNP_PROFILE_NAME) + 20);
    db->blockNumber = 0;
    db->blockSize = *maxBlockSize;
    return 0;
  }
  if (!sdnpfsim_inside(name)) return DNPDEFS_FILE_CMD_STAT_DENIED;
  const std::string n = trimmed(name);
  int flags;
  if (mode == DNPDEFS_FILE_MODE_READ) {
    uint8_t st = sdnpfsim_getFileInfo(session, db, n.c_str(), type, size, created, permissions);
    if (st) return st;
    if (*type == DNPDEFS_FILE_TYPE_DIRECTORY) {
      if (n != SDNP_FILE_DIR) return DNPDEFS_FILE_CMD_STAT_NOT_FOUND;
      std::snprintf(db->findFilename, sizeof db->findFilename, "%s", SDNP_FILE_DIR);
      DIR* d = opendir(SDNP_FILE_DIR);
      if (!d) return DNPDEFS_FILE_CMD_STAT_NOT_FOUND;
      // The first entry is read ahead, so that each sdnpfsim_readFileInfo call can hand out the
      // stored entry and tell from the next one whether it was the last.
      dirent* e = next_visible(d);
      if (!e) {
        closedir(d);
        return 0;  // an empty directory: nothing to list, no handle
      }
      db->findDir = d;
      db->findData.de = *e;
      db->blockNumber = 0;
      db->findHandle = FIND_OPEN;
      db->blockSize = *maxBlockSize;
      *size = directory_size();
      *handle = SDNP_FILE_HANDLE;
      return 0;
    }
    flags = O_RDONLY;
  } else if (mode == DNPDEFS_FILE_MODE_WRITE || mode == DNPDEFS_FILE_MODE_APPEND) {
    flags = O_WRONLY | O_CREAT;
  } else {
    return DNPDEFS_FILE_CMD_STAT_INV_MODE;
  }
  struct stat st;
  // Taken before the open, so a file that the open creates is reported with size 0.
  const uint32_t current = stat(n.c_str(), &st) == 0 ? static_cast<uint32_t>(st.st_size) : 0;
  if (mode == DNPDEFS_FILE_MODE_READ) db->CurrentFileSize = current;
  db->dnpdir_length = stat(SDNP_FILE_DIR, &st) == 0 ? static_cast<uint32_t>(st.st_size) : 0;
  // The name was checked earlier; O_NOFOLLOW makes the open fail if its last part has become a
  // symbolic link since then.
  int fd = open(n.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return DNPDEFS_FILE_CMD_STAT_NOT_FOUND;
  // Looks at the opened descriptor, not the name, and turns away anything but a regular file.
  // Append moves to the end once, here.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
      (mode == DNPDEFS_FILE_MODE_APPEND && lseek(fd, 0, SEEK_END) < 0)) {
    close(fd);
    return DNPDEFS_FILE_CMD_STAT_NOT_FOUND;
  }
  // Stored only after the last check, so a failed open leaves the slot free.
  db->pCurrentFile = fd;
  db->blockNumber = 0;
  db->blockSize = *maxBlockSize;
  *size = current;
  *type = DNPDEFS_FILE_TYPE_SIMPLE;
  *permissions = PERMS;
  *handle = SDNP_FILE_HANDLE;
  return 0;
}

uint8_t sdnpfsim_readFileInfo(SDNPSESN* session, SDNPFSIM_DATABASE* db, uint16_t maxNameSize, char* name, bool* last,
                              uint8_t* type, uint32_t* size, DNPDTIME* created, uint16_t* permissions) {
  if (db->bInternalDriveInfo) {
    if (!profile_info(session, type, size, created, permissions)) return DNPDEFS_FILE_CMD_STAT_NOT_FOUND;
    if (std::strlen(SDNP_PROFILE_NAME) >= maxNameSize) return DNPDEFS_FILE_CMD_STAT_UNDEFINED;
    std::snprintf(name, maxNameSize, "%s", SDNP_PROFILE_NAME);
    std::snprintf(db->findFilename, sizeof db->findFilename, "DNPDeviceConfiguration.xml");
    *last = true;
    return 0;
  }
  // After the last entry findDir is null while findHandle stays set, so a further call ends here.
  if (db->findHandle != FIND_OPEN || !db->findDir) return DNPDEFS_FILE_CMD_STAT_NOT_OPEN;
  const char* entry = db->findData.de.d_name;
  char path[sizeof db->findFilename + 1];
  // The path may have at most 63 characters; "dnp/" takes 4 of them, which leaves 59 for the entry
  // name.
  if (std::snprintf(path, sizeof path, "%s/%s", db->findFilename, entry) >= static_cast<int>(sizeof path) - 1)
    return DNPDEFS_FILE_CMD_STAT_NOT_OPEN;
  struct stat st;
  if (lstat(path, &st) != 0 || !build_info(path, st, type, size, created, permissions))
    return DNPDEFS_FILE_CMD_STAT_NOT_FOUND;
  if (std::strlen(entry) >= maxNameSize) return DNPDEFS_FILE_CMD_STAT_UNDEFINED;
  // entry points into findData, so the name has to be copied out before the next entry overwrites
  // it below.
  std::snprintf(name, maxNameSize, "%s", entry);
  if (dirent* e = next_visible(db->findDir)) {
    db->findData.de = *e;
    *last = false;
  } else {
    *last = true;
    closedir(db->findDir);
    db->findDir = nullptr;
  }
  return 0;
}

uint8_t sdnpfsim_readFile(SDNPSESN*, SDNPFSIM_DATABASE* db, uint32_t handle, bool* last, uint16_t* bytesRead,
                          uint8_t* buf) {
  if (handle != SDNP_FILE_HANDLE) return DNPDEFS_FILE_CMD_STAT_INV_HANDLE;
  if (db->pCurrentFile < 0) return DNPDEFS_FILE_CMD_STAT_NOT_OPEN;
  // buf must hold the block size agreed at open.
  ssize_t n = read(db->pCurrentFile, buf, db->blockSize);
  if (n < 0) return DNPDEFS_FILE_CMD_STAT_FATAL;
  *bytesRead = static_cast<uint16_t>(n);
  // Decided from the size at open, without an extra empty read. With blocks of 512 and 1200 bytes,
  // 512 and 1024 are below 1200 and 1536 is not, so the third block is the last. A file of exactly
  // 1024 bytes ends with its second block.
  if (static_cast<uint64_t>(db->blockSize) * (db->blockNumber + 1) < db->CurrentFileSize) {
    *last = false;
    db->blockNumber++;
  } else {
    *last = true;
  }
  return 0;
}

uint8_t sdnpfsim_writeFile(SDNPFSIM_DATABASE* db, uint32_t handle, bool, uint16_t numBytes, const uint8_t* buf) {
  if (handle != SDNP_FILE_HANDLE) return DNPDEFS_FILE_CMD_STAT_INV_HANDLE;
  if (db->pCurrentFile < 0) return DNPDEFS_FILE_CMD_STAT_NOT_OPEN;
  if (numBytes > db->blockSize) return DNPDEFS_FILE_CMD_STAT_BUFFER_OVERRUN;
  // The total starts at each open from the st_size of the directory entry itself and grows by each
  // block. Reaching 512000 exactly is allowed; a block that would pass it is refused before
  // anything is written.
  if (db->dnpdir_length + numBytes > SDNP_WRITE_BUDGET) return DNPDEFS_FILE_CMD_STAT_BUFFER_OVERRUN;
  db->dnpdir_length += numBytes;
  ssize_t n = write(db->pCurrentFile, buf, numBytes);
  // A short write counts as a failure, and its bytes stay in the total.
  if (n != numBytes) return DNPDEFS_FILE_CMD_STAT_FATAL;
  db->blockNumber++;
  return 0;
}

uint8_t sdnpfsim_closeFile(SDNPSESN*, SDNPFSIM_DATABASE* db, uint32_t handle) {
  if (db->pCurrentFile >= 0) {
    if (handle != SDNP_FILE_HANDLE) return DNPDEFS_FILE_CMD_STAT_INV_HANDLE;
    close(db->pCurrentFile);
    db->pCurrentFile = -1;
    return 0;
  }
  // Reached with no file open. Without a listing this ends the drive view, and it also succeeds
  // when nothing was open.
  if (!db->findHandle) {
    db->bInternalDriveInfo = false;
  } else {
    if (db->findDir) closedir(db->findDir);
    db->findDir = nullptr;
    db->findHandle = 0;
  }
  return 0;
}

uint8_t sdnpfsim_deleteFile(SDNPFSIM_DATABASE* db, const char* name, uint32_t key) {
  // The order matters: sdnpfsim_inside refuses a null name before contains would read it.
  if (!key_ok(db, key) || !sdnpfsim_inside(name) || contains(name, "DProfil.xml")) return DNPDEFS_FILE_CMD_STAT_DENIED;
  const std::string n = trimmed(name);
  if (n == SDNP_FILE_DIR || unlink(n.c_str()) != 0) return DNPDEFS_FILE_CMD_STAT_NOT_FOUND;
  return 0;
}

// Tells whether the name means the generated profile. keyAccepted is written only when the result
// is true, so it must not be read otherwise.
bool sdnpfsim_deviceProfileFile(SDNPFSIM_DATABASE* db, const char* name, uint32_t key, bool* keyAccepted) {
  if (!contains(name, SDNP_PROFILE_NAME)) return false;
  *keyAccepted = key_ok(db, key);
  return true;
}
