// SPDX-License-Identifier: Apache-2.0
// autobaud: brings a controller that finds the host's line speed by itself
// into step with the open UART.
#pragma once

#include <cstdint>

// Every wait of autobaud that is not a wait on the controller, by reason.
enum class AutobaudWait {
  AfterResetAssert,   // the controller needs the reset line held this long
  BeforeFlush,        // lets the controller's start-up chatter arrive, to be discarded
  BeforePatternByte,  // the pre-byte delay of the command's argument
  AfterPatternByte,   // gives the controller time to answer the byte
  BetweenDrainReads,  // lets the controller's output run dry
  QuietBeforeReset,   // a quiet line before the HCI Reset proof
  BeforeResetAnswer,  // before each read of the reset's answer
};

// How autobaud waits; tests put a recorder here.
using AutobaudSleep = void (*)(AutobaudWait why, uint64_t microseconds);
extern AutobaudSleep autobaud_sleep;
void autobaud_sleep_real(AutobaudWait why, uint64_t microseconds);

// A drain read that has seen no whole event for this long ends the attempt
// (a controller at the wrong speed may send nothing but noise). The program
// keeps kAutobaudDrainBoundMs; tests shorten it.
inline constexpr uint64_t kAutobaudDrainBoundMs = 1000;
extern uint64_t autobaud_drain_bound_ms;

// Puts the real sleep and the drain bound back.
void autobaud_hooks_reset();

// The autobaud command. It runs over the transport but proves the speed with
// an HCI Reset, so it sits with the HCI layer.
int tarnwick_command_autobaud(int argc, char **argv, char **output);
