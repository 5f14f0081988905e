// SPDX-License-Identifier: Apache-2.0
// One row of the commands the HCI wait knows by name. The generic rows sit in
// hci.cpp; each vendor keeps its own in its vendor header.
#pragma once

#include <cstddef>
#include <cstdint>

// A command the program names in its messages and, for one whose return
// parameters it reads, the fewest parameters (N) of its Command Complete that
// hold every field read (0: none read).
struct HciCommandRow {
  uint16_t opcode;
  const char *name;
  size_t parameters;
};
