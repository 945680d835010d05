#include "platform/trace.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <thread>

// The text with the stamp ("2027-01-02T22:53:53.363Z ") taken off the start of every line;
// a line without one is kept whole, so a missing stamp shows in the comparison.
static std::string unstamped(const std::string& text) {
  static const std::string shape = "dddd-dd-ddTdd:dd:dd.dddZ ";
  std::string out;
  for (size_t pos = 0; pos < text.size();) {
    size_t nl = text.find('\n', pos);
    const size_t end = nl == std::string::npos ? text.size() : nl + 1;
    std::string line = text.substr(pos, end - pos);
    bool stamped = line.size() >= shape.size();
    for (size_t k = 0; stamped && k < shape.size(); ++k)
      stamped = shape[k] == 'd' ? line[k] >= '0' && line[k] <= '9' : line[k] == shape[k];
    out += stamped ? line.substr(shape.size()) : line;
    pos = end;
  }
  return out;
}

TEST(Trace, StampIsUtcIsoToTheMillisecond) {
  struct Case {
    time_t sec;
    long nsec;
    const char* want;
  } cases[] = {
      {0, 0, "1970-01-01T00:00:00.000Z"},
      {1798929001, 123999999, "2027-01-02T22:30:01.123Z"},
      {951782400, 999000000, "2000-02-29T00:00:00.999Z"},
  };
  for (const Case& c : cases) {
    char out[TRACE_STAMP_LEN + 1];
    EXPECT_EQ(trace_stamp(out, sizeof out, {c.sec, c.nsec}), TRACE_STAMP_LEN) << c.want;
    EXPECT_STREQ(out, c.want);
  }
  char short_out[TRACE_STAMP_LEN];
  EXPECT_EQ(trace_stamp(short_out, sizeof short_out, {0, 0}), 0);
}

TEST(Trace, LevelDefaultsToMessagesWithoutFrames) {
  EXPECT_EQ(trace_level_of(nullptr), TRACE_MSG);
  EXPECT_EQ(trace_level_of(""), TRACE_MSG);
  EXPECT_EQ(trace_level_of("0"), 0);
  EXPECT_EQ(trace_level_of("2"), TRACE_FRAME);
  if (!std::getenv("RTU_TRACE")) {
    EXPECT_TRUE(trace_on(TRACE_MSG));
    EXPECT_FALSE(trace_on(TRACE_FRAME));
  }
}

// Every line gets one stamp, however the text is split over writes; carriage returns go, and
// perror's error text stays on the line of a message that ends in "\r\n".
TEST(Trace, StampedStreamStampsEachLineOnce) {
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  FILE* f = trace_stamped(p[1]);
  ASSERT_NE(f, nullptr);
  std::fputs("Open eth0\r\n", f);
  std::fputs("01 03 ", f);
  std::fprintf(f, "%s\n\r", "00 0a");
  std::fputs("Ioctl SIOCADDRT error!\r\n", f);
  std::fflush(f);
  std::fputs(": File exists\n", f);
  std::fputs("next", f);
  std::fflush(f);
  std::fclose(f);
  close(p[1]);
  char buf[512];
  ssize_t n = read(p[0], buf, sizeof buf);
  close(p[0]);
  ASSERT_GT(n, 0);
  std::string got(buf, n);
  EXPECT_EQ(unstamped(got), "Open eth0\n01 03 00 0a\nIoctl SIOCADDRT error!: File exists\nnext") << got;
}

// Threads writing whole lines at once get one stamp per line, none inside a line.
TEST(Trace, StampedStreamKeepsLinesOfThreadsWhole) {
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  FILE* f = trace_stamped(p[1]);
  ASSERT_NE(f, nullptr);
  std::string got;
  std::thread reader([&] {
    char buf[4096];
    for (ssize_t n; (n = read(p[0], buf, sizeof buf)) > 0;) got.append(buf, n);
  });
  auto writer = [f](char c) {
    for (int i = 0; i < 200; ++i) std::fprintf(f, "%c%c%c%c %d\n", c, c, c, c, i);
  };
  std::thread a(writer, 'a'), b(writer, 'b');
  a.join();
  b.join();
  std::fclose(f);
  close(p[1]);
  reader.join();
  close(p[0]);
  int lines = 0;
  for (size_t pos = 0, nl; (nl = got.find('\n', pos)) != std::string::npos; pos = nl + 1, ++lines) {
    const std::string l = got.substr(pos, nl - pos);
    const std::string rest = unstamped(l);
    EXPECT_NE(rest, l) << "no stamp: " << l;
    EXPECT_TRUE((rest.rfind("aaaa ", 0) == 0 || rest.rfind("bbbb ", 0) == 0) && rest.size() > 5 &&
                rest.find_first_not_of("0123456789", 5) == std::string::npos)
        << l;
  }
  EXPECT_EQ(lines, 400);
}
