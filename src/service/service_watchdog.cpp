#include "service/service_watchdog.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <unistd.h>

#include "base/log.h"
#include "tarnwick_settings.h"

namespace {

timer_t watchdog_timer;
bool watchdog_created = false;

// Runs on the timer's own thread: it only logs and ends the process, without
// running exit handlers that the main thread may be using.
void watchdog_fired(union sigval) {
  tlog_error("Tarnwick timed out! Exiting...");
  _exit(1);
}

void set_timer(unsigned milliseconds) {
  itimerspec when = {};
  when.it_value.tv_sec = milliseconds / 1000;
  when.it_value.tv_nsec = static_cast<long>(milliseconds % 1000) * 1000000L;
  if (watchdog_created) timer_settime(watchdog_timer, 0, &when, nullptr);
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
  if (watchdog_created) return 0;
  sigevent event = {};
  event.sigev_notify = SIGEV_THREAD;
  event.sigev_notify_function = watchdog_fired;
  if (timer_create(CLOCK_MONOTONIC, &event, &watchdog_timer) != 0) return -1;
  watchdog_created = true;
  return 0;
}

void service_watchdog_arm() { set_timer(service_watchdog_limit_ms()); }

void service_watchdog_cancel() { set_timer(0); }
