// SPDX-License-Identifier: Apache-2.0
// Where a board's control lines are GPIO lines: named in its board file by
// chip label and line name, or in its device tree's bluetooth node
// (shutdown-gpios, reset-gpios, device-wakeup-gpios).
#pragma once

#include <cstdint>
#include <string>

#include "platform/board_files.h"

struct GpioLineRef {
  std::string chip_path;   // <root>/dev/gpiochipN; empty when the chip is not found
  std::string controller;  // the tree's GPIO controller node, empty for a board-file line
  uint32_t offset = 0;
  bool active_low = false;
  std::string origin;      // where it was found, for the log
};

// The line of a board-file entry first, then the tree's. False when neither
// describes it.
bool board_line_find(BoardLine line, GpioLineRef *out);

// The line of the tree property "<key>-gpios" of node: the first specifier,
// resolved from its phandle to the controller node (two cells: offset and
// flags; three: bank, pin and flags, offset bank * 32 + pin), and from there
// to the chip whose of_node it is. False when the property is absent or
// malformed; a chip not found leaves chip_path empty.
bool tree_line_find(const std::string &node, BoardLine line, GpioLineRef *out);
