// SPDX-License-Identifier: Apache-2.0
#include "hci/autobaud.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "base/deadline.h"
#include "base/log.h"
#include "base/sleep.h"
#include "hci/hci.h"
#include "platform/control_lines.h"
#include "platform/mgmt.h"
#include "transport/transport.h"
#include "transport/wait_limit.h"

// Steps a controller through up to eight synchronisation attempts on the open transport and stops
// at the first that succeeds. An attempt resets the chip, sends the byte pattern until input shows
// up, reads that input until the line is quiet, then sends an HCI Reset and looks at the answer. A
// phase that fails ends its attempt, and the next one starts again from the hardware reset. The
// fixed waits go through this replaceable hook, while reads are bounded by deadlines instead.
AutobaudSleep autobaud_sleep = autobaud_sleep_real;

namespace {

// The synchronisation pattern, sent one byte at a time in this order.
constexpr uint8_t kPattern[] = {0xAA, 0x55, 0xA5, 0x5A, 0xA0, 0x50, 0xAF, 0x5F,
                                0xFA, 0xF5, 0x8A, 0x85, 0x11, 0x66, 0x77, 0x99};
// Opcode 0x0C03 with its low byte first, then a parameter length of zero. The packet type byte is
// absent because the transport adds it.
constexpr uint8_t kHciReset[] = {0x03, 0x0C, 0x00};

constexpr int kAttempts = 8;
// With the default delay a silent controller costs 11 passes * 16 bytes * 2 ms = 352 ms of pattern
// waits per attempt, on top of the reset waits.
constexpr int kPassesPerAttempt = 11;
constexpr uint64_t kDefaultByteDelayUs = 1000;
// What a negative argument stands for.
constexpr uint64_t kNegativeByteDelayUs = 3000;

constexpr uint64_t kResetHoldUs = 250000;
constexpr uint64_t kBeforeFlushUs = 250000;
constexpr uint64_t kAfterByteUs = 1000;
constexpr uint64_t kDrainPauseUs = 60000;
constexpr uint64_t kQuietUs = 300000;
constexpr uint64_t kAnswerPauseUs = 20000;

enum class AttemptResult { Synced, Failed };

// Takes microseconds from the first argument: "500" gives 500, "-1" gives 3000, and text without
// leading digits gives 0, which is no added delay.
uint64_t byte_delay(int argc, char **argv) {
  if (argc < 2) return kDefaultByteDelayUs;
  long value = strtol(argv[1], nullptr, 10);
  return value < 0 ? kNegativeByteDelayUs : static_cast<uint64_t>(value);
}

int poll_input() { return transport.ops.poll_readable(transport.handle); }

void reset_controller() {
  puts("tarnwick_command_autobaud : reset ON");
  bt_reset_assert();
  autobaud_sleep(AutobaudWait::AfterResetAssert, kResetHoldUs);
  puts("tarnwick_command_autobaud : reset OFF");
  bt_reset_release();
  puts("tarnwick_command_autobaud : flush");
  // A transport without a flush operation skips the settling wait as well, since that wait only
  // serves the flush.
  if (transport.ops.flush) {
    autobaud_sleep(AutobaudWait::BeforeFlush, kBeforeFlushUs);
    transport.ops.flush(transport.handle);
  }
}

// One pass of the pattern; ends early once the controller starts talking.
void pattern_pass(uint64_t delay) {
  for (uint8_t byte : kPattern) {
    autobaud_sleep(AutobaudWait::BeforePatternByte, delay);
    transport.ops.write_bytewise(transport.handle, &byte, 1);
    autobaud_sleep(AutobaudWait::AfterPatternByte, kAfterByteUs);
    // The input is only detected here, not read, so it is still pending for the next poll in
    // pattern_phase and for drain_phase.
    if (poll_input()) return;
  }
}

// True when input arrived within the passes; input during the last pass is
// not looked at.
bool pattern_phase(uint64_t delay) {
  for (int pass = 0; pass < kPassesPerAttempt; pass++) {
    if (poll_input()) return true;
    pattern_pass(delay);
  }
  return false;
}

// read_event held to the drain's bound.
int bounded_read(uint8_t *event) {
  // The deadline is taken anew on each call, so it limits one read and not the whole drain.
  size_t length = 0;
  int result = transport.ops.read_event(transport.handle, event, kEventBufferSize, &length,
                                        deadline_after_ms(autobaud_drain_bound_ms));
  // Logging may change errno, so the read's value is kept first and put back before returning.
  int saved = errno;
  if (result != 0 && saved == ETIMEDOUT)
    tlog_error("autobaud: no whole event in %llu ms of draining; next attempt",
               static_cast<unsigned long long>(autobaud_drain_bound_ms));
  errno = saved;
  return result;
}

// Reads what the controller sends until it is quiet. False when a read failed.
bool drain_phase() {
  uint8_t event[kEventBufferSize];
  while (poll_input()) {
    memset(event, 0, sizeof event);
    if (bounded_read(event) != 0) return false;
    puts("tarnwick_command_autobaud : sleep again");
    // The pause comes before the next poll, so the line counts as quiet only if nothing is waiting
    // 60 ms after an event was read.
    autobaud_sleep(AutobaudWait::BetweenDrainReads, kDrainPauseUs);
  }
  return true;
}

// The HCI Reset that proves the link: a Command Complete of any opcode.
AttemptResult reset_proof() {
  autobaud_sleep(AutobaudWait::QuietBeforeReset, kQuietUs);
  puts("tarnwick_command_autobaud : HCI reset !");
  transport.ops.send_command(transport.handle, kHciReset, sizeof kHciReset);
  uint8_t event[kEventBufferSize];
  do {
    autobaud_sleep(AutobaudWait::BeforeResetAnswer, kAnswerPauseUs);
    // Zeroing lets event[0] stand for the outcome: a read that stores nothing leaves 0, which ends
    // the loop and fails the attempt. A Command Status only means another read.
    memset(event, 0, sizeof event);
    size_t length = 0;
    transport.ops.read_event(transport.handle, event, sizeof event, &length, wait_limit_deadline_ms());
  } while (event[0] == kEventCommandStatus);
  if (event[0] == kEventCommandComplete) {
    puts("autobaud complete!");
    return AttemptResult::Synced;
  }
  printf("We got packet 0x%02x\n", event[0]);
  return AttemptResult::Failed;
}

AttemptResult attempt(uint64_t delay) {
  reset_controller();
  if (!pattern_phase(delay)) return AttemptResult::Failed;
  if (!drain_phase()) return AttemptResult::Failed;
  return reset_proof();
}

}  // namespace

void autobaud_sleep_real(AutobaudWait, uint64_t microseconds) { sleep_us(microseconds); }

uint64_t autobaud_drain_bound_ms = kAutobaudDrainBoundMs;

void autobaud_hooks_reset() {
  autobaud_sleep = autobaud_sleep_real;
  autobaud_drain_bound_ms = kAutobaudDrainBoundMs;
}

// Returns 0 once synchronised, and also when the management driver is present, where nothing is
// sent. A closed device gives 3, and eight failed attempts give 6.
int tarnwick_command_autobaud(int argc, char **argv, char **) {
  if (kolvabt_mgmt_present()) {
    fputs("autobaud not supported for KolvaBT!\n", stderr);
    fflush(stderr);
    return 0;
  }
  puts("tarnwick_command_autobaud");
  uint64_t delay = byte_delay(argc, argv);
  if (!transport.is_open) {
    fputs("Device not currently opened.\n", stderr);
    return 3;
  }
  for (int i = 0; i < kAttempts; i++)
    if (attempt(delay) == AttemptResult::Synced) return 0;
  fputs("Tarnwick: ERROR -- unable to autobaud chip.\n", stderr);
  return 6;
}
