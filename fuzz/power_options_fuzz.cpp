// SPDX-License-Identifier: Apache-2.0
// Arbitrary words after "power": "off" holds the power-off node, "on" lets it go.
#include "line_options_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  return fuzzworld::run_line_command("power", data, size, &ControlLines::poweroff_fd, false);
}
