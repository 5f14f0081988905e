// SPDX-License-Identifier: Apache-2.0
// Arbitrary bytes as a board file and as the device tree's bluetooth properties: a board file is
// taken whole or left out, a tree line is found only where its cells are all there, and a speed is
// none or a real one.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "base/sha1.h"
#include "platform/board_files.h"
#include "platform/board_lines.h"
#include "platform/devicetree.h"

namespace {

std::string fuzz_root;

void remove_root() {
  std::error_code ignored;
  std::filesystem::remove_all(fuzz_root, ignored);
}

const std::string kNode = "/sys/firmware/devicetree/base/serial@0/bluetooth";
const std::string kController = "/sys/firmware/devicetree/base/gpio@1";

void write(const std::string &relative, const void *data, size_t size) {
  if (FILE *f = fopen((fuzz_root + relative).c_str(), "wb")) {
    fwrite(data, 1, size, f);
    fclose(f);
  }
}

// A private root with a tree of one bluetooth node and one GPIO controller (phandle 1).
void make_root() {
  char tmpl[] = "/tmp/tarnwick-board-fuzz-XXXXXX";
  if (!mkdtemp(tmpl)) abort();
  fuzz_root = tmpl;
  atexit(remove_root);
  setenv("TARNWICK_ROOT", fuzz_root.c_str(), 1);
  unsetenv("BT_BAUDRATE");
  std::filesystem::create_directories(fuzz_root + "/etc/tarnwick/boards");
  std::filesystem::create_directories(fuzz_root + kNode);
  std::filesystem::create_directories(fuzz_root + kController);
  write(kController + "/phandle", "\0\0\0\1", 4);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static const bool ready = (make_root(), true);
  (void)ready;
  write("/etc/tarnwick/boards/board.json", data, size);
  std::vector<BoardFile> boards = board_files_load(false);
  if (boards.size() > 1) abort();
  for (const BoardFile &board : boards) {
    auto digest = sha1(board.board);
    if (board.board.empty() || board.chip.empty() || board.firmware.empty()) abort();
    if (board.product_hash != hex_text(digest.data(), digest.size())) abort();
  }

  // The same bytes as the node's properties, and the last as the controller's cell count.
  uint8_t cells_count[4] = {0, 0, 0, static_cast<uint8_t>(size ? data[size - 1] % 5 : 2)};
  write(kController + "/#gpio-cells", cells_count, sizeof cells_count);
  write(kNode + "/shutdown-gpios", data, size);
  write(kNode + "/max-speed", data, size);
  write(kNode + "/local-bd-address", data, size);
  GpioLineRef line_ref;
  if (tree_line_find(fuzz_root + kNode, BoardLine::Shutdown, &line_ref)) {
    uint32_t cells = cells_count[3];
    if ((cells != 2 && cells != 3) || size < 4 * (1 + cells)) abort();
  }
  uint32_t speed = bt_transport_speed();
  if (speed != 0 && (speed < 115200 || size < 4)) abort();
  uint8_t address[6];
  if (bt_local_address(address) == kDeviceTreeFound && size < 6) abort();
  return 0;
}
