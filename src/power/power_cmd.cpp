// SPDX-License-Identifier: Apache-2.0
// The power, reset and wake commands.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "base/log.h"
#include "base/strict_mode.h"
#include "platform/control_lines.h"
#include "platform/mgmt.h"
#include "power/power_cmd.h"

namespace {

// A pulse is held this much shorter than asked: opening and closing the node
// and the line settling take about that long.
constexpr int32_t kPulseAllowanceMs = 10;
constexpr uint64_t kMicrosecondsPerMs = 1000;

constexpr const char *kPowerUsage = "usage: power [on|off]";
constexpr const char *kResetUsage = "usage: reset [on|off|pulse ms]";
constexpr const char *kWakeUsage = "usage: wake [on|off|pulse ms]";

// The first words power, and reset and wake, take.
constexpr const char *kPowerWords[] = {"on", "off"};
constexpr const char *kLineWords[] = {"on", "off", "pulse"};

template <size_t N>
bool is_one_of(const char *word, const char *const (&words)[N]) {
  for (const char *known : words)
    if (strcmp(word, known) == 0) return true;
  return false;
}

template <size_t N>
CommandWords words_of(const char *const (&words)[N]) {
  CommandWords list;
  for (const char *word : words) list.push_back({word, false, false});
  return list;
}

// The length as typed, base 0, kept to 32 bits.
uint32_t parse_pulse_ms(const char *word) { return static_cast<uint32_t>(strtoul(word, nullptr, 0)); }

// Lengths of 2^31 and more compare as negative and get no wait.
void pulse_wait(uint32_t ms) {
  if (ms == 0) return;
  int32_t length = static_cast<int32_t>(ms);
  if (length > kPulseAllowanceMs)
    pulse_sleep(static_cast<uint64_t>(length - kPulseAllowanceMs) * kMicrosecondsPerMs);
  else
    pulse_sleep(0);
}

int pulse_logged_ms(uint32_t ms) {
  int32_t length = static_cast<int32_t>(ms);
  return length > kPulseAllowanceMs ? length : kPulseAllowanceMs;
}

// Usage goes to the log (for scripts and the service) and to the terminal.
void usage_line(LogLevel level, const char *text) {
  log_message(kLogTarnwick, level, "%s", text);
  fprintf(stderr, "%s\n", text);
}

// reset and wake take "on", "off" or "pulse" and at most one more word.
bool line_words_ok(int argc, char **argv) {
  if (argc < 2 || argc > 3) return false;
  return is_one_of(argv[1], kLineWords);
}

int line_usage(int argc, char **argv, const char *usage) {
  usage_line(LogLevel::Info, usage);
  return argc >= 2 && strcmp(argv[1], "-h") == 0 ? 0 : 1;
}

// A line or driver that is there but could not be driven: its failure is
// logged already; only TARNWICK_STRICT makes it the command's status.
constexpr int kLineFailedStatus = 1;
int line_failed() { return strict_statuses() ? kLineFailedStatus : 0; }

bool failed(LineResult result) { return result == LineResult::Failed; }

int reset_pulse(const char *word) {
  uint32_t ms = parse_pulse_ms(word);
  if (!bt_power_line_exists()) return 0;
  if (failed(bt_power_off())) return line_failed();
  pulse_wait(ms);
  if (failed(bt_power_on())) return line_failed();
  tlog_info("bluetooth reset was pulsed %d ms", pulse_logged_ms(ms));
  return 0;
}

// Where there is no wake line the pulse does nothing and says nothing.
int wake_pulse(const char *word) {
  uint32_t ms = parse_pulse_ms(word);
  if (failed(bt_wake_release())) return line_failed();
  LineResult held = bt_wake_assert_if_present();
  if (held == LineResult::Missing) return 0;
  if (failed(held)) return line_failed();
  pulse_wait(ms);
  if (failed(bt_wake_release())) return line_failed();
  tlog_info("bluetooth wake was pulsed %d ms", pulse_logged_ms(ms));
  return 0;
}

}  // namespace

const CommandWords &power_command_words() {
  static const CommandWords words = words_of(kPowerWords);
  return words;
}

const CommandWords &line_command_words() {
  static const CommandWords words = words_of(kLineWords);
  return words;
}

int cmd_power(int argc, char **argv, char **) {
  bool on = argc == 2 && strcmp(argv[1], "on") == 0;
  bool off = argc == 2 && strcmp(argv[1], "off") == 0;
  if (!on && !off) {
    usage_line(LogLevel::Error, kPowerUsage);
    return 1;
  }
  if (kolvabt_mgmt_present() || bt_power_line_exists()) {
    if (failed(on ? bt_power_on() : bt_power_off())) return line_failed();
  }
  tlog_info(on ? "bluetooth power is now ON" : "bluetooth power is now OFF");
  return 0;
}

int cmd_reset(int argc, char **argv, char **) {
  if (!line_words_ok(argc, argv)) return line_usage(argc, argv, kResetUsage);
  bool on = strcmp(argv[1], "on") == 0;
  if (on || strcmp(argv[1], "off") == 0) {
    if (bt_power_line_exists()) {
      if (failed(on ? bt_power_off() : bt_power_on())) return line_failed();
    }
    tlog_info(on ? "bluetooth reset is now ON" : "bluetooth reset is now OFF");
  } else if (argc == 3) {
    return reset_pulse(argv[2]);
  }
  return 0;
}

int cmd_wake(int argc, char **argv, char **) {
  if (!line_words_ok(argc, argv)) return line_usage(argc, argv, kWakeUsage);
  if (strcmp(argv[1], "on") == 0) {
    if (failed(bt_wake_assert())) return line_failed();
  } else if (strcmp(argv[1], "off") == 0) {
    if (failed(bt_wake_release())) return line_failed();
  } else if (argc == 3) {
    return wake_pulse(argv[2]);
  }
  return 0;
}
