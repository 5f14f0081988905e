// SPDX-License-Identifier: Apache-2.0
// Arbitrary words after "wake": "on" holds the wake node, "off" and a pulse let it go.
#include "line_options_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  return fuzzworld::run_line_command("wake", data, size, &ControlLines::wake_fd, true);
}
