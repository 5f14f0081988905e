// SPDX-License-Identifier: Apache-2.0
// What the board files' rows log: their text as it may stand in a log line,
// and never the bytes of a file that does not parse.
#include <gtest/gtest.h>

#include <string>

#include "base/log.h"
#include "board/board_rows.h"
#include "support/driver_server.h"

namespace {

// Control bytes and bytes that are not UTF-8, in a file's name or its strings, show as '?' in each
// board-file line; a file that does not parse is named with where the reader stopped, not its text.
TEST(BoardRows, LogLinesShowFileTextPrintable) {
  testsupport::ScopedRoot root;
  const std::string dir = root.path() + "/etc/tarnwick/boards/";
  root.dir().write("etc/tarnwick/boards/10-\xff\x1b[2K.json",
                   R"({"board": "x\u001b[2Kforged", "chip": "BCM\r", "vendor": "ALL\n", "firmware": "a\u0007.hcd"})");
  root.dir().write("etc/tarnwick/boards/20-\xc3\x28.json",
                   R"({"board": "y", "chip": "BCM", "firmware": "b.hcd", "boot": "Z"})");
  root.dir().write("etc/tarnwick/boards/30-\r.json", R"({"board": "SECRET-board)");
  log_capture_begin();
  board_rows_register();
  std::string log = log_capture_end();
  EXPECT_NE(log.find("info Tarnwick: Board x?[2Kforged from " + dir + "10-??[2K.json: product hash "),
            std::string::npos)
      << log;
  EXPECT_NE(log.find(", chip BCM?, vendor ALL?, firmware a?.hcd\n"), std::string::npos) << log;
  EXPECT_NE(log.find("error Tarnwick: Board file " + dir + "20-?(.json ignored: a script names no built-in script"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("error Tarnwick: Board file " + dir +
                     "30-?.json ignored: parse error at offset 23: syntax error while parsing value - invalid string: "
                     "missing closing quote\n"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("SECRET"), std::string::npos) << log;
  for (char c : log) {
    if (c == '\n') continue;
    unsigned char byte = static_cast<unsigned char>(c);
    EXPECT_FALSE(byte < 0x20 || byte == 0x7f || byte >= 0x80) << log;
  }
}

}  // namespace
