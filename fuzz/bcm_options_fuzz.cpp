// SPDX-License-Identifier: Apache-2.0
// Arbitrary words after "bcm" on an open line: every run ends, the controller
// only ever receives whole command packets, and a file named by the words is
// only ever one of the fuzzer's own.
#include <string>

#include "fuzz_world.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzzworld::World &w = fuzzworld::set_up();
  fuzzworld::open_sim();
  fuzzworld::begin_run();
  std::string line = fuzzworld::command_line("bcm", data, size, {w.hcd_file, "/nonexistent/file.hcd"});
  // -l sends the sleep packet 07 F0 01 07 00, which is no HCI packet at all; it is left out.
  for (char &c : line)
    if (c == 'l') c = 'L';
  char *output = nullptr;
  int status = run_command_line(line.c_str(), &output);
  // A result text belongs to a successful command.
  if (output && status != 0) abort();
  free(output);
  if (!fuzzworld::only_command_packets()) abort();
  w.sim->clear_record();
  fuzzworld::close_device();  // bcm -b and -B may have changed the host's speed
  fuzzworld::end_run();
  return 0;
}
