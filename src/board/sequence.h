// SPDX-License-Identifier: Apache-2.0
// Built-in default sequences: -F boot|init|deepsleep and "RunBuiltinScript".
#pragma once

enum class SequenceKind : int { Boot = 1, Init = 2, DeepSleep = 3 };

// Statuses of run_default_sequence besides a script's own.
inline constexpr int kSequenceNoPlatform = 10;  // no product hash, or no row with a known vendor
inline constexpr int kSequenceNoVendor = 13;    // no row and the WLAN vendor never appeared
inline constexpr int kSequenceBadKind = 14;
inline constexpr int kSequenceNoScript = 5;

// "boot", "init", "deepsleep" (exact, case-sensitive) to a kind.
bool sequence_kind_from_name(const char *name, SequenceKind *kind);
// The name used in alternate script file names; "deepsleep" for any other value.
const char *sequence_name(SequenceKind kind);

// Finds the platform's script of a kind and runs it; the status says how it went.
int run_default_sequence(SequenceKind kind);
