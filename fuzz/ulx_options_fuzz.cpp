// SPDX-License-Identifier: Apache-2.0
// Arbitrary words after "ulx" on an open line to a simulated Ulx controller:
// every run ends, no descriptor is lost, and whatever the words say the
// controller only ever receives whole command packets.
#include <cstdio>
#include <string>

#include "base/sleep.h"
#include "hci/hci.h"
#include "fuzz_world.h"

namespace {

void skip_sleep(uint64_t) {}

// The captures (-c, -s) wait for data the controller never sends and -r runs
// the board's whole boot sequence; both are left out so every run ends on its
// own instead of at the run bound.
std::string without_waiting_options(const std::string &line) {
  std::string out;
  size_t at = 0;
  while (at < line.size()) {
    size_t end = line.find_first_of(" \t", at);
    if (end == std::string::npos) end = line.size();
    std::string word = line.substr(at, end - at);
    if (word.size() > 1 && word[0] == '-') {
      std::string kept = "-";
      for (size_t i = 1; i < word.size(); i++)
        if (word[i] != 'c' && word[i] != 's' && word[i] != 'r') kept += word[i];
      word = kept.size() > 1 ? kept : "";
    }
    out += word;
    if (end < line.size()) out += line[end];
    at = end + 1;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzzworld::world().model = "ulx";
  fuzzworld::World &w = fuzzworld::set_up();
  sleep_hook_install(skip_sleep);
  fuzzworld::open_sim();
  int descriptors = fuzzworld::open_descriptors();
  fuzzworld::begin_run();
  std::string line = without_waiting_options(fuzzworld::command_line("ulx", data, size, {w.hcd_file}));
  run_command_line(line.c_str(), nullptr);
  // -p and -t do not wait for their answers, so the controller may still be
  // reading: an HCI Reset answered means everything before it was taken in.
  if (transport.is_open) {
    uint8_t event[kEventBufferSize];
    hci_command_complete(kOpReset, event, nullptr);
    transport.ops.flush(transport.handle);
  }
  if (!fuzzworld::only_command_packets()) {
    fprintf(stderr, "ulx_options_fuzz: the controller got more than command packets from \"%s\":", line.c_str());
    for (const SimPacket &p : w.sim->packets()) {
      fprintf(stderr, " [%d:", static_cast<int>(p.kind));
      for (uint8_t b : p.bytes) fprintf(stderr, " %02X", b);
      fputs("]", stderr);
    }
    fputs("\n", stderr);
    abort();
  }
  // A boot re-opens the device; whatever it left open is the one device.
  if (fuzzworld::open_descriptors() > descriptors) {
    fprintf(stderr, "ulx_options_fuzz: \"%s\" left a descriptor open\n", line.c_str());
    abort();
  }
  w.sim->clear_record();
  fuzzworld::end_run();
  return 0;
}
