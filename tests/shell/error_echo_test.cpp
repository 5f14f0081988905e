// SPDX-License-Identifier: Apache-2.0
// At the interactive prompt on a terminal, error-level log texts follow the command's own messages on screen.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/process.h"

using testsupport::PtySession;

namespace {

constexpr const char *kBadUart = "/nonexistent/tarnwick-tty";
const std::string kOwnMessages = "Unable to open device.\r\ndevice returned 3\r\n";
const std::string kReason =
    std::string("ioctl(CTLIOCGINFO, ") + kBadUart + ") failed (error = No such file or directory)\r\n";

}  // namespace

// With TARNWICK_LOG unset the reason comes right after the command's own lines, before the next prompt.
TEST(ErrorEcho, ReasonFollowsTheCommandsOwnMessages) {
  testsupport::TempDir root;
  PtySession session(TARNWICK_BIN, {}, {{"TARNWICK_LOG", ""}, {"TARNWICK_ROOT", root.path()}});
  ASSERT_TRUE(session.wait_for("tarnwick-> "));
  session.type(std::string("device -d ") + kBadUart + "\n");
  ASSERT_TRUE(session.wait_for(kOwnMessages + kReason + "tarnwick-> ")) << session.output();
  session.type("echo fine\n");
  ASSERT_TRUE(session.wait_for(" fine\r\ntarnwick-> "));
  session.type("quit\n");
  EXPECT_EQ(session.wait_exit(), 0);
  // Shown once, for the command that caused it.
  std::string out = session.output();
  EXPECT_EQ(out.find(kReason), out.rfind(kReason));
}

// -c and -f with standard error a terminal show the reason after the failing line, before the
// next line runs; once, and the lines after it are not held up.
TEST(ErrorEcho, CommandStringAndScriptShowTheReasonAtATerminal) {
  testsupport::TempDir root;
  const std::string lines = std::string("device -d ") + kBadUart + "\necho next";
  std::string script = root.write("bad.script", lines + "\n");
  const std::string ran = std::string("Opening ") + kBadUart + " @ 115200 baud.\r\n" + kOwnMessages + kReason +
                          " next\r\n";
  struct Row {
    std::vector<std::string> args;
    std::string screen;
  };
  for (const Row &row : {Row{{"-c", lines}, ran}, Row{{"-f", script}, "Running " + script + ".\r\n" + ran}}) {
    SCOPED_TRACE(row.args[0]);
    PtySession session(TARNWICK_BIN, row.args, {{"TARNWICK_LOG", ""}, {"TARNWICK_ROOT", root.path()}});
    EXPECT_EQ(session.wait_exit(), 0);
    // The last lines may still wait in the terminal after the exit.
    EXPECT_TRUE(session.wait_for(row.screen, 2000)) << session.output();
    std::string out = session.output();
    EXPECT_EQ(out.find(kReason), out.rfind(kReason)) << out;
  }
}

// With a log sink, through a pipe, or with standard error not a terminal the screen shows only
// the command's own messages.
TEST(ErrorEcho, OtherModesAreUnchanged) {
  testsupport::TempDir root;
  std::string log = root.path() + "/log.txt";
  {
    SCOPED_TRACE("prompt with TARNWICK_LOG set");
    PtySession session(TARNWICK_BIN, {}, {{"TARNWICK_LOG", log}, {"TARNWICK_ROOT", root.path()}});
    ASSERT_TRUE(session.wait_for("tarnwick-> "));
    session.type(std::string("device -d ") + kBadUart + "\nquit\n");
    EXPECT_EQ(session.wait_exit(), 0);
    EXPECT_NE(session.output().find(kOwnMessages), std::string::npos) << session.output();
    EXPECT_EQ(session.output().find("failed (error"), std::string::npos) << session.output();
    EXPECT_NE(testsupport::read_file(log).find("error Tarnwick: ioctl(CTLIOCGINFO"), std::string::npos);
  }
  {
    SCOPED_TRACE("-c on a terminal with TARNWICK_LOG set");
    PtySession session(TARNWICK_BIN, {"-c", std::string("device -d ") + kBadUart},
                       {{"TARNWICK_LOG", log}, {"TARNWICK_ROOT", root.path()}});
    EXPECT_EQ(session.wait_exit(), 0);
    EXPECT_TRUE(session.wait_for(kOwnMessages, 2000)) << session.output();
    EXPECT_EQ(session.output().find("failed (error"), std::string::npos) << session.output();
  }
  {
    SCOPED_TRACE("-c and -f with standard error a pipe");
    std::string script = root.write("bad.script", std::string("device -d ") + kBadUart + "\n");
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{"-c", std::string("device -d ") + kBadUart}, {"-f", script}}) {
      auto r = testsupport::run_tarnwick(args, {.env = {{"TARNWICK_ROOT", root.path()}}, .unset_env = {"TARNWICK_LOG"}});
      EXPECT_EQ(r.status, 0);
      EXPECT_EQ(r.err.find("failed (error"), std::string::npos) << r.err;
    }
  }
  {
    SCOPED_TRACE("prompt fed through a pipe");
    auto r = testsupport::run_tarnwick({}, {.env = {{"TARNWICK_ROOT", root.path()}},
                                            .unset_env = {"TARNWICK_LOG"},
                                            .input = std::string("device -d ") + kBadUart + "\n"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "Unable to open device.\ndevice returned 3\n");
  }
}
