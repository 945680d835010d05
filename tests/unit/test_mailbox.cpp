#include "platform/mailbox.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <thread>
#include <vector>

namespace {

struct Msg {
  int sender;
  int seq;
};

bool readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, 0) == 1 && (p.revents & POLLIN);
}

TEST(Mailbox, ManySendersOneReceiverEachInOrder) {
  constexpr int kSenders = 4, kEach = 2000;
  platform::Mailbox<Msg, 8> box;
  std::vector<std::thread> senders;
  for (int s = 0; s < kSenders; ++s)
    senders.emplace_back([&box, s] {
      for (int i = 0; i < kEach; ++i)
        while (!box.post({s, i})) std::this_thread::yield();  // full: the receiver catches up
    });
  int next[kSenders] = {};
  for (int got = 0; got < kSenders * kEach;) {
    ASSERT_TRUE(box.wait(-1));
    for (Msg m; box.take(m); ++got) {
      ASSERT_EQ(m.seq, next[m.sender]) << "sender " << m.sender;
      ++next[m.sender];
    }
  }
  for (std::thread& t : senders) t.join();
  for (int n : next) EXPECT_EQ(n, kEach);
  EXPECT_FALSE(readable(box.fd()));
}

TEST(Mailbox, FullRefusesAndDescriptorReadableExactlyWhileMessagesWait) {
  platform::Mailbox<int, 3> box;
  ASSERT_GE(box.fd(), 0);
  EXPECT_FALSE(readable(box.fd()));
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(box.post(i));
    EXPECT_TRUE(readable(box.fd()));
  }
  EXPECT_FALSE(box.post(9)) << "a full mailbox refuses";
  EXPECT_EQ(box.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(readable(box.fd())) << "still " << 3 - i << " waiting";
    int m = -1;
    ASSERT_TRUE(box.take(m));
    EXPECT_EQ(m, i) << "oldest first; the refused one never came in";
  }
  EXPECT_FALSE(readable(box.fd()));
  int m;
  EXPECT_FALSE(box.take(m));
  EXPECT_FALSE(box.wait(0));
  EXPECT_TRUE(box.post(4));
  EXPECT_TRUE(box.wait(0));
}

}  // namespace
