// SPDX-License-Identifier: Apache-2.0
// Reads a btsnoop trace back for the tests, every length checked.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sim/sim.h"

namespace testsupport {

struct SnoopRecord {
  uint32_t original_length;
  uint32_t flags;  // bit 0 received, bit 1 command or event
  uint64_t timestamp_us;
  std::vector<uint8_t> bytes;
  bool received() const { return flags & 1; }
};

struct SnoopFile {
  bool valid = false;  // header present and every record whole
  std::vector<uint8_t> header;
  std::vector<SnoopRecord> records;
};

SnoopFile read_snoop(const std::string &path);

// Microseconds from year 0 of a wall-clock time in microseconds since 1970.
uint64_t snoop_time(uint64_t unix_us);
uint64_t unix_now_us();

// Makes the simulator answer the next HCI Reset with its first keep reply bytes, then close the line.
void cut_reset_reply(Sim &sim, size_t keep);

// Runs a program and returns its standard output (empty when it is missing).
std::string program_output(const std::string &program, const std::vector<std::string> &args);

}  // namespace testsupport
