// Clock reading and setting through the board, and the POSIX timers.
#include "common/timer.h"

#include <pthread.h>
#include <semaphore.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "map/krv.h"
#include "map/shared.h"
#include "platform/board.h"
#include "platform/trace.h"

void get_clock(TIMER* t) {
  time_t now = platform::clock_now();
  struct tm tm;
  std::memset(&tm, 0, sizeof tm);
  gmtime_r(&now, &tm);
  t->hour = static_cast<uint8_t>(tm.tm_hour);
  t->minute = static_cast<uint8_t>(tm.tm_min);
  t->second = static_cast<uint8_t>(tm.tm_sec);
  t->year = static_cast<uint8_t>(tm.tm_year - 100);
  t->month = static_cast<uint8_t>(tm.tm_mon + 1);
  t->day = static_cast<uint8_t>(tm.tm_mday);
  t->week = static_cast<uint8_t>(tm.tm_wday);
}

void rtc_set_time(const TIMER* t) {
  struct tm tm;
  std::memset(&tm, 0, sizeof tm);
  tm.tm_sec = t->second;
  tm.tm_min = t->minute;
  tm.tm_hour = t->hour;
  tm.tm_mday = t->day;
  tm.tm_mon = t->month - 1;
  tm.tm_year = t->year + 100;
  tm.tm_wday = t->week;
  // The clock is kept and read back in UTC, whatever time zone the process was given.
  time_t when = timegm(&tm);
  if (when < 0) return;
  struct timespec ts = {when, 0};
  if (platform::board().clock_set(&ts) != 0) return;
  if (platform::board().rtc_set(tm) != 0) std::fprintf(stderr, "Open /dev/rtc error.: %s\n", std::strerror(errno));
}

int set_clock(const TIMER* t) {
  rtc_set_time(t);
  return LNXsysSemGive(&SemID, SEM_RTC_SET);
}

// glibc 2.36 has the field but not its name.
#ifndef sigev_notify_thread_id
#define sigev_notify_thread_id _sigev_un._tid
#endif

namespace {

// Each timer signals a thread of its own, which runs the callback: glibc's SIGEV_THREAD
// starts its helper thread behind pthread_create's back, where ThreadSanitizer cannot
// follow (and crashes), and it would start a new thread for every expiry besides.
struct TimerThread {
  void (*func)(union sigval) = nullptr;
  int value = 0;
  timer_t timer{};
  pthread_t thread{};
  pid_t tid = 0;
  sem_t started;
  bool used = false;
  bool stop = false;
};

std::mutex timers_lock;
std::array<TimerThread, 4> timers;

int timer_signal() { return SIGRTMIN + 2; }

void* timer_thread(void* arg) {
  auto* t = static_cast<TimerThread*>(arg);
  st(t->tid, static_cast<pid_t>(syscall(SYS_gettid)));
  sem_post(&t->started);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, timer_signal());
  for (;;) {
    siginfo_t si;
    if (sigwaitinfo(&set, &si) < 0) continue;
    if (ld(t->stop)) return nullptr;
    union sigval v;
    v.sival_int = t->value;
    t->func(v);
  }
}

}  // namespace

int create_timer(void (*func)(union sigval v), int value, timer_t* out) {
  if (func == nullptr || out == nullptr) {
    trace(TRACE_MSG, "You must set parament 1(void (*func)(union sigval v).\n");
    return -1;
  }
  std::lock_guard<std::mutex> hold(timers_lock);
  TimerThread* t = nullptr;
  for (TimerThread& c : timers)
    if (!c.used) t = &c;
  if (t == nullptr) {
    std::fprintf(stderr, "Timer_create error.\r\n: too many timers\n");
    return -1;
  }
  t->func = func;
  t->value = value;
  t->stop = false;
  sem_init(&t->started, 0, 0);
  // The thread is born with the signal blocked: it only ever takes it in sigwaitinfo.
  sigset_t set, old;
  sigemptyset(&set);
  sigaddset(&set, timer_signal());
  pthread_sigmask(SIG_BLOCK, &set, &old);
  int e = pthread_create(&t->thread, nullptr, timer_thread, t);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (e != 0) {
    std::fprintf(stderr, "Timer_create error.\r\n: %s\n", std::strerror(e));
    sem_destroy(&t->started);
    return -1;
  }
  while (sem_wait(&t->started) != 0) {
  }
  struct sigevent ev;
  std::memset(&ev, 0, sizeof ev);
  ev.sigev_notify = SIGEV_THREAD_ID;
  ev.sigev_signo = timer_signal();
  ev.sigev_notify_thread_id = ld(t->tid);
  if (timer_create(CLOCK_REALTIME, &ev, &t->timer) != 0) {
    std::fprintf(stderr, "Timer_create error.\r\n: %s\n", std::strerror(errno));
    st(t->stop, true);
    pthread_kill(t->thread, timer_signal());
    pthread_join(t->thread, nullptr);
    sem_destroy(&t->started);
    return -1;
  }
  t->used = true;
  *out = t->timer;
  return 0;
}

int init_timer(timer_t t, int msec, int periodic) {
  struct itimerspec it;
  std::memset(&it, 0, sizeof it);
  it.it_value.tv_sec = msec / 1000;
  it.it_value.tv_nsec = static_cast<long>(msec % 1000) * 1000000;
  if (periodic) it.it_interval = it.it_value;
  if (timer_settime(t, 0, &it, nullptr) != 0) {
    std::fprintf(stderr, "Timer_settime error.\r\n");
    return 0;
  }
  return 1;
}

void close_timer(timer_t timer) {
  std::lock_guard<std::mutex> hold(timers_lock);
  for (TimerThread& t : timers) {
    if (!t.used || t.timer != timer) continue;
    timer_delete(timer);
    st(t.stop, true);
    pthread_kill(t.thread, timer_signal());
    pthread_join(t.thread, nullptr);
    sem_destroy(&t.started);
    t.used = false;
    return;
  }
}
