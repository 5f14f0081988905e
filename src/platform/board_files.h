// SPDX-License-Identifier: Apache-2.0
// Board files, <root>/etc/tarnwick/boards/*.json: a board the built-in
// catalogue does not know, described by hand or shipped (data/boards/). Each
// names the board by its key (the device tree's first root compatible; the
// product hash is its SHA-1), the controller's chip as identification names
// it, the firmware file, the default scripts, and optionally its control
// lines by GPIO chip label and line name.
#pragma once

#include <array>
#include <string>
#include <vector>

// A script of a board file: its own lines, or the name of a built-in one
// (a boot variant letter "A" to "D", or "builtin" for init and deep sleep).
struct BoardScript {
  bool present = false;
  std::string builtin;
  std::vector<std::string> lines;
};

// A control line named by chip label and line name.
struct BoardLineName {
  bool present = false;
  std::string chip;
  std::string line;
  bool active_low = false;
};

// The control lines in the kernel binding's names and meanings.
enum class BoardLine { Shutdown = 0, Reset = 1, DeviceWakeup = 2 };
inline constexpr size_t kBoardLineCount = 3;
// "shutdown", "reset", "device-wakeup".
const char *board_line_key(BoardLine line);

struct BoardFile {
  std::string path;
  std::string board;         // the key
  std::string product_hash;  // 40 lowercase hex digits, SHA-1 of board
  std::string chip;
  std::string vendor = "ALL";
  std::string firmware;      // file name in the firmware folder
  BoardScript boot, init, deepsleep;
  std::array<BoardLineName, kBoardLineCount> lines;
};

// Every well-formed board file: those of /etc/tarnwick/boards, then the
// shipped ones (share/tarnwick/boards of the installed program), each folder in name order. A malformed one is left out,
// and logged at error level when report is set. Read once for a whole read
// scope (platform/read_scope.h) while one is held.
std::vector<BoardFile> board_files_load(bool report);
// The directory they are read from (under TARNWICK_ROOT).
std::string board_files_directory();

// 40 lowercase hex digits of bytes.
std::string hex_text(const uint8_t *bytes, size_t count);

// The board file of this device: the first whose product hash is the
// device information's. False when none is.
bool board_file_current(BoardFile *out);
