// SPDX-License-Identifier: Apache-2.0
// Arbitrary words after "hci" on an open line: every run ends, and whatever
// the words say, the controller only ever receives whole command packets.
#include <string>

#include "fuzz_world.h"

namespace {

// The Broadcom model answers a vendor query 0xFC00 it does not know with
// nothing, and an unanswered command keeps the host waiting by design; here
// every one gets a Command Complete, as any other unknown command does.
void answer_every_vendor_query(Sim &sim) {
  SimRule rule;
  rule.opcode = 0xFC00;
  rule.action = SimAction::Reply;
  rule.reply = {kSimStatusUnknownCommand};
  rule.times = 0;
  sim.add_rule(rule);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzzworld::World &w = fuzzworld::set_up();
  fuzzworld::open_sim();
  fuzzworld::begin_run();
  answer_every_vendor_query(*w.sim);
  std::string line = fuzzworld::command_line("hci", data, size, {w.hcd_file});
  run_command_line(line.c_str(), nullptr);
  if (!transport.is_open) abort();  // hci never closes the device
  if (!fuzzworld::only_command_packets()) abort();
  w.sim->clear_record();
  fuzzworld::end_run();
  return 0;
}
