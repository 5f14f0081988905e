// SPDX-License-Identifier: Apache-2.0
#include "transport/wait_limit.h"

#include <cstdio>
#include <cstdlib>

#include "base/deadline.h"
#include "base/terminal_writer.h"
#include "platform/driver_pipes.h"
#include "platform/registry.h"
#include "tarnwick_settings.h"
#include "transport/transport.h"
#include "transport/uart_line.h"

namespace {

constexpr const char kVariable[] = "TARNWICK_WAIT_MS";

// Set at start-up (and by each test's reset) only.
uint64_t limit_ms = 0;

// The cast gives %llu the exact type it needs, as uint64_t may be unsigned long.
unsigned long long limit_for_print() { return static_cast<unsigned long long>(wait_limit_ms()); }

}  // namespace

// Writes *ms only on success, so a refused text leaves the caller's value alone. "250" builds up
// as 2, 25, 250; a sign, a space or a unit letter is refused.
int wait_limit_parse(const char *text, uint64_t *ms) {
  uint64_t value = 0;
  for (const char *p = text; *p; p++) {
    if (*p < '0' || *p > '9') return -1;
    value = value * 10 + static_cast<uint64_t>(*p - '0');
    // Checked after each digit, so the value is within the maximum before the next multiplication
    // and cannot wrap 64 bits: 2147483648 is refused at its last digit.
    if (value > kWaitLimitMaxMs) return -1;
  }
  *ms = value;
  return 0;
}

uint64_t wait_limit_choose(const char *environment, const char *build_default) {
  uint64_t limit = 0;
  if (wait_limit_parse(build_default, &limit) != 0) limit = 0;  // checked when the build is configured
  // An environment value of "0" does not count as unset: it parses below and lifts a non-zero
  // build default.
  if (!environment || !*environment) return limit;
  uint64_t chosen = 0;
  if (wait_limit_parse(environment, &chosen) == 0) return chosen;
  fprintf(stderr, "%s=%s is not a number of milliseconds (0 to %llu); ignored.\n", kVariable, environment,
          static_cast<unsigned long long>(kWaitLimitMaxMs));
  return limit;
}

void wait_limit_load() {
  limit_ms = wait_limit_choose(getenv(kVariable), settings::kWaitMsDefault);
  registry_driver_set_reply_limit_ms(limit_ms);  // the driver connections' replies, the open's included
}

uint64_t wait_limit_ms() { return limit_ms; }

uint64_t wait_limit_deadline_ms() { return deadline_after_ms(limit_ms); }

void wait_limit_say(const char *what) {
  if (transport_bound_to(TransportBinding::Driver)) {
    term_printf(stderr, "No %s within %llu ms from the driver: check that the %s driver is running.\n", what,
                limit_for_print(), kKolvaBTHciService);
    return;
  }
  // The speed shown is read back from the line itself; when the device is not open or its settings
  // cannot be read, the message leaves the speed out.
  UartLineSettings line{};
  if (transport.is_open && uart_line_read(transport.handle, &line) == 0)
    term_printf(stderr, "No %s within %llu ms at %u baud: check power, speed and RTS/CTS.\n", what,
                limit_for_print(), static_cast<unsigned>(line.output_speed));
  else
    term_printf(stderr, "No %s within %llu ms: check power, speed and RTS/CTS.\n", what, limit_for_print());
}
