// SPDX-License-Identifier: Apache-2.0
// Splits arbitrary bytes as a command line; only echo runs, so any input is harmless.
// Run with -close_fd_mask=3 to keep the echoed words off the terminal.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "shell/interp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string line("echo ");
  for (size_t i = 0; i < size; i++) {
    char c = static_cast<char>(data[i]);
    line += c == '\0' ? ' ' : c;  // a NUL would end the line early
  }
  char *output = nullptr;
  run_command_line(line.c_str(), &output);
  free(output);
  return 0;
}
