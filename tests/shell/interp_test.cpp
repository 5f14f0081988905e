// SPDX-License-Identifier: Apache-2.0
// The line interpreter and script files, through the binary and in-process.
#include <gtest/gtest.h>

#include <cstdlib>
#include <dlfcn.h>
#include <string>

#include <editline/readline.h>

#include "shell/interp.h"
#include "shell/shell.h"
#include "support/process.h"

using testsupport::run_tarnwick;
using testsupport::TempDir;

namespace {

std::string words(int count, const std::string &prefix) {
  std::string line = "echo";
  for (int i = 1; i < count; i++) line += " " + prefix + std::to_string(i);
  return line;
}

std::string echoed(int count, const std::string &prefix) {
  std::string out;
  for (int i = 1; i < count; i++) out += " " + prefix + std::to_string(i);
  return out + "\n";
}

}  // namespace

// Blanks and tabs separate words, runs of them count once; nothing else does.
TEST(Interpreter, SplitsOnBlanksAndTabsOnly) {
  struct Case {
    const char *line;
    const char *err;
  };
  const Case cases[] = {
      {"echo\ta   b", " a b\n"},
      {"  \t echo a\t ", " a\n"},
      {"echo \"a b\"", " \"a b\"\n"},
      {"echo a\\ b", " a\\ b\n"},
      {"echo # a", " # a\n"},
      {"echo ? : x", " ? : x\n"},
      {"#x", ""},
      {"   # x", ""},
      {" \t \t ", ""},
      {"foo", "foo - unknown command.\n"},
      {"Echo a", "Echo - unknown command.\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.line);
    auto r = run_tarnwick({"-c", c.line});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, c.err);
  }
}

// 256 words are dispatched; a 257th word refuses the whole line.
TEST(Interpreter, WordLimitIs256) {
  auto r = run_tarnwick({"-c", words(256, "w")});
  EXPECT_EQ(r.err, echoed(256, "w"));
  r = run_tarnwick({"-c", words(257, "w") + "\necho next"});
  EXPECT_EQ(r.err, "Too many arguments.\n next\n");
}

// A failing handler is reported with its word and status; its usage text comes first.
TEST(Interpreter, ReportsHandlerStatus) {
  auto r = run_tarnwick({"-c", "msleep"});
  EXPECT_EQ(r.err, "usage: msleep <msec>\nmsleep returned 1\n");
  r = run_tarnwick({"-c", "false extra words"});
  EXPECT_EQ(r.err, "false returned 1\n");
}

// "?" lists the fifteen rows in table order, padded to 16 columns.
TEST(Interpreter, HelpListsTheTable) {
  auto r = run_tarnwick({"-c", "? ignored words"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "Tarnwick Help\n"
            "  ?                : Print out all commands and some help.\n"
            "  autobaud         : Run automatic baud rate on the selected device.\n"
            "  device           : Select the device to communicate over.\n"
            "  hci              : Send an HCI command to the Bluetooth device.\n"
            "  ulx              : ULX specific operations.\n"
            "  bcm              : Broadcom specific operations.\n"
            "  msleep           : Sleep the caller for the given number of milliseconds\n"
            "  spam             : Spam data to the UART\n"
            "  if               : if <test> ? a : b\n"
            "  true             : true\n"
            "  false            : false\n"
            "  echo             : echo\n"
            "  power            : Power on/off the Bluetooth device.\n"
            "  reset            : Reset on/off/pulse the Bluetooth device.\n"
            "  wake             : Wake on/off/pulse the Bluetooth device.\n"
            "Give any commands '-h' for more details.\n");
}

// Script lines keep their carriage returns; a last line without a line end runs whole.
TEST(ScriptFile, KeepsCarriageReturnsAndRunsLastLine) {
  TempDir dir;
  std::string path = dir.write("crlf.txt", "echo a\r\n\r\n# note\r\nquit\r\necho last");
  auto r = run_tarnwick({"-f", path});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "Running " + path + ".\n a\r\n\r - unknown command.\nquit\r - unknown command.\n last\n");
}

// Every line runs whatever the earlier ones returned; quit ends the file and the process.
TEST(ScriptFile, RunsEveryLineUntilQuit) {
  TempDir dir;
  std::string path = dir.write("s.txt", "false\nnosuch\n\necho after\nquit\necho never\n");
  auto r = run_tarnwick({"-f", path});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "Running " + path + ".\nfalse returned 1\nnosuch - unknown command.\n after\n");
}

// A line longer than 1023 characters is read, and dispatched, in pieces.
TEST(ScriptFile, LongLinesAreDispatchedInPieces) {
  TempDir dir;
  std::string first = "echo " + std::string(1018, 'x');  // 1023 characters: one piece
  std::string tail(300, 'y');
  std::string path = dir.write("long.txt", first + tail + "\necho short\n");
  auto r = run_tarnwick({"-f", path});
  EXPECT_EQ(r.err, "Running " + path + ".\n " + std::string(1018, 'x') + "\n" + tail +
                       " - unknown command.\n short\n");
}

// An empty file runs nothing and succeeds.
TEST(ScriptFile, EmptyFileSucceeds) {
  TempDir dir;
  std::string path = dir.write("empty.txt", "");
  auto r = run_tarnwick({"-f", path});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "Running " + path + ".\n");
}

namespace {

// The line editor's history, read from the library the shell loads: loaded
// again by the same name it is the same library, with the same history.
struct EditorHistory {
  void *library = dlopen("libedit.so.2", RTLD_NOW | RTLD_LOCAL);
  template <typename T>
  T *find(const char *name) const {
    return library ? reinterpret_cast<T *>(dlsym(library, name)) : nullptr;
  }
  void (*const using_history)() = find<void()>("using_history");
  void (*const clear_history)() = find<void()>("clear_history");
  HIST_ENTRY *(*const history_get)(int) = find<HIST_ENTRY *(int)>("history_get");
  const int *const length = find<int>("history_length");
  const int *const base = find<int>("history_base");
  bool loaded() const { return using_history && clear_history && history_get && length && base; }
};

}  // namespace

// In interactive mode dispatched lines reach the history; blank lines and comments do not.
TEST(Interpreter, HistoryKeepsDispatchedLinesOnly) {
  const EditorHistory editor;
  ASSERT_TRUE(editor.loaded()) << dlerror();
  editor.using_history();
  editor.clear_history();
  history_enabled = true;
  testing::internal::CaptureStderr();
  run_command_line("true", nullptr);
  run_command_line(" \t ", nullptr);
  run_command_line("#comment", nullptr);
  run_command_line("nosuch  word", nullptr);
  run_command_line("false", nullptr);
  testing::internal::GetCapturedStderr();
  history_enabled = false;
  ASSERT_EQ(*editor.length, 3);
  const char *expected[] = {"true", "nosuch  word", "false"};
  for (int i = 0; i < 3; i++) {
    HIST_ENTRY *entry = editor.history_get(*editor.base + i);
    ASSERT_NE(entry, nullptr);
    EXPECT_STREQ(entry->line, expected[i]);
  }
  editor.clear_history();
}

// The caller's line is never changed by splitting.
TEST(Interpreter, LeavesTheLineUntouched) {
  const char line[] = "true\ta  b";
  char copy[sizeof line];
  memcpy(copy, line, sizeof line);
  EXPECT_EQ(run_command_line(copy, nullptr), 0);
  EXPECT_STREQ(copy, line);
}
