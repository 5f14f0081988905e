// SPDX-License-Identifier: Apache-2.0
// Arbitrary words after "device": the only line that can end up open is the
// simulator's terminal, a failed command leaves nothing open, nothing is sent
// and no descriptor is left behind.
#include <cstring>
#include <string>

#include "fuzz_world.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzzworld::World &w = fuzzworld::set_up();
  fuzzworld::close_device();
  int descriptors = fuzzworld::open_descriptors();
  w.sim->clear_record();
  std::string line = fuzzworld::command_line("device", data, size, {w.sim->path(), "/nonexistent/tty", w.hcd_file});
  int status = run_command_line(line.c_str(), nullptr);
  if (transport.is_open) {
    if (status != 0) abort();
    if (!uart_is_current() || std::string(transport.name) != "UART - " + w.sim->path()) abort();
  }
  fuzzworld::close_device();
  if (fuzzworld::open_descriptors() != descriptors) abort();
  if (!w.sim->packets().empty()) abort();
  return 0;
}
