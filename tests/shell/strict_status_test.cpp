// SPDX-License-Identifier: Apache-2.0
// TARNWICK_STRICT=1: -c, -f and -F end with the status of what failed, an unknown word and a
// missing device included; unset, nothing changes.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "board/sequence.h"
#include "identify/identify.h"
#include "shell/startup.h"
#include "shell/strict.h"
#include "support/in_process.h"
#include "support/process.h"
#include "support/sample_board.h"
#include "support/sim_fixture.h"

using testsupport::run_tarnwick;
using testsupport::RunOptions;
using testsupport::TempDir;

namespace {

constexpr const char *kFenwick = "c8bdbe6e96f4bfbd411a1eaf89d5ec8d9889b313";

// strict: the value of TARNWICK_STRICT, or null for unset.
RunOptions env_with(const TempDir &root, const char *strict) {
  RunOptions options{.env = {{"TARNWICK_ROOT", root.path()}}, .unset_env = {"BT_BAUDRATE"}};
  if (strict) options.env["TARNWICK_STRICT"] = strict;
  else options.unset_env.push_back("TARNWICK_STRICT");
  return options;
}

struct LineCase {
  const char *label;
  const char *lines;  // one per "\n"
  const char *strict;
  int status;  // -2: the failing line's own status
  const char *err;
};

void PrintTo(const LineCase &c, std::ostream *os) { *os << c.label; }

const LineCase kLineCases[] = {
    {"failing line stops the run", "echo a\nfalse\necho b", "1", 1, " a\nfalse returned 1\n"},
    {"all lines succeed", "echo a\necho b", "1", 0, " a\n b\n"},
    {"a typo of a command word fails with 127", "devcie -d /dev/ttyS1\necho b", "1", kStrictUnknownCommand,
     "devcie - unknown command.\n"},
    {"no device open fails with 126", "echo a\nhci reset\necho b", "1", kStrictDeviceNotOpen,
     " a\nDevice not open yet, use 'device' to open it.\n"},
    {"126 also where the command has its own status for it", "bcm -W\necho b", "1", kStrictDeviceNotOpen,
     "Device not open yet, use 'device' to open it.\nbcm returned -1\n"},
    {"a failing test of an if without a device is 126", "if hci reset ? echo y : echo n\necho b", "1",
     kStrictDeviceNotOpen, "Device not open yet, use 'device' to open it.\n n\n"},
    {"quit is no unknown word", "echo a\nquit\necho b", "1", 0, " a\n"},
    {"unset: an unknown word and no device are no failures", "devcie\nhci reset\necho b", nullptr, 0,
     "devcie - unknown command.\nDevice not open yet, use 'device' to open it.\n b\n"},
    {"not exactly 1: the same", "devcie\nhci reset\necho b", "yes", 0,
     "devcie - unknown command.\nDevice not open yet, use 'device' to open it.\n b\n"},
    {"a status other than 1 passes through", "echo a\ndevice -d /nonexistent/tty\necho b", "1", -2,
     nullptr},
    {"unset: every line runs, status 0", "echo a\nfalse\necho b", nullptr, 0,
     " a\nfalse returned 1\n b\n"},
    {"not exactly 1: every line runs", "echo a\nfalse\necho b", "yes", 0,
     " a\nfalse returned 1\n b\n"},
};

class StrictLines : public ::testing::TestWithParam<LineCase> {
 protected:
  // The exit status the failing line's own "returned N" message names.
  static int reported_status(const std::string &err) {
    size_t at = err.find(" returned ");
    return at == std::string::npos ? 0 : atoi(err.c_str() + at + 10);
  }
  void check(const testsupport::RunResult &r, const std::string &prefix) {
    const LineCase &c = GetParam();
    if (c.err) {
      EXPECT_EQ(r.err, prefix + c.err);
    }
    if (c.status == -2) {
      int named = reported_status(r.err);
      ASSERT_NE(named, 0) << r.err;
      EXPECT_EQ(r.status, named);
      EXPECT_EQ(r.err.find(" b\n"), std::string::npos) << r.err;
    } else {
      EXPECT_EQ(r.status, c.status);
    }
  }
};

}  // namespace

// -c stops at the first failing line under TARNWICK_STRICT=1 and ends with its status.
TEST_P(StrictLines, CommandString) {
  TempDir root;
  RunOptions options = env_with(root, GetParam().strict);
  check(run_tarnwick({"-c", GetParam().lines}, options), "");
}

// -f does the same for the lines of a script file.
TEST_P(StrictLines, ScriptFile) {
  TempDir root;
  RunOptions options = env_with(root, GetParam().strict);
  std::string script = root.write("lines.script", std::string(GetParam().lines) + "\n");
  check(run_tarnwick({"-f", script}, options), "Running " + script + ".\n");
}

INSTANTIATE_TEST_SUITE_P(Cases, StrictLines, ::testing::ValuesIn(kLineCases));

// A script file that cannot be opened still ends with 3 under TARNWICK_STRICT.
TEST(StrictStatus, MissingScriptFileIsStill3) {
  TempDir root;
  auto r = run_tarnwick({"-f", root.path() + "/none.script"}, env_with(root, "1"));
  EXPECT_EQ(r.status, 3);
}

