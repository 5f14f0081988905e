// SPDX-License-Identifier: Apache-2.0
// Start-up modes of the tarnwick binary, run as a user would.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "support/process.h"

using testsupport::PtySession;
using testsupport::run_tarnwick;
using testsupport::RunOptions;
using testsupport::TempDir;

namespace {

constexpr const char kUsage[] =
    "Tarnwick -- A Bluetooth Config/Control Tool\n"
    "\n"
    "Options:\n"
    "\t-h              This message.\n"
    "\t-f <filename>   Read commands from file at startup.\n"
    "\t-F sequence\t\truns the default script for a given sequence.\n"
    "\t-c <commands>   Execute commands from string at startup.\n"
    "\n";

constexpr const char kWelcome[] = "\nWelcome to Tarnwick... Rev 6.0\n\n";

RunOptions in_private_root(const TempDir &root) { return {.env = {{"TARNWICK_ROOT", root.path()}}}; }

}  // namespace

// -h prints the usage text byte for byte on standard output and nothing else.
TEST(Startup, HelpPrintsUsageExactly) {
  auto r = run_tarnwick({"-h"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, kUsage);
  EXPECT_EQ(r.err, "");
}

// -c runs each non-empty line in order; failures do not change the status.
TEST(Startup, CommandStringRunsEachLineSkippingEmptyPieces) {
  auto r = run_tarnwick({"-c", "echo a\n\necho b\nfalse\nnosuch"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, " a\n b\nfalse returned 1\nnosuch - unknown command.\n");
}

// quit ends the process at once with status 0; later lines never run.
TEST(Startup, QuitInCommandStringStopsTheRest) {
  for (const char *word : {"quit", "exit", "quit now"}) {
    SCOPED_TRACE(word);
    auto r = run_tarnwick({"-c", std::string("echo a\n") + word + "\necho b"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, " a\n");
  }
}

// Only the first recognised option acts: -c wins over a later -f.
TEST(Startup, FirstRecognisedOptionWins) {
  TempDir dir;
  std::string script = dir.write("s.txt", "echo from-file\n");
  auto r = run_tarnwick({"-c", "echo from-c", "-f", script});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, " from-c\n");

  r = run_tarnwick({"-f", script, "-c", "echo from-c"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "Running " + script + ".\n from-file\n");
}

// -f with a missing file reports it and ends with status 3.
TEST(Startup, MissingScriptFileGivesStatus3) {
  auto r = run_tarnwick({"-f", "/nonexistent/tarnwick.script"});
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.err, "Unable to open file /nonexistent/tarnwick.script.\n");
  EXPECT_EQ(r.out, "");
}

// -F matches only the exact sequence names; any other name is status 1, silently.
TEST(Startup, SequenceNamesMatchExactly) {
  TempDir root;
  struct Case {
    const char *name;
    int status;
  };
  const Case cases[] = {{"boot", 0}, {"init", 0},  {"deepsleep", 0}, {"Boot", 1},
                        {"bootx", 1}, {"boots", 1}, {"", 1},          {"deep", 1}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    auto r = run_tarnwick({"-F", c.name}, in_private_root(root));
    EXPECT_EQ(r.status, c.status);
    if (c.status == 1) {
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err, "");
    }
  }
}

// An unknown option is reported by the option parser and the shell starts anyway.
TEST(Startup, UnknownOptionFallsThroughToInteractive) {
  auto r = run_tarnwick({"-q"}, {.input = "echo hi\n"});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.err.find("invalid option -- 'q'"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find(" hi\n"), std::string::npos) << r.err;
  EXPECT_EQ(r.out.rfind(kWelcome, 0), 0u) << r.out;
}

// A missing option argument is reported and skipped; with nothing else the shell starts.
TEST(Startup, MissingOptionArgumentIsSkipped) {
  auto r = run_tarnwick({"-c"}, {.input = ""});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.err.find("option requires an argument -- 'c'"), std::string::npos) << r.err;
  EXPECT_EQ(r.out, kWelcome);
}

// Parsing stops at the first word that is not an option.
TEST(Startup, ParsingStopsAtFirstNonOption) {
  auto r = run_tarnwick({"word", "-h"}, {.input = ""});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, kWelcome);
}

