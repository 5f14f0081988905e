// SPDX-License-Identifier: Apache-2.0
#include "support/btsnoop_file.h"

#include <ctime>

#include "support/process.h"

namespace testsupport {

namespace {

// Parses a trace file into records, with helpers for trace time, a shortened reset reply and
// program output. The reader loads the whole file, then steps through it by big-endian length
// fields. It returns early at the first incomplete record, so valid stays false while the records
// before it are kept.
uint64_t be(const std::string &data, size_t at, size_t width) {
  uint64_t v = 0;
  for (size_t i = 0; i < width; i++) v = v << 8 | static_cast<uint8_t>(data[at + i]);
  return v;
}

}  // namespace

SnoopFile read_snoop(const std::string &path) {
  SnoopFile file;
  std::string data = read_file(path);
  if (data.size() < 16) return file;
  file.header.assign(data.begin(), data.begin() + 16);
  size_t at = 16;
  while (at < data.size()) {
    if (data.size() - at < 24) return file;
    SnoopRecord r;
    r.original_length = static_cast<uint32_t>(be(data, at, 4));
    uint32_t included = static_cast<uint32_t>(be(data, at + 4, 4));
    r.flags = static_cast<uint32_t>(be(data, at + 8, 4));
    // Header bytes 12 to 15 are skipped, and the data starts at byte 24.
    r.timestamp_us = be(data, at + 16, 8);
    at += 24;
    // Comparing with what is left, instead of adding to the offset, keeps a huge length from
    // passing by wraparound.
    if (data.size() - at < included) return file;
    r.bytes.assign(data.begin() + static_cast<long>(at), data.begin() + static_cast<long>(at + included));
    at += included;
    file.records.push_back(r);
  }
  file.valid = true;
  return file;
}

uint64_t snoop_time(uint64_t unix_us) { return unix_us + 0x00DCDDB30F2F8000ULL; }

uint64_t unix_now_us() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1000000u + static_cast<uint64_t>(now.tv_nsec) / 1000u;
}

void cut_reset_reply(Sim &sim, size_t keep) {
  SimRule rule;
  rule.opcode = 0x0C03;
  rule.action = SimAction::CutReply;
  rule.keep = keep;
  sim.add_rule(rule);
}

std::string program_output(const std::string &program, const std::vector<std::string> &args) {
  std::string path = find_program(program);
  if (path.empty()) return "";
  return run_program(path, args).out;
}

}  // namespace testsupport
