// SPDX-License-Identifier: Apache-2.0
#include "platform/board_lines.h"

#include <vector>

#include "base/paths.h"
#include "platform/devicetree.h"
#include "platform/gpio_line.h"
#include "platform/live_tree.h"

namespace {

// Flags cell: bit 0 is GPIO_ACTIVE_LOW of the kernel's dt-bindings.
constexpr uint32_t kGpioActiveLow = 1;
// Controllers of three cells (bank, pin, flags) number 32 lines a bank.
constexpr uint32_t kLinesPerBank = 32;
constexpr uint32_t kDefaultGpioCells = 2;

// True as soon as the board file names the line, even when no such GPIO line is found. The caller
// then gets an empty chip_path with origin telling where the name came from, and the device tree
// is not tried in its place.
bool board_file_line(BoardLine line, GpioLineRef *out) {
  BoardFile board;
  if (!board_file_current(&board)) return false;
  const BoardLineName &name = board.lines[static_cast<size_t>(line)];
  if (!name.present) return false;
  out->active_low = name.active_low;
  out->origin = "line \"" + name.line + "\" of GPIO chip \"" + name.chip + "\" in " + board.path;
  if (gpio_find_line(root_path("/dev"), name.chip, name.line, &out->chip_path, &out->offset) != 0)
    out->chip_path.clear();
  return true;
}

}  // namespace

// Decodes the first entry of the property: a phandle naming the controller, then as many cells as
// that controller asks for. On false, out may already hold the controller.
bool tree_line_find(const std::string &node, BoardLine line, GpioLineRef *out) {
  std::string property = std::string(board_line_key(line)) + "-gpios";
  std::vector<uint8_t> cells;
  uint32_t phandle = 0;
  // A missing property just means the tree does not name this line, so nothing is reported, unlike
  // the two cases below.
  if (!live_tree_property(node, property.c_str(), &cells) || !live_tree_cell(cells, 0, &phandle)) return false;
  const char *instead = "the line is not taken from the device tree";
  if (!live_tree_find_phandle(phandle, &out->controller)) {
    live_tree_say_unusable(node, property.c_str(), "names phandle " + std::to_string(phandle) + ", which no node has",
                           instead);
    return false;
  }
  std::vector<uint8_t> marker;
  // Only the property's presence counts; its contents are not looked at.
  if (!live_tree_property(out->controller, "gpio-controller", &marker)) {
    live_tree_say_unusable(node, property.c_str(),
                           "names " + live_tree_node_name(out->controller) + ", which is no GPIO controller", instead);
    return false;
  }

  std::vector<uint8_t> count_cell;
  uint32_t count = kDefaultGpioCells;
  if (live_tree_property(out->controller, "#gpio-cells", &count_cell)) live_tree_cell(count_cell, 0, &count);
  uint32_t flags = 0, first = 0, second = 0;
  if (count == 2) {
    if (!live_tree_cell(cells, 1, &first) || !live_tree_cell(cells, 2, &flags)) return false;
    out->offset = first;
  } else if (count == 3) {
    if (!live_tree_cell(cells, 1, &first) || !live_tree_cell(cells, 2, &second) || !live_tree_cell(cells, 3, &flags))
      return false;
    // Bank 2, pin 5 gives offset 2 * 32 + 5 = 69, a single number as in the two-cell form.
    out->offset = first * kLinesPerBank + second;
  } else {
    return false;
  }
  // Only bit 0 is tested: flags 1 or 3 give active low, 0 or 2 active high.
  out->active_low = (flags & kGpioActiveLow) != 0;
  out->origin = property + " of the device tree's " + live_tree_node_name(node);
  if (!live_tree_gpio_chip(out->controller, &out->chip_path)) out->chip_path.clear();
  return true;
}

// The board file is asked first, so a line it names overrides the device tree's. The tree is
// searched for each line the file leaves out, so one board can take its lines from both.
bool board_line_find(BoardLine line, GpioLineRef *out) {
  if (board_file_line(line, out)) return true;
  std::string node;
  return bt_tree_node(&node) && tree_line_find(node, line, out);
}