// With commands on a pipe, interactive mode runs each line and ends with status 0 at EOF.
TEST(Startup, InteractiveFromPipeRunsEachLine) {
  auto r = run_tarnwick({}, {.input = "echo one\n\necho two\nfalse\n"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, kWelcome);
  EXPECT_EQ(r.err, " one\n two\nfalse returned 1\n");
}

// BT_CHIP "ULX BT" dispatches "ulx -V" before the first prompt; anything else does not.
TEST(Startup, UlxChipRunsVersionBannerFirst) {
  auto with = run_tarnwick({}, {.env = {{"BT_CHIP", "ULX BT"}}, .input = "echo after\n"});
  EXPECT_EQ(with.status, 0);
  EXPECT_EQ(with.out, std::string(kWelcome) + "Using ULX Chipset changes (ULX_BT_SW_9_0027_0025)\n\n");
  EXPECT_EQ(with.err, " after\n");

  for (const char *value : {"ULX BT ", "ulx bt", "ULX"}) {
    SCOPED_TRACE(value);
    auto without = run_tarnwick({}, {.env = {{"BT_CHIP", value}}, .input = "echo after\n"});
    EXPECT_EQ(without.err, " after\n");
  }
}

// At a terminal: the welcome text, the prompt, a command, history, and Ctrl-D ending with 0.
TEST(Startup, InteractiveTerminalSession) {
  PtySession shell(TARNWICK_BIN, {}, {{"TERM", "xterm"}});
  ASSERT_TRUE(shell.wait_for("\r\nWelcome to Tarnwick... Rev 6.0\r\n\r\ntarnwick-> "));
  shell.type("echo first\n");
  ASSERT_TRUE(shell.wait_for(" first\r\ntarnwick-> "));
  shell.type("# not kept\n");
  ASSERT_TRUE(shell.wait_for("# not kept\r\ntarnwick-> "));
  // Ctrl-P recalls the previous history entry: the echo, not the comment.
  shell.type("\x10\n");
  ASSERT_TRUE(shell.wait_for("echo first\r\n first\r\ntarnwick-> ")) << shell.output();
  shell.type("\x04");
  EXPECT_EQ(shell.wait_exit(), 0);
}

// Ctrl-D at a terminal's prompt ends the prompt's line, so the caller's next prompt starts a
// line of its own: with libedit and with the plain lines read without it.
TEST(Startup, EndOfInputAtATerminalEndsThePromptsLine) {
  TempDir root;
  root.write("lib/libedit.so.2", "not a library\n");
  for (bool editor : {true, false}) {
    SCOPED_TRACE(editor ? "libedit" : "plain lines");
    std::map<std::string, std::string> env = {{"TERM", "xterm"}, {"TARNWICK_ROOT", root.path()}};
    if (!editor) env["LD_LIBRARY_PATH"] = root.path() + "/lib";
    PtySession shell(TARNWICK_BIN, {}, env);
    ASSERT_TRUE(shell.wait_for("tarnwick-> "));
    shell.type("echo one\n");
    ASSERT_TRUE(shell.wait_for(" one\r\ntarnwick-> "));
    size_t prompt_end = shell.output().size();
    shell.type("\x04");
    EXPECT_EQ(shell.wait_exit(), 0);
    // Whatever the terminal echoes of the key, the line is ended; what the program wrote last
    // may still wait in the terminal after its exit.
    EXPECT_TRUE(shell.wait_for_after("\r\n", prompt_end, 2000)) << "[" << shell.output().substr(prompt_end) << "]";
  }
}

// Through a pipe nothing is added: the output is the welcome text alone.
TEST(Startup, EndOfInputFromAPipeAddsNothing) {
  auto r = run_tarnwick({}, {.input = ""});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, std::string(kWelcome));
}

// quit at the prompt ends the session with status 0.
TEST(Startup, QuitAtPromptEndsSession) {
  PtySession shell(TARNWICK_BIN, {}, {{"TERM", "xterm"}});
  ASSERT_TRUE(shell.wait_for("tarnwick-> "));
  shell.type("quit\n");
  EXPECT_EQ(shell.wait_exit(), 0);
}
