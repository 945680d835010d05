// A canned DNP3 responder: the floor for a multi-fragment response over the same path.
// It answers every request with the fragments recorded in FILE, in order, the first at once
// and each next one when the master's application confirm of its predecessor has come in,
// as the outstation does; it builds nothing and checks no CRC. FILE holds the fragments'
// wire bytes (their link frames), each after its length as 4 bytes little-endian; it is
// read at every connection, so that it may be written after the server started.
// usage: bench_dnp3_canned_server ADDR PORT FILE
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

#include "bench_listen.h"

namespace {

std::vector<std::vector<uint8_t>> load(const char* path) {
  std::ifstream f(path, std::ios::binary);
  std::vector<uint8_t> all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  std::vector<std::vector<uint8_t>> frags;
  for (size_t p = 0; p + 4 <= all.size();) {
    uint32_t n = all[p] | all[p + 1] << 8 | all[p + 2] << 16 | uint32_t(all[p + 3]) << 24;
    p += 4;
    if (p + n > all.size()) break;
    frags.emplace_back(all.begin() + long(p), all.begin() + long(p + n));
    p += n;
  }
  return frags;
}

bool send_all(int fd, const std::vector<uint8_t>& b) {
  size_t done = 0;
  while (done < b.size()) {
    ssize_t w = send(fd, b.data() + done, b.size() - done, MSG_NOSIGNAL);
    if (w <= 0) return false;
    done += size_t(w);
  }
  return true;
}

// One master at a time: frames in, fragments out.
void serve(int c, const char* path) {
  const auto frags = load(path);
  std::vector<uint8_t> rx;
  size_t next = frags.size();
  uint8_t buf[4096];
  for (;;) {
    ssize_t r = read(c, buf, sizeof buf);
    if (r <= 0) return;
    rx.insert(rx.end(), buf, buf + r);
    for (;;) {
      if (rx.size() < 10) break;
      size_t n = rx[2] - 5u;
      size_t size = 10 + n + 2 * ((n + 15) / 16);
      if (rx.size() < size) break;
      // User data: transport header at 10, application control at 11, function code at 12.
      const int fc = n >= 3 ? rx[12] : -1;
      rx.erase(rx.begin(), rx.begin() + long(size));
      if (fc == 0 && next < frags.size()) {
        if (!send_all(c, frags[next++])) return;
      } else if (fc > 0 && !frags.empty()) {
        next = 1;
        if (!send_all(c, frags[0])) return;
      }
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: bench_dnp3_canned_server ADDR PORT FILE\n");
    return 2;
  }
  const int l = bench_listen(argv[1], argv[2]), one = 1;
  if (l < 0) return 1;
  for (;;) {
    int c = accept(l, nullptr, nullptr);
    if (c < 0) continue;
    setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    serve(c, argv[3]);
    close(c);
  }
}
