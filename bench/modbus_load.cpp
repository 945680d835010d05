// Load client for Modbus TCP servers: C connections, each sending "read 10 holding
// registers" requests back to back (one outstanding per connection) for S seconds.
// Prints requests per second and the median and 99th-percentile latency as JSON.
// With --echo it sends the same 12 bytes and waits for 12 back (a bare TCP echo).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

using Clock = std::chrono::steady_clock;

// A single thread drives the connections through poll. The vectors fds, pfd, tid, sent and got
// share one index per connection, and send_req(i) resets that connection's clock and byte count,
// so it may run only once the previous answer is complete.
int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: bench_modbus_load HOST PORT CONNECTIONS SECONDS [--echo]\n");
    return 2;
  }
  const char* host = argv[1];
  int port = std::atoi(argv[2]), conns = std::atoi(argv[3]);
  double seconds = std::atof(argv[4]);
  bool echo = argc > 5 && std::strcmp(argv[5], "--echo") == 0;
  // 7 bytes of MBAP header, function code and byte count make 9, and ten registers add 20: 29 in
  // all.
  const size_t answer_len = echo ? 12 : 9 + 20;

  std::vector<int> fds;
  for (int i = 0; i < conns; ++i) {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, host, &a.sin_addr);
    if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      std::perror("connect");
      return 1;
    }
    fds.push_back(s);
  }
  std::vector<uint16_t> tid(conns, 0);
  std::vector<Clock::time_point> sent(conns);
  std::vector<size_t> got(conns, 0);
  std::vector<double> lat;
  lat.reserve(1 << 20);
  auto send_req = [&](int i) {
    // The 6 is the MBAP length: unit, function, start address and count.
    uint8_t r[12] = {0, 0, 0, 0, 0, 6, 1, 3, 0, 0, 0, 10};
    // The transaction id starts at 1, goes out high byte first (258 as 1, 2) and wraps to 0 after
    // 65535.
    ++tid[i];
    r[0] = static_cast<uint8_t>(tid[i] >> 8);
    r[1] = static_cast<uint8_t>(tid[i]);
    // Taken before the write, so the latency includes the send call.
    sent[i] = Clock::now();
    got[i] = 0;
    if (write(fds[i], r, sizeof r) != static_cast<ssize_t>(sizeof r)) std::exit(1);
  };
  for (int i = 0; i < conns; ++i) send_req(i);
  std::vector<pollfd> pfd(conns);
  for (int i = 0; i < conns; ++i) pfd[i] = {fds[i], POLLIN, 0};
  auto t0 = Clock::now();
  auto end = t0 + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  long done = 0;
  uint8_t buf[512];
  while (Clock::now() < end) {
    // Each connection has a request outstanding here, so a silent second means that none of them
    // is being answered.
    if (poll(pfd.data(), pfd.size(), 1000) <= 0) {
      std::fprintf(stderr, "no answer within 1 s\n");
      return 1;
    }
    for (int i = 0; i < conns; ++i) {
      if (!(pfd[i].revents & POLLIN)) continue;
      ssize_t n = read(fds[i], buf, sizeof buf);
      if (n <= 0) {
        std::fprintf(stderr, "connection %d closed\n", i);
        return 1;
      }
      got[i] += n;
      // TCP may deliver an answer in pieces; 20 bytes of 29 leave the request open until the next
      // 9 arrive.
      if (got[i] < answer_len) continue;
      lat.push_back(std::chrono::duration<double, std::micro>(Clock::now() - sent[i]).count());
      ++done;
      send_req(i);
    }
  }
  double el = std::chrono::duration<double>(Clock::now() - t0).count();
  std::sort(lat.begin(), lat.end());
  double med = lat.empty() ? 0 : lat[lat.size() / 2];
  // Picked by rank from the sorted list without interpolation: of 200 samples the index is 198,
  // and 100 for the median.
  double p99 = lat.empty() ? 0 : lat[lat.size() * 99 / 100];
  std::printf("{\"requests_per_s\": %.0f, \"median_us\": %.1f, \"p99_us\": %.1f, \"requests\": %ld}\n", done / el,
              med, p99, done);
  return 0;
}
