// SPDX-License-Identifier: Apache-2.0
// The interactive prompt at a terminal: Tab completion and Ctrl-C, as a user sees them.
#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <string>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "sim/sim.h"
#include "support/process.h"
#include "support/fixtures.h"

using testsupport::PtySession;
using testsupport::run_tarnwick;
using testsupport::TempDir;

namespace {

constexpr const char kPrompt[] = "tarnwick-> ";
constexpr char kBell = '\x07';
constexpr const char kCtrlC[] = "\x03";
constexpr const char kKillLine[] = "\x15";  // Ctrl-U: the typed line goes

// A shell at a terminal, in a private root, at its first prompt.
struct Prompt {
  TempDir root;
  PtySession shell{TARNWICK_BIN, {}, {{"TARNWICK_ROOT", root.path()}}};
  size_t mark = 0;

  Prompt() { EXPECT_TRUE(shell.wait_for(kPrompt)) << shell.output(); }

  // Types keys once the editor reads them and waits for the screen to show
  // needle after them; what the screen showed since the keys went out.
  std::string type(const std::string &keys, const std::string &needle) {
    EXPECT_TRUE(shell.wait_until_reading()) << shell.output();
    return press(keys, needle);
  }
  // The same for keys that reach a running command (Ctrl-C), sent at once.
  std::string press(const std::string &keys, const std::string &needle) {
    mark = shell.output().size();
    shell.send(keys);
    EXPECT_TRUE(shell.wait_for_after(needle, mark)) << "after " << testing::PrintToString(keys) << ":\n"
                                                    << shell.output();
    return shell.output().substr(mark);
  }
  // The same, then Ctrl-U so the next keys start on an empty line.
  std::string type_and_clear(const std::string &keys, const std::string &needle) {
    std::string shown = type(keys, needle);
    shell.send(kKillLine);
    return shown;
  }
  int quit() {
    shell.type("quit\n");
    return shell.wait_exit();
  }
};

bool has_bell(const std::string &screen) { return screen.find(kBell) != std::string::npos; }

// Waits until the process is inside a sleep system call: the echo of a
// typed line comes before the line runs.
bool wait_until_sleeping(int pid) { return testsupport::wait_in_system_call(pid, {SYS_nanosleep, SYS_clock_nanosleep}); }

}  // namespace

// Tab on a word with one match completes it and adds the blank, without a bell.
TEST(PromptCompletion, UniqueMatchCompletesWithoutBell) {
  struct Row {
    const char *keys;
    const char *shows;
  };
  const Row rows[] = {
      {"hc\t", "hci "},          {"hci r\t", "hci reset "},  {"hci loc\t", "hci localName "},
      {"bcm -W\t", "bcm -W "},   {"reset p\t", "reset pulse "}, {"wake of\t", "wake off "},
      {"power of\t", "power off "}, {"devi\t", "device "},     {"qu\t", "quit "},
  };
  Prompt prompt;
  for (const Row &row : rows) {
    SCOPED_TRACE(row.keys);
    prompt.type_and_clear(row.keys, row.shows);
  }
  // A bell can only come after the completed word; by the end of the session none came at all.
  prompt.type("echo end\n", " end");
  EXPECT_FALSE(has_bell(prompt.shell.output())) << testing::PrintToString(prompt.shell.output());
  EXPECT_EQ(prompt.quit(), 0);
}

// A second Tab after "hci " lists the subcommands of hci's usage text, the unlisted rfc not among them.
TEST(PromptCompletion, SubcommandsOfHciAreListed) {
  Prompt prompt;
  std::string shown = prompt.type_and_clear("hci \t\t", "wse");
  for (const char *name : {"cmd", "dut", "info", "localName", "reset", "sef", "wse"})
    EXPECT_NE(shown.find(name), std::string::npos) << name << " in " << testing::PrintToString(shown);
  EXPECT_EQ(shown.find("rfc"), std::string::npos) << shown;
  EXPECT_EQ(prompt.quit(), 0);
}

