// The Modbus slave engine per request, and the serial turnaround on a pty (last request
// byte written to first answer byte readable) of our RTU port task, of a libmodbus RTU
// slave and of a bare echo on the same kind of pty, measured in the same run.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "common/modbus_slave.h"
#include "map/para_map.h"
#include "task/usart_task.h"

#ifdef HAVE_LIBMODBUS
#include <modbus.h>
#endif

namespace {

// Measures the slave engine by direct calls of modbus_data, and the serial path by round trips
// over a pty. Each turnaround benchmark starts a responder thread on the slave side and gives the
// master side to turnaround(), which sends the same request to each and sets the iteration time by
// hand. The responder blocks in a read, so teardown clears the run flag, writes once more to wake
// it, and joins before the port is released. world() must have run before the engine or the port
// task touches the register globals.
std::vector<uint8_t> mram(MRAM_SIZE);
ParaMap* map = static_cast<ParaMap*>(std::calloc(1, sizeof(ParaMap)));

void world() {
  MODBUS_ADDR = FM_ADDR = mram.data();
  set_para_pointers(map);
}

// Appends the CRC high half first. Modbus RTU puts the CRC's low byte first on the wire, so CRC16
// has to return the two bytes already swapped: {1, 3, 0, 0, 0, 10} goes out followed by C5 CD.
std::vector<uint8_t> with_crc(std::vector<uint8_t> f) {
  u_short c = CRC16(f.data(), static_cast<u_short>(f.size()));
  f.push_back(static_cast<uint8_t>(c >> 8));
  f.push_back(static_cast<uint8_t>(c));
  return f;
}

// The requests carry no CRC here, unlike kReq, which travels over a line.
void BM_modbus_data(benchmark::State& state, std::vector<uint8_t> req) {
  world();
  uint8_t answer[256];
  for (auto _ : state) {
    benchmark::DoNotOptimize(modbus_data(req.data(), static_cast<u_short>(req.size()), answer));
    benchmark::ClobberMemory();
  }
}
BENCHMARK_CAPTURE(BM_modbus_data, read_10_holding, std::vector<uint8_t>{1, 3, 0, 0, 0, 10});
// 0x07CF is 1999 coils, which take 250 data bytes; with address, function and byte count the
// answer is 253 bytes and fits the 256 of the buffer.
BENCHMARK_CAPTURE(BM_modbus_data, read_1999_coils, std::vector<uint8_t>{1, 1, 0, 0, 0x07, 0xCF});
BENCHMARK_CAPTURE(BM_modbus_data, write_10_holding,
                  std::vector<uint8_t>{1, 16, 0, 0, 0, 10, 20, 0, 1, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6, 0, 7, 0, 8, 0, 9, 0, 10});

struct Pty {
  int master = -1;
  std::string slave;
  // The slave side can be opened only after grantpt and unlockpt. ptsname returns a static buffer,
  // hence the copy into a string.
  Pty() {
    master = posix_openpt(O_RDWR | O_NOCTTY);
    grantpt(master);
    unlockpt(master);
    slave = ptsname(master);
    struct termios t;
    tcgetattr(master, &t);
    cfmakeraw(&t);
    tcsetattr(master, TCSANOW, &t);
  }
  ~Pty() { close(master); }
};

// Raw mode matters for binary frames: the request holds the bytes 3 and 10, which a terminal in
// its usual mode takes as interrupt and end of line.
int open_raw(const std::string& path) {
  int fd = open(path.c_str(), O_RDWR | O_NOCTTY);
  struct termios t;
  tcgetattr(fd, &t);
  cfmakeraw(&t);
  // A read blocks until one byte is there, with no timeout, so a responder thread cannot notice a
  // cleared run flag by itself.
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
  tcsetattr(fd, TCSANOW, &t);
  return fd;
}

// Writes the request, times until the first answer byte, then takes the whole answer.
void turnaround(benchmark::State& state, int master, const std::vector<uint8_t>& req, size_t answer_len) {
  uint8_t buf[512];
  for (auto _ : state) {
    if (write(master, req.data(), req.size()) != static_cast<ssize_t>(req.size())) state.SkipWithError("write");
    // The clock starts after write has returned, so the cost of the call itself stays out of the
    // figure.
    auto t0 = std::chrono::steady_clock::now();
    struct pollfd p = {master, POLLIN, 0};
    if (poll(&p, 1, 2000) != 1) {
      state.SkipWithError("no answer");
      break;
    }
    auto t1 = std::chrono::steady_clock::now();
    size_t got = 0;
    // Bytes left unread would satisfy the next iteration's poll at once and give a false short
    // time. This draining lies outside the measured span.
    while (got < answer_len) {
      ssize_t n = read(master, buf, sizeof buf);
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
  }
}

const std::vector<uint8_t> kReq = with_crc({1, 3, 0, 0, 0, 10});

void BM_turnaround_rtud(benchmark::State& state) {
  world();
  Pty pty;
  int fd = open_raw(pty.slave);
  map->sys.us[0] = UsartConfig{1, 1, 0, 1, 9600, 4, 3, 0, 1, 100, 0};
  // The descriptor must be in place before the thread makes its first pass on port 1.
  us_set_fd(1, fd);
  std::atomic<bool> run{true};
  std::thread task([&] {
    // One FIFO lives across the passes, so what a pass leaves in it is there for the next.
    UsRxFifo f{};
    while (run) us_rx_pass(1, f);
  });
  // 25 bytes: address, function, byte count, 20 of register data and 2 of CRC.
  turnaround(state, pty.master, kReq, 25);
  run = false;
  write(pty.master, "x", 1);  // wake the task
  task.join();
  // Port 1 gives up the descriptor before it is closed, as a later open may get the same number.
  us_set_fd(1, 0);
  close(fd);
}
BENCHMARK(BM_turnaround_rtud)->UseManualTime()->Iterations(2000);

void BM_turnaround_echo(benchmark::State& state) {
  Pty pty;
  int fd = open_raw(pty.slave);
  std::atomic<bool> run{true};
  std::thread echo([&] {
    uint8_t b[512];
    while (run) {
      ssize_t n = read(fd, b, sizeof b);
      if (n > 0 && write(fd, b, n) < 0) break;
    }
  });
  // The echo returns the 8 request bytes, not a 25-byte answer.
  turnaround(state, pty.master, kReq, kReq.size());
  run = false;
  write(pty.master, "x", 1);
  echo.join();
  close(fd);
}
BENCHMARK(BM_turnaround_echo)->UseManualTime()->Iterations(2000);

#ifdef HAVE_LIBMODBUS
void BM_turnaround_libmodbus(benchmark::State& state) {
  Pty pty;
  modbus_t* ctx = modbus_new_rtu(pty.slave.c_str(), 9600, 'N', 8, 1);
  modbus_set_slave(ctx, 1);
  modbus_mapping_t* mb = modbus_mapping_new(0, 0, 100, 0);
  if (modbus_connect(ctx) != 0) {
    state.SkipWithError("libmodbus connect");
    return;
  }
  std::atomic<bool> run{true};
  std::thread server([&] {
    uint8_t q[MODBUS_RTU_MAX_ADU_LENGTH];
    while (run) {
      int rc = modbus_receive(ctx, q);
      if (rc > 0) modbus_reply(ctx, q, rc, mb);
    }
  });
  turnaround(state, pty.master, kReq, 25);
  run = false;
  // A whole request, so that modbus_receive returns with a complete frame; its reply stays unread.
  write(pty.master, kReq.data(), kReq.size());
  server.join();
  modbus_close(ctx);
  modbus_mapping_free(mb);
  modbus_free(ctx);
}
BENCHMARK(BM_turnaround_libmodbus)->UseManualTime()->Iterations(2000);
#endif

}  // namespace

int main(int argc, char** argv) {
  // The port task traces every frame on standard output; the report goes to the original.
  int report_fd = dup(1);
  int null_fd = open("/dev/null", O_WRONLY);
  dup2(null_fd, 1);
  // A stream cannot be built from a descriptor number, so the saved output is opened by its path.
  std::ofstream report("/dev/fd/" + std::to_string(report_fd));
  benchmark::Initialize(&argc, argv);
  benchmark::ConsoleReporter console;
  console.SetOutputStream(&report);
  console.SetErrorStream(&report);
  benchmark::RunSpecifiedBenchmarks(&console);
  benchmark::Shutdown();
  return 0;
}
