// plcsim: a stand-in for the PLC runtime kernel, enough to exercise the firmware's side
// of the link. While it runs it
//   - sets the kernel-running byte of the parameter map (cleared again on exit),
//   - takes every announced coil and holding-register write from the write image into the
//     read image and clears its flag in the "ModbusUpdate" space,
//   - takes the notification semaphores and logs each one,
//   - echoes serial pass-through data received on ports 1-3 back to the same port.
// Run it in rtud's IPC namespace and working directory, with rtud's RTU_ROOT.
#include <fcntl.h>
#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>

#include "map/krv.h"
#include "map/register_image.h"
#include "map/shared.h"
#include "map/para_map.h"

namespace {

volatile std::sig_atomic_t stop = 0;

std::string rooted(const char* p) {
  const char* r = std::getenv("RTU_ROOT");
  return std::string(r ? r : "") + p;
}

void* map_file(const std::string& path, size_t size) {
  int fd = open(path.c_str(), O_RDWR);
  if (fd < 0) return nullptr;
  void* m = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  close(fd);
  return m == MAP_FAILED ? nullptr : m;
}

uint8_t* link_space() {
  key_t key = ftok("KEY_ModbusUpdate", KEY_PROJ_ID);
  if (key == -1) return nullptr;
  int id = shmget(key, 0, 0);
  if (id < 0) return nullptr;
  void* a = shmat(id, nullptr, 0);
  return a == reinterpret_cast<void*>(-1) ? nullptr : static_cast<uint8_t*>(a) + SPC_DATA_OFS;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
    std::puts("usage: plcsim   (in rtud's IPC namespace and working directory, with its RTU_ROOT)\n"
              "A stand-in PLC runtime kernel: takes announced writes into the read images, takes and\n"
              "logs the notification semaphores, echoes serial pass-through data. SIGTERM ends it.");
    return 0;
  }
  setvbuf(stdout, nullptr, _IOLBF, 0);
  std::signal(SIGTERM, [](int) { stop = 1; });
  std::signal(SIGINT, [](int) { stop = 1; });

  uint8_t* mram = nullptr;
  ParaMap* map = nullptr;
  uint8_t* flags = nullptr;
  int sem = -1;
  // rtud may still be starting: wait for its memories and IPC objects.
  for (int tries = 0; !stop; ++tries) {
    if (!mram) mram = static_cast<uint8_t*>(map_file(rooted(MRAM_DEV), MRAM_SIZE));
    if (!map) map = static_cast<ParaMap*>(map_file(rooted(SYS_PARA_TMP), SYS_PARA_MAP_SIZE));
    if (!flags) flags = link_space();
    if (sem < 0) sem = semget(SEM_KEY, SEM_NUM, 0);
    if (mram && map && flags && sem >= 0) break;
    if (tries == 500) std::fprintf(stderr, "plcsim: still waiting for rtud's memories and semaphores\n");
    usleep(20000);
  }
  if (stop) return 0;
  st(map->kervala_flag, 1);
  std::printf("plcsim: running\n");

  auto* coil_wr = mram + COIL_WR_OFS;
  auto* coil_rd = mram + COIL_RD_OFS;
  auto* hold_wr = reinterpret_cast<uint16_t*>(mram + HOLD_WR_OFS);
  auto* hold_rd = reinterpret_cast<uint16_t*>(mram + HOLD_RD_OFS);
  uint8_t* hold_flags = flags + 4096;

  while (!stop) {
    for (int i = 0; i < COIL_NUM; ++i) {
      if (!ld(flags[i])) continue;
      st(flags[i], 0);
      st(coil_rd[i], ld(coil_wr[i]));
      std::printf("coil %d = %u\n", i + 1, ld(coil_rd[i]));
    }
    for (int i = 0; i < HOLD_NUM; ++i) {
      if (!ld(hold_flags[i])) continue;
      st(hold_flags[i], 0);
      st(hold_rd[i], ld(hold_wr[i]));
      std::printf("hold %d = %u\n", 40001 + i, ld(hold_rd[i]));
    }
    for (int s = 0; s < SEM_NUM; ++s) {
      struct sembuf take = {static_cast<unsigned short>(s), -1, IPC_NOWAIT};
      if (semop(sem, &take, 1) != 0) continue;
      std::printf("sem %d\n", s);
      if (s <= SEM_US2_RX) {
        UsRTxBuf& b = map->us_rtx[s];
        uint16_t n = ld(b.rx_num);
        if (n > sizeof b.tx_buf) n = sizeof b.tx_buf;
        std::memcpy(b.tx_buf, b.rx_buf, n);
        st(b.tx_num, n);
        st(b.tx_flag, 1);
        std::printf("echo %u bytes on serial port %d\n", n, s + 1);
      }
    }
    usleep(5000);
  }
  st(map->kervala_flag, 0);
  std::printf("plcsim: stopped\n");
  return 0;
}
