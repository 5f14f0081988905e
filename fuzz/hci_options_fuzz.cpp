// Arbitrary words after "hci" on an open line: every run ends, and whatever
// the words say, the controller only ever receives whole command packets.
#include <string>

#include "fuzz_world.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzzworld::World &w = fuzzworld::set_up();
  fuzzworld::open_sim();
  transport.ops.flush(transport.handle);  // answers a previous run left unread
  std::string line = fuzzworld::command_line("hci", data, size, {w.hcd_file});
  run_command_line(line.c_str(), nullptr);
  if (!transport.is_open) abort();  // hci never closes the device
  if (!fuzzworld::only_command_packets()) abort();
  w.sim->clear_record();
  return 0;
}