// The options Tab lists for bcm are the letters of its own -h text.
TEST(PromptCompletion, OptionsOfBcmMatchItsUsageText) {
  TempDir root;
  testsupport::RunResult usage = run_tarnwick({"-c", "bcm -h"}, {.env = {{"TARNWICK_ROOT", root.path()}}});
  std::vector<std::string> options;
  for (size_t at = usage.err.find("\n-"); at != std::string::npos; at = usage.err.find("\n-", at + 1))
    options.push_back(usage.err.substr(at + 1, 2));
  ASSERT_GE(options.size(), 10u) << usage.err;

  Prompt prompt;
  std::string shown = prompt.type_and_clear("bcm -\t\t", "-x");
  for (const std::string &option : options)
    EXPECT_NE(shown.find(option + " "), std::string::npos) << option << " in " << testing::PrintToString(shown);
  EXPECT_EQ(prompt.quit(), 0);
}

// After an option whose value is a path, Tab completes file names: a file gets the
// blank, a directory its '/'; after a value that is no path, Tab offers nothing.
TEST(PromptCompletion, PathOptionsCompleteFileNames) {
  TempDir files;
  files.write("firmware/BCM4350C0.hcd", "");
  files.make_dir("firmware/older");
  const std::string dir = files.path() + "/firmware/";
  struct Row {
    std::string keys;
    std::string shows;
  };
  const Row rows[] = {
      {"bcm -w " + dir + "B\t", "bcm -w " + dir + "BCM4350C0.hcd "},
      {"bcm -w " + dir + "o\t", "bcm -w " + dir + "older/"},
      {"ulx -w " + dir + "B\t", "ulx -w " + dir + "BCM4350C0.hcd "},
      {"device -d " + dir + "o\t", "device -d " + dir + "older/"},
  };
  Prompt prompt;
  for (const Row &row : rows) {
    SCOPED_TRACE(row.keys);
    prompt.type_and_clear(row.keys, row.shows);
  }
  // A Bluetooth address is no file: Tab adds nothing, the next key lands right after "/tm".
  prompt.type_and_clear("bcm -a /tm\tX", "bcm -a /tmX");
  EXPECT_FALSE(has_bell(prompt.shell.output())) << testing::PrintToString(prompt.shell.output());
  EXPECT_EQ(prompt.quit(), 0);
}

// Ctrl-C at the prompt drops the typed line and gives a fresh prompt; the shell goes on.
TEST(PromptInterrupt, CtrlCAtThePromptClearsTheLine) {
  Prompt prompt;
  prompt.type(std::string("echo dropped") + kCtrlC, kPrompt);
  std::string shown = prompt.type("echo kept\n", std::string(" kept\r\n") + kPrompt);
  EXPECT_EQ(shown.find("dropped"), std::string::npos) << shown;
  EXPECT_EQ(prompt.shell.output().find(" dropped"), std::string::npos) << prompt.shell.output();
  EXPECT_EQ(prompt.quit(), 0);
}

// Ctrl-C during msleep ends the sleep and returns to the prompt.
TEST(PromptInterrupt, CtrlCEndsASleep) {
  Prompt prompt;
  prompt.type("msleep 600000\n", "msleep 600000\r\n");
  ASSERT_TRUE(wait_until_sleeping(prompt.shell.pid()));
  prompt.press(kCtrlC, kPrompt);
  prompt.type("echo after\n", " after");
  EXPECT_EQ(prompt.quit(), 0);
}

// Ctrl-C during a wait on a silent controller ends the command as a lost line
// does; the device stays open and answers the next command; quit ends with 0.
TEST(PromptInterrupt, CtrlCEndsAWaitOnASilentController) {
  Sim sim("standard");
  ASSERT_EQ(sim.start(), 0);
  sim.add_rule({.opcode = 0x0C03, .action = SimAction::Silent});

  Prompt prompt;
  prompt.type("device -d " + sim.path() + "\n", kPrompt);
  prompt.type("hci reset\n", "hci reset\r\n");
  ASSERT_TRUE(sim.wait_for_packets(1));
  std::string shown = prompt.press(kCtrlC, kPrompt);
  EXPECT_NE(shown.find("Lost the controller while waiting for event 0x0E.\r\n"), std::string::npos) << shown;
  EXPECT_NE(shown.find("hci returned 1\r\n"), std::string::npos) << shown;

  sim.clear_record();
  prompt.type("hci reset\n", "Issued HCI Reset\r\n");
  EXPECT_EQ(sim.received(), (SimBytes{0x01, 0x03, 0x0C, 0x00}));
  EXPECT_EQ(prompt.quit(), 0);
}

