// SPDX-License-Identifier: Apache-2.0
// Arbitrary words after "reset": "on" holds the power-off node, "off" lets it go.
#include "line_options_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  return fuzzworld::run_line_command("reset", data, size, &ControlLines::poweroff_fd, true);
}
