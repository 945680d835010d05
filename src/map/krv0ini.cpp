// The "ModbusUpdate" space: where register writes are announced while the kernel runs.
#include <cstdio>

#include "map/krv.h"
#include "map/shared.h"

LnxShare LNX_MOD_UPDATE = {nullptr, nullptr, {nullptr, -1}};

// Size of the linked space's data area; marks beyond it are dropped.
static unsigned long mod_update_size = 0;

// Links to an existing space first and creates one only when that fails, so a space already in use
// keeps its flags. A repeated call returns 0 at once, because addrSpcCoils is set only on success.
int LNXsysModUpdateInit() {
  std::printf("SEM: LNXsysSemInit\n");
  if (LNX_MOD_UPDATE.addrSpcCoils != nullptr) return 0;
  unsigned long size = 0;
  auto* data = static_cast<uint8_t*>(LNXsysSpcLink(&LNX_MOD_UPDATE.SpcId, MOD_UPDATE_NAME, &size));
  if (data != nullptr) {
    std::printf("SEM: LNXsysSemInit - Space exist at address 0x%lx\n", reinterpret_cast<unsigned long>(data));
    mod_update_size = size;
  } else {
    std::printf("SEM: LNXsysSemInit- Space do not exist\n");
    data = static_cast<uint8_t*>(LNXsysSpcCreate(&LNX_MOD_UPDATE.SpcId, MOD_UPDATE_NAME, MOD_UPDATE_SIZE));
    if (data == nullptr) {
      std::printf("SEM: LNXsysSemInit - Create space (%s) failed with a size %lu\n", MOD_UPDATE_NAME,
                  MOD_UPDATE_SIZE);
      return -1;
    }
    mod_update_size = MOD_UPDATE_SIZE;
    std::printf("SEM: LNXsysSemInit - addrSpcCoils at address 0x%lx\n", reinterpret_cast<unsigned long>(data));
  }
  LNX_MOD_UPDATE.addrSpcCoils = data;
  LNX_MOD_UPDATE.addrSpcHldRegs = data + 4096;
  std::printf("SEM: LNXsysSemInit - Successfull\n");
  return 0;
}

void LNXsysModUpdateMark(LnxSpace space, unsigned index) {
  // Holding register flags follow 4096 coil flags: coil index 5 marks byte 5, holding index 5
  // marks byte 4101.
  unsigned ofs = space == LNX_COIL ? index : 4096 + index;
  // Without a successful init the pointer is still null and the mark is dropped silently; the
  // caller gets no sign of it.
  if (LNX_MOD_UPDATE.addrSpcCoils == nullptr || ofs >= mod_update_size) return;
  st(LNX_MOD_UPDATE.addrSpcCoils[ofs], 1);
}

void LNXsysModUpdateTestSize(unsigned long size) { mod_update_size = size; }
