// SPDX-License-Identifier: Apache-2.0
// Code below the shell runs command lines through the installed runner only.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/command_runner.h"
#include "base/interrupt.h"
#include "board/builtin_scripts.h"
#include "shell/interp.h"
#include "support/process.h"
#include "support/sim_fixture.h"

namespace {

std::vector<std::string> lines_run;
int fail_at = -1;  // index of the line whose status is 7

int record_line(const char *line, char **) {
  lines_run.push_back(line);
  return static_cast<int>(lines_run.size()) - 1 == fail_at ? 7 : 0;
}

class CommandRunner : public ::testing::Test {
 protected:
  void SetUp() override {
    lines_run.clear();
    fail_at = -1;
    command_runner_install(record_line);
  }
  void TearDown() override {
    command_runner_install(run_command_line);
    interrupt_reset();
  }
};

}  // namespace

// A built-in script stops at its first failing line and gives that line's status.
TEST_F(CommandRunner, BuiltinLinesStopAtTheFirstFailure) {
  ScriptLines boot = builtin_boot_lines('B');
  ASSERT_GT(boot.size(), 3u);
  fail_at = 2;
  EXPECT_EQ(run_builtin_lines(boot), 7);
  EXPECT_EQ(lines_run, (std::vector<std::string>{boot[0], boot[1], boot[2]}));

  lines_run.clear();
  fail_at = -1;
  EXPECT_EQ(run_builtin_lines(boot), 0);
  EXPECT_EQ(lines_run, std::vector<std::string>(boot.begin(), boot.end()));
}

// Once the process is asked to end (SIGTERM), no further line of a script runs, and a prompt's
// interrupt being cleared does not take that back.
TEST_F(CommandRunner, NoLineRunsOnceTheProcessIsEnding) {
  ScriptLines boot = builtin_boot_lines('A');
  fail_at = -1;
  EXPECT_EQ(command_runner_run(boot[0], nullptr), 0);
  termination_raise();
  EXPECT_TRUE(interrupt_requested());
  interrupt_clear();
  EXPECT_TRUE(interrupt_requested());
  EXPECT_NE(run_builtin_lines(boot), 0);
  testsupport::TempDir dir;
  EXPECT_EQ(command_runner_run_file(dir.write("s.script", "hci reset\nquit\n").c_str()), 0);
  EXPECT_EQ(lines_run, std::vector<std::string>{boot[0]});
  interrupt_reset();
  EXPECT_FALSE(interrupt_requested());
}

// A script file runs every line, failures included, without its line ends.
TEST_F(CommandRunner, FileLinesAllRun) {
  testsupport::TempDir dir;
  std::string path = dir.write("setup.script", "hci reset\nbcm -B\n\nquit");
  fail_at = 0;
  int status = -1;
  std::string err = testsupport::capture_stderr([&] { status = command_runner_run_file(path.c_str()); });
  EXPECT_EQ(status, 0);
  EXPECT_EQ(err, "Running " + path + ".\n");
  EXPECT_EQ(lines_run, (std::vector<std::string>{"hci reset", "bcm -B", "", "quit"}));

  err = testsupport::capture_stderr([&] { status = command_runner_run_file((path + ".missing").c_str()); });
  EXPECT_EQ(status, 3);
  EXPECT_EQ(err, "Unable to open file " + path + ".missing.\n");
}

// Without a runner nothing runs, and the line says so.
TEST_F(CommandRunner, NoRunnerRunsNothing) {
  command_runner_install(nullptr);
  int status = -1;
  std::string err = testsupport::capture_stderr([&] { status = command_runner_run("echo a", nullptr); });
  EXPECT_EQ(status, 1);
  EXPECT_EQ(err, "No command interpreter to run \"echo a\".\n");
}
