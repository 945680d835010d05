// Named System V shared spaces. A space's key comes from a key file "KEY_<name>" in the
// working directory; the segment starts with a strSpcHdr and holds the data at byte 24.
#include <fcntl.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "map/krv.h"

KrvLogFn krv_log = syslog;

static std::string key_path(const char* psName) { return std::string("KEY_") + psName; }

key_t LNXsysCreateKey(const char* psName) {
  std::string p = key_path(psName);
  // O_EXCL makes an existing key file fail with EEXIST, which LNXsysSpcCreate reads from errno to
  // tell a leftover file from a real failure. Failure is returned as 0 here, not as the -1 of
  // ftok.
  int fd = open(p.c_str(), O_CREAT | O_EXCL | O_RDWR, 0600);
  if (fd < 0) return 0;
  key_t k = ftok(p.c_str(), KEY_PROJ_ID);
  close(fd);
  if (k == -1) {
    unlink(p.c_str());
    return 0;
  }
  return k;
}

// Opens the file without O_CREAT only to prove that it exists. The key is then derived with the
// same path and project id as in LNXsysCreateKey, so both sides reach the same segment.
key_t LNXsysOpenKey(const char* psName) {
  std::string p = key_path(psName);
  int fd = open(p.c_str(), O_RDWR);
  if (fd < 0) return 0;
  close(fd);
  key_t k = ftok(p.c_str(), KEY_PROJ_ID);
  if (k == -1) {
    unlink(p.c_str());
    return 0;
  }
  return k;
}

// The key of a key file that outlived its segment (the working directory is kept across a
// power cycle, the System V objects are not); 0 while a segment still has that key, so a
// space being deleted is never created over.
static key_t orphaned_key(const char* psName) {
  key_t key = LNXsysOpenKey(psName);
  if (key == 0) return 0;
  if (shmget(key, 0, 0) >= 0 || errno != ENOENT) {
    errno = EEXIST;
    return 0;
  }
  std::printf("SPC: LNXsysSpcCreate - Key file of %s space name has no segment, creating it.\n", psName);
  krv_log(LOG_USER | LOG_WARNING, "Key file KEY_%s outlived its segment; creating the segment again.\r\n", psName);
  return key;
}

void* LNXsysSpcCreate(typSPC_ID* pSpcId, const char* psName, unsigned long luSize) {
  if (pSpcId == nullptr) {
    std::printf("KRV_ER_SPC_ID\n");
    return nullptr;
  }
  *pSpcId = {nullptr, -1};
  if (luSize == 0) {
    std::printf("KRV_ER_SPC_CREATE\n");
    return nullptr;
  }
  // The key file comes before the segment because the segment's key is derived from it.
  key_t key = LNXsysCreateKey(psName);
  if (key == 0 && errno == EEXIST) key = orphaned_key(psName);
  if (key == 0) {
    std::printf(errno == EEXIST ? "KRV_ER_SPC_CREATE_ALREADYEXIST\n" : "KRV_ER_SPC_CREATE\n");
    std::printf("SPC: LNXsysSpcCreate - Create IPC key failed for %s space name.\n", psName);
    return nullptr;
  }
  size_t total = SPC_DATA_OFS + luSize;
  // IPC_EXCL tells a new segment from one that already has this key; the second shmget below opens
  // the latter and fails if it is smaller than total.
  int id = shmget(key, total, IPC_CREAT | IPC_EXCL | 0666);
  if (id < 0) {
    if (errno != EEXIST) {
      std::printf("KRV_ER_SPC_CREATE\n");
      return nullptr;
    }
    std::printf("KRV_ER_SPC_CREATE_ALREADYEXIST\n");
    std::printf("SPC: LNXsysSpcCreate - Shared memory segment %s exists, opening as client.\n", psName);
    id = shmget(key, total, 0666);
    if (id < 0) {
      std::printf("KRV_ER_SPC_CREATE\n");
      return nullptr;
    }
  } else {
    std::printf("SPC: LNXsysSpcCreate - Creating new shared memory segment named %s.\n", psName);
  }
  void* addr = shmat(id, nullptr, 0);
  if (addr == reinterpret_cast<void*>(-1)) {
    std::printf("KRV_ER_SPC_CREATE\n");
    shmctl(id, IPC_RMID, nullptr);
    return nullptr;
  }
  strSpcHdr hdr{};
  hdr.luSize = static_cast<uint32_t>(luSize);
  hdr.cuDeleted = 0;
  hdr.huCount = 1;
  // Copies at most 12 bytes, so a name of 12 characters, such as "ModbusUpdate", is stored without
  // a terminating null. Readers must limit themselves to the size of the field.
  std::memcpy(hdr.tcName, psName, std::min(std::strlen(psName), sizeof hdr.tcName));
  std::memcpy(addr, &hdr, sizeof hdr);
  pSpcId->pvAddress = addr;
  pSpcId->dShmId = id;
  uint8_t* data = static_cast<uint8_t*>(addr) + SPC_DATA_OFS;
  std::memset(data, 0, luSize);
  return data;
}