// Outside the interactive shell Ctrl-C keeps its default: the process ends by SIGINT.
TEST(PromptInterrupt, OtherModesKeepTheDefaultInterrupt) {
  TempDir root;
  root.write("sleep.txt", "msleep 600000\n");
  const std::vector<std::vector<std::string>> modes = {{"-c", "msleep 600000"}, {"-f", root.path() + "/sleep.txt"}};
  for (const std::vector<std::string> &args : modes) {
    SCOPED_TRACE(args[0]);
    std::string log = root.path() + "/log-" + args[0].substr(1) + ".txt";
    const testsupport::ChildExec child(TARNWICK_BIN, args, {{"TARNWICK_ROOT", root.path()}, {"TARNWICK_LOG", log}});
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      int quiet = open("/dev/null", O_WRONLY);
      dup2(quiet, STDOUT_FILENO);
      // As a user's shell starts it: a suite run in the background has SIGINT ignored.
      signal(SIGINT, SIG_DFL);
      child.run();
    }
    // Interrupted in the sleep, well past main's setup.
    EXPECT_TRUE(wait_until_sleeping(pid));
    kill(pid, SIGINT);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) << "status " << status;
  }
}

// The program loads libedit and sd-bus only in the modes that use them: neither is needed to start it.
TEST(StartupLibraries, ProgramNeedsNeitherLineEditorNorBusLibrary) {
  REQUIRE_PROGRAM("readelf", "binutils");
  std::string readelf = testsupport::find_program("readelf");
  testsupport::RunResult dynamic = testsupport::run_program(readelf, {"-d", TARNWICK_BIN});
  ASSERT_EQ(dynamic.status, 0) << dynamic.err;
  ASSERT_NE(dynamic.out.find("(NEEDED)"), std::string::npos) << dynamic.out;
  std::vector<std::string> unneeded = {"libedit", "libsystemd"};
#ifdef TARNWICK_STATIC_CXX_RUNTIME
  unneeded.push_back("libstdc++");  // linked in: loading it costs more than the rest of a start
#endif
  for (const std::string &library : unneeded)
    EXPECT_EQ(dynamic.out.find(library), std::string::npos) << library << " in\n" << dynamic.out;
}

// A library that cannot be loaded is named once on standard error: the prompt then reads plain
// lines and runs them, the service ends as when it cannot reach the bus.
TEST(StartupLibraries, UnloadableLibraryIsNamedAndTheModeCarriesOn) {
  TempDir root;
  root.write("lib/libedit.so.2", "not a library\n");
  root.write("lib/libsystemd.so.0", "not a library\n");
  const std::map<std::string, std::string> env = {{"TARNWICK_ROOT", root.path()},
                                                  {"LD_LIBRARY_PATH", root.path() + "/lib"}};
  struct Row {
    std::vector<std::string> args;
    std::string input;
    int status;
    std::string out;
    std::string err;
  };
  const std::string lib = root.path() + "/lib/";
  const Row rows[] = {
      {{}, "echo one\necho two\n", 0, "\nWelcome to Tarnwick... Rev 6.0\n\n",
       "tarnwick: cannot load the line editor (" + lib + "libedit.so.2: file too short); reading plain lines\n"
       " one\n two\n"},
      {{"-R"}, "", 4, "",
       "tarnwick: cannot load the bus library: " + lib + "libsystemd.so.0: file too short\n"
       "tarnwick: cannot connect to the D-Bus bus: Can not access a needed shared library\n"},
      {{"-c", "echo fine"}, "", 0, "", " fine\n"},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.args.empty() ? "interactive" : row.args[0]);
    testsupport::RunResult run = run_tarnwick(row.args, {.env = env, .input = row.input});
    EXPECT_EQ(run.status, row.status);
    EXPECT_EQ(run.out, row.out);
    EXPECT_EQ(run.err, row.err);
  }
}