// An unrecognised start-up option is a usage error under TARNWICK_STRICT (the
// parser's message, then the usage text on standard error, status 2, no
// prompt); unset, the shell starts as before.
TEST(StrictStatus, UnrecognisedStartupOptionIsAUsageError) {
  const std::string usage = run_tarnwick({"-h"}).out;  // the usage text, as -h prints it
  ASSERT_NE(usage.find("Options:"), std::string::npos) << usage;
  struct Row {
    std::vector<std::string> args;
    const char *parser_says;  // after the program's name and ": "
  };
  const Row rows[] = {
      {{"--boot"}, "unrecognized option '--boot'\n"},
      {{"-q", "-c", "echo x"}, "invalid option -- 'q'\n"},
      {{"-c"}, "option requires an argument -- 'c'\n"},
  };
  TempDir root;
  for (const Row &row : rows) {
    SCOPED_TRACE(row.args[0]);
    RunOptions options = env_with(root, "1");
    options.input = "echo typed\n";
    auto r = run_tarnwick(row.args, options);
    EXPECT_EQ(r.status, 2);
    size_t text = r.err.find(": ");
    ASSERT_NE(text, std::string::npos) << r.err;
    EXPECT_EQ(r.err.substr(text + 2), row.parser_says + usage);
    EXPECT_EQ(r.out, "");

    options = env_with(root, nullptr);
    options.input = "echo typed\n";
    r = run_tarnwick(row.args, options);
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.err.find(row.parser_says), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("Options:"), std::string::npos) << r.err;
  }
}

struct SequenceCase {
  const char *label;
  const char *board;  // "empty", "no-vendor", "no-controller"
  int strict_status;  // -2: the failing line's status
  bool in_process;    // run tarnwick_main here, its waits recorded; else the binary
};

void PrintTo(const SequenceCase &c, std::ostream *os) { *os << c.label; }

const SequenceCase kSequenceCases[] = {
    {"no product hash gives 10", "empty", kSequenceNoPlatform, false},
    // In this process: the wait for the vendor is ten half-second retries.
    {"vendor never known gives 13", "no-vendor", kSequenceNoVendor, true},
    {"board without its controller gives the failing line's status", "no-controller", -2, false},
};

class StrictSequence : public ::testing::TestWithParam<SequenceCase> {};

// -F boot ends with the sequence driver's status under TARNWICK_STRICT, with 0 when unset.
TEST_P(StrictSequence, BootEndsWithTheSequenceStatus) {
  const SequenceCase &c = GetParam();
  TempDir root;
  std::string board = c.board;
  if (board == "no-vendor") {
    root.write("etc/tarnwick/registry/00-device-info.json",
               std::string("{ \"device-info\": { \"product-hash\": \"") + kFenwick + "\" } }\n");
  } else if (board == "no-controller") {
    REQUIRE_SAMPLE_BOARD();
    ASSERT_TRUE(testsupport::copy_sample_board(root));
  }
  for (bool strict : {true, false}) {
    SCOPED_TRACE(strict ? "strict" : "unset");
    RunOptions options = env_with(root, strict ? "1" : nullptr);
    options.env["BT_UART"] = root.path() + "/no-such-uart";
    auto r = c.in_process ? testsupport::run_tarnwick_in_process({"-F", "boot"}, options).result
                          : run_tarnwick({"-F", "boot"}, options);
    if (!strict) {
      EXPECT_EQ(r.status, 0);
    } else if (c.strict_status == -2) {
      size_t at = r.err.find("device returned ");
      ASSERT_NE(at, std::string::npos) << r.err;
      int line_status = atoi(r.err.c_str() + at + 16);
      EXPECT_NE(line_status, 0);
      EXPECT_EQ(r.status, line_status);
    } else {
      EXPECT_EQ(r.status, c.strict_status) << r.err;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, StrictSequence, ::testing::ValuesIn(kSequenceCases));

// A kind the driver does not know (14) reaches the exit status only under TARNWICK_STRICT.
TEST(StrictStatus, UnknownSequenceKindGives14) {
  TempDir root;
  REQUIRE_SAMPLE_BOARD();
  ASSERT_TRUE(testsupport::copy_sample_board(root));
  setenv("TARNWICK_ROOT", root.path().c_str(), 1);
  identify_clear_caches();
  for (bool strict : {true, false}) {
    SCOPED_TRACE(strict ? "strict" : "unset");
    if (strict) setenv("TARNWICK_STRICT", "1", 1);
    else unsetenv("TARNWICK_STRICT");
    int status = -1;
    testsupport::capture_stderr([&] { status = run_sequence_of_kind(static_cast<SequenceKind>(4)); });
    EXPECT_EQ(status, strict ? kSequenceBadKind : 0);
  }
  unsetenv("TARNWICK_STRICT");
  unsetenv("TARNWICK_ROOT");
  identify_clear_caches();
}

// Statuses a process cannot carry as they are still end non-zero.
TEST(StrictStatus, ExitStatusNeverWrapsToSuccess) {
  struct Row {
    int status;
    int exit;
  };
  for (Row row : {Row{0, 0}, Row{1, 1}, Row{13, 13}, Row{255, 255}, Row{256, 255}, Row{512, 255},
                  Row{-1, 255}, Row{-256, 255}}) {
    SCOPED_TRACE(row.status);
    EXPECT_EQ(strict_exit_status(row.status), row.exit);
  }
}
