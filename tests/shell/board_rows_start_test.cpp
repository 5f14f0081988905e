// SPDX-License-Identifier: Apache-2.0
// The board files' rows are read when the catalogue is first looked at: a
// start that never looks reads none and logs nothing of them, and their
// errors go to the log alone, never among the line's reasons on a terminal.
#include <gtest/gtest.h>

#include <string>

#include "base/log.h"
#include "support/driver_server.h"
#include "support/in_process.h"

namespace {

size_t count(const std::string &text, const std::string &part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) n++;
  return n;
}

// A board "b" whose boot script says so, a malformed board file beside it, and
// a registry that names the device "b" (its product hash is SHA-1 of "b").
void write_board(const testsupport::ScopedRoot &root) {
  root.dir().write("etc/tarnwick/boards/10-b.json",
                   R"({"board": "b", "chip": "BCM", "firmware": "b.hcd", "boot": ["echo booted"]})");
  root.dir().write("etc/tarnwick/boards/20-broken.json", R"({"board": "c"})");
  root.write_registry("00-info.json",
                      R"({"device-info": {"product-hash": "e9d71f5ee7c92d6dc9e92ffdad17b8bd49418f98"}})");
}

}  // namespace

TEST(BoardRowsAtStart, ReadOnlyWhenTheCatalogueIsLookedAt) {
  struct Case {
    std::vector<std::string> args;
    size_t rows_logged;  // the board's line and the malformed file's, each once or not at all
    const char *out;
  };
  const Case kCases[] = {
      {{"--version"}, 0, nullptr},
      {{"-h"}, 0, nullptr},
      {{"-c", "echo x"}, 0, ""},
      {{"-F", "boot"}, 1, ""},
      {{"-c", "echo x\nbcm -v"}, 1, nullptr},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.args.back());
    testsupport::ScopedRoot root;
    write_board(root);
    auto run = testsupport::run_tarnwick_in_process(c.args, {.env = {{"TARNWICK_ROOT", root.path()}}});
    EXPECT_EQ(count(run.log, "info Tarnwick: Board b from " + root.path() + "/etc/tarnwick/boards/10-b.json"),
              c.rows_logged)
        << run.log;
    EXPECT_EQ(count(run.log, "error Tarnwick: Board file " + root.path() +
                                 "/etc/tarnwick/boards/20-broken.json ignored: \"chip\" is missing\n"),
              c.rows_logged)
        << run.log;
    if (c.out) {
      EXPECT_EQ(run.result.out, c.out);
    }
  }
  // The board's own boot script ran: the row was there when the sequence looked.
  testsupport::ScopedRoot root;
  write_board(root);
  auto boot = testsupport::run_tarnwick_in_process({"-F", "boot"}, {.env = {{"TARNWICK_ROOT", root.path()}}});
  EXPECT_NE(boot.result.err.find("booted"), std::string::npos) << boot.result.err;
}

// Errors logged while held ones are paused stay out of what the terminal is shown.
TEST(BoardRowsAtStart, PausedErrorsAreNotHeld) {
  log_hold_errors(true);
  log_hold_pause(true);
  tlog_error("read on the program's own account");
  log_hold_pause(false);
  tlog_error("the line's own reason");
  testing::internal::CaptureStderr();
  log_show_held_errors();
  std::string shown = testing::internal::GetCapturedStderr();
  log_hold_errors(false);
  EXPECT_EQ(shown, "the line's own reason\n");
}
