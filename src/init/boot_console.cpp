// Boot maintenance console: during start-up a factory terminal on serial port 4 may read
// and store the device identity and choose reset options (Init_State) for this start.
// Without the announcement start-up goes on after one 300 ms wait.
#include "init/boot_console.h"

#include <fcntl.h>
#include <sys/select.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/modbus_slave.h"
#include "drivers/usart_driver.h"
#include "init/init.h"
#include "platform/paths.h"
#include "platform/trace.h"

namespace {

constexpr const char* PROMPT = "US2 Download!\n";
constexpr const char* HW_LINE = "\nBoard: RTU1000 main board, ARM9 (ARM926EJ-S), 256 MB NAND flash, 64 MB SDRAM";

constexpr uint8_t CMD_RUN = 5, CMD_INFO = 6, CMD_STORE = 9, CMD_INIT = 10;

void send(int fd, const void* p, size_t n) {
  ignore_result(write(fd, p, n));  // write errors on the port are ignored
}
void send(int fd, const char* s) { send(fd, s, std::strlen(s)); }

bool readable(int fd, int ms) {
  fd_set rd;
  FD_ZERO(&rd);
  FD_SET(fd, &rd);
  struct timeval tv = {0, ms * 1000};
  return select(fd + 1, &rd, nullptr, nullptr, &tv) > 0;
}

// A field of the identity file as text: up to max characters, ending at a NUL byte.
void send_field(int fd, const char* label, const uint8_t* field, size_t max) {
  char text[64];
  size_t n = std::strlen(label);
  std::memcpy(text, label, n);
  size_t k = 0;
  while (k < max && field[k]) text[n++] = static_cast<char>(field[k++]);
  send(fd, text, n);
}

// A missing identity file, or the part a short one lacks, reads as empty fields.
void send_identity(int fd) {
  uint8_t id[HARD_INFO_SIZE] = {};
  int f = open(platform::path(HARD_INFO_FILE).c_str(), O_RDONLY);
  if (f >= 0) {
    if (read(f, id, sizeof id) < 0) std::memset(id, 0, sizeof id);
    close(f);
  }
  send_field(fd, "Sn: ", id, 8);
  send_field(fd, "\nRn: ", id + 8, 8);
  send_field(fd, "\nHn: ", id + 16, 32);
  send(fd, HW_LINE);
  send(fd, "\nP_Downloading:");
  send(fd, P_DOWNLOAD, 32);
  send(fd, "\nH_Inforamtion:");
  send(fd, CFG_NAME + 8, 49);
  send(fd, "\nP_Inforamtion:");
  send(fd, CORE_PROG_NAME + 8, 52);
  send(fd, "\nNet_Driver   :DM9000");
}

void store_identity(const uint8_t* content) {
  std::string file = platform::path(HARD_INFO_FILE);
  platform::make_parents(file);
  int f = open(file.c_str(), O_RDWR | O_CREAT, 0644);
  if (f >= 0) {
    ignore_result(pwrite(f, content, HARD_INFO_SIZE, 0));
    close(f);
  }
  struct stat sb;
  if (stat("./data_flash", &sb) == 0 && S_ISDIR(sb.st_mode)) {
    ignore_result(std::system("rm -r ./data_flash"));
  }
}

// Runs one checked frame; true when the console ends. Frames too short for their
// command's payload are ignored rather than filled from an earlier frame.
bool command(int fd, const uint8_t* frame, int n) {
  int payload = n - 3;
  switch (frame[0]) {
    case CMD_RUN:
      send(fd, "\nRun Program!\n");
      return true;
    case CMD_INFO:
      send_identity(fd);
      break;
    case CMD_STORE:
      if (payload >= HARD_INFO_SIZE) store_identity(frame + 1);
      break;
    case CMD_INIT:
      if (payload >= 2) {
        Init_State = frame[1] + 256 * frame[2];
        char text[40];
        int shown = (Init_State + ((Init_State >> 8) & 0xF) * 16) & 0xFF;
        int k = std::snprintf(text, sizeof text, "\nSystem Init Code:0x%2x.\n", shown);
        send(fd, text, static_cast<size_t>(k));
      }
      break;
    default:
      break;
  }
  return false;
}

bool announced(int fd) {
  if (!readable(fd, 300)) return false;
  uint8_t b[BOOT_KEY_COUNT];
  ssize_t n = read(fd, b, sizeof b);
  int count = 0;
  for (ssize_t i = 0; i < n; ++i) count = b[i] == BOOT_KEY ? count + 1 : 0;
  return count >= BOOT_KEY_COUNT;
}

}  // namespace

void boot_console_run(int fd) {
  if (fd <= 0 || !announced(fd)) return;
  send(fd, PROMPT);
  for (;;) {
    if (!readable(fd, 300)) continue;
    uint8_t frame[64];
    ssize_t n = read(fd, frame, sizeof frame);
    if (n <= 0) {
      usleep(10000);  // a hung-up line stays readable
      continue;
    }
    if (n < 3 || CRC16(frame, static_cast<u_short>(n)) != 0) {
      send(fd, PROMPT);
      continue;
    }
    if (command(fd, frame, static_cast<int>(n))) return;
  }
}

void boot_console() {
  SYS_PARA_ADDR->us3 = UsartConfig{1, 1, 0, 0, 57600, 4, 3, 0, 0, 100, 0};
  us_open(4, &SYS_PARA_ADDR->us3);
  boot_console_run(get_us_fd(4));
  us_close(4);
}
