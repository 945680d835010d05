// The DNP3 file store: the directory "dnp" of the working directory, one open file or one
// listing at a time, the credentials of file access and the virtual drive "V:" holding the
// generated device profile. Names never lead out of the store.
#pragma once
#include <dirent.h>
#include <sys/stat.h>

#include <cstdint>

#include "dnp3/types.h"

inline constexpr const char* SDNP_FILE_DIR = "dnp";
inline constexpr const char* SDNP_PROFILE_NAME = "dnpDPCfg.xml";
inline constexpr uint32_t SDNP_WRITE_BUDGET = 512000;
inline constexpr uint32_t SDNP_FILE_HANDLE = 0x1234;

struct FILINFO {
  struct stat st;
  struct dirent de;
};

struct SDNPFSIM_DATABASE {
  uint8_t fileEventClass;
  int32_t findHandle;
  FILINFO findData;
  char findFilename[64];
  DIR* findDir;
  uint32_t blockNumber;
  uint32_t CurrentFileSize;
  uint32_t dnpdir_length;
  uint16_t blockSize;
  int pCurrentFile;  // descriptor, -1 none
  bool bInternalDriveInfo;
  uint8_t bInternalFileCount;
  uint32_t fileAuthenticationKey;
  char fileUserName[8];
  char filePassword[8];
};

extern SDNPFSIM_DATABASE pFDBHandle;

void sdnpfsim_initDb(SDNPFSIM_DATABASE* db);
bool sdnpfsim_setAuthentication(SDNPFSIM_DATABASE* db, uint32_t key, const char* user, const char* password);
bool sdnpfsim_getAuthentication(SDNPFSIM_DATABASE* db, const char* user, const char* password, uint32_t* key);
uint8_t sdnpfsim_fileEventClass(SDNPFSIM_DATABASE* db);
bool sdnpfsim_setFileEventClass(SDNPFSIM_DATABASE* db, uint8_t classMask);
uint8_t sdnpfsim_getFileInfo(SDNPSESN* session, SDNPFSIM_DATABASE* db, const char* name, uint8_t* type, uint32_t* size,
                             DNPDTIME* created, uint16_t* permissions);
uint8_t sdnpfsim_openFile(SDNPSESN* session, SDNPFSIM_DATABASE* db, const char* name, uint32_t key, uint8_t mode,
                          uint16_t* maxBlockSize, uint16_t* permissions, DNPDTIME* created, uint32_t* handle,
                          uint32_t* size, uint8_t* type);
uint8_t sdnpfsim_readFileInfo(SDNPSESN* session, SDNPFSIM_DATABASE* db, uint16_t maxNameSize, char* name, bool* last,
                              uint8_t* type, uint32_t* size, DNPDTIME* created, uint16_t* permissions);
uint8_t sdnpfsim_readFile(SDNPSESN* session, SDNPFSIM_DATABASE* db, uint32_t handle, bool* last, uint16_t* bytesRead,
                          uint8_t* buf);
uint8_t sdnpfsim_writeFile(SDNPFSIM_DATABASE* db, uint32_t handle, bool last, uint16_t numBytes, const uint8_t* buf);
uint8_t sdnpfsim_closeFile(SDNPSESN* session, SDNPFSIM_DATABASE* db, uint32_t handle);
uint8_t sdnpfsim_deleteFile(SDNPFSIM_DATABASE* db, const char* name, uint32_t key);
bool sdnpfsim_deviceProfileFile(SDNPFSIM_DATABASE* db, const char* name, uint32_t key, bool* keyAccepted);

// A name inside the store: "dnp" itself or a path below it, no "..", not absolute, and
// (resolved) no symbolic or hard link that leads out of the store. 1 inside, 0 not.
int sdnpfsim_inside(const char* name);
