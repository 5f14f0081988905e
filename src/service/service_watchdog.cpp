// SPDX-License-Identifier: Apache-2.0
#include "service/service_watchdog.h"

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <pthread.h>
#include <unistd.h>

#include "base/log.h"
#include "tarnwick_settings.h"

namespace {

// Deadline of the running request on CLOCK_MONOTONIC, in nanoseconds; 0 while
// no request runs. Arming and cancelling are plain stores, so a request costs
// no system call; the watchdog's thread sleeps until the deadline it sees.
std::atomic<uint64_t> watchdog_deadline{0};
uint64_t watchdog_limit_ns = 0;
bool watchdog_started = false;

constexpr uint64_t kNsPerMs = 1000000;

uint64_t now_ns() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1000000000ULL + static_cast<uint64_t>(now.tv_nsec);
}

void sleep_until(uint64_t when_ns) {
  timespec when = {static_cast<time_t>(when_ns / 1000000000ULL), static_cast<long>(when_ns % 1000000000ULL)};
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &when, nullptr) == EINTR) {
  }
}

// A request armed at t has its deadline at t + limit, so a watchdog that finds
// no request sleeps one limit and cannot miss a deadline. The time is read
// before the deadline: a deadline seen as due belongs to a request that was
// already running then and is still running now.
[[noreturn]] void *watchdog_thread(void *) {
  for (;;) {
    uint64_t now = now_ns();
    uint64_t deadline = watchdog_deadline.load(std::memory_order_acquire);
    if (deadline == 0) {
      sleep_until(now + watchdog_limit_ns);
    } else if (now < deadline) {
      sleep_until(deadline);
    } else {
      // The main thread may be stuck inside the logger: this line takes no lock
      // and waits for nothing, and exit handlers are not run.
      log_message_now(kLogTarnwick, LogLevel::Error, "Tarnwick timed out! Exiting...");
      _exit(1);
    }
  }
}

}  // namespace

unsigned service_watchdog_limit_ms() {
  const char *text = getenv("TARNWICK_SERVICE_TIMEOUT_MS");
  if (text && *text) {
    char *end = nullptr;
    unsigned long value = strtoul(text, &end, 10);
    if (*end == '\0' && value > 0 && value <= settings::kServiceTimeoutSeconds * 1000UL)
      return static_cast<unsigned>(value);
  }
  return settings::kServiceTimeoutSeconds * 1000U;
}

int service_watchdog_create() {
  if (watchdog_started) return 0;
  watchdog_limit_ns = service_watchdog_limit_ms() * kNsPerMs;
  pthread_t thread;
  int error = pthread_create(&thread, nullptr, watchdog_thread, nullptr);
  if (error != 0) {
    errno = error;
    return -1;
  }
  pthread_detach(thread);
  watchdog_started = true;
  return 0;
}

void service_watchdog_arm() { watchdog_deadline.store(now_ns() + watchdog_limit_ns, std::memory_order_release); }

void service_watchdog_cancel() { watchdog_deadline.store(0, std::memory_order_release); }