void* LNXsysSpcLink(typSPC_ID* pSpcId, const char* psName, unsigned long* pluSize) {
  if (pSpcId == nullptr) {
    std::printf("KRV_ER_SPC_ID\n");
    return nullptr;
  }
  *pSpcId = {nullptr, -1};
  key_t key = LNXsysOpenKey(psName);
  if (key == 0) {
    std::printf("KRV_ER_SPC_CREATE\n");
    std::printf("SPC: LNXsysSpcLink - Open IPC key failed for %s space name.\n", psName);
    return nullptr;
  }
  // Asks only for the header's size, since the real size is not known yet; shmget accepts any
  // segment at least that large.
  int id = shmget(key, sizeof(strSpcHdr), 0666);
  void* addr = id < 0 ? reinterpret_cast<void*>(-1) : shmat(id, nullptr, 0);
  if (addr == reinterpret_cast<void*>(-1)) {
    std::printf("KRV_ER_SPC_LINK\n");
    return nullptr;
  }
  strSpcHdr hdr;
  std::memcpy(&hdr, addr, sizeof hdr);
  if (hdr.cuDeleted == 1) {
    std::printf("SPC: LNXsysSpcLink - Delete flag of %s space name is set.\n", psName);
    shmdt(addr);
    std::printf("KRV_ER_SPC_LINK\n");
    return nullptr;
  }
  shmdt(addr);
  struct shmid_ds ds;
  // IPC_SET writes the settings back unchanged, but it succeeds only for the owner, the creator or
  // a privileged process, so linking fails for others. The size in ds is used further down.
  if (shmctl(id, IPC_STAT, &ds) != 0 || shmctl(id, IPC_SET, &ds) != 0) {
    std::printf("KRV_ER_SPC_LINK\n");
    return nullptr;
  }
  addr = shmat(id, nullptr, 0);
  if (addr == reinterpret_cast<void*>(-1)) {
    std::printf("KRV_ER_SPC_LINK\n");
    return nullptr;
  }
  std::printf("SPC: LNXsysSpcLink - Link shared memory segment named %s.\n", psName);
  // A segment smaller than its header claims would let writes run past it.
  unsigned long size = hdr.luSize;
  // A header claiming 14096 bytes in a segment of 4096 gives 4096 - 24 = 4072. A segment too small
  // for the data offset gives 0, which also keeps the subtraction from wrapping.
  if (ds.shm_segsz < SPC_DATA_OFS) size = 0;
  else if (size > ds.shm_segsz - SPC_DATA_OFS) size = ds.shm_segsz - SPC_DATA_OFS;
  if (pluSize) *pluSize = size;
  pSpcId->pvAddress = addr;
  pSpcId->dShmId = id;
  auto* h = static_cast<strSpcHdr*>(addr);
  // Creation writes 1, and each successful link adds one.
  h->huCount = static_cast<uint16_t>(h->huCount + 1);
  return static_cast<uint8_t*>(addr) + SPC_DATA_OFS;
}

void* dsysMemCpy(void* dst, const void* src, size_t n) { return std::memcpy(dst, src, n); }
void* dsysMemReset(void* dst, size_t n) { return std::memset(dst, 0, n); }
char* dsysStrCpy(char* dst, const char* src) { return std::strcpy(dst, src); }
char* dsysStrCat(char* dst, const char* src) { return std::strcat(dst, src); }
