// SPDX-License-Identifier: Apache-2.0
// The log sink carries every level and category in "<level> <category>: <text>" form.
#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <syslog.h>

#include "tarnwick_settings.h"

#include "base/log.h"
#include "support/process.h"
#include "support/unsafe_paths.h"
#include "sim/sim.h"

using testsupport::run_tarnwick;

TEST(LogCapture, EachLevelAndCategoryArrivesWithItsNames) {
  struct Case {
    const char *category;
    LogLevel level;
    const char *expected;
  };
  const Case cases[] = {
      {kLogTarnwick, LogLevel::Default, "default Tarnwick: m 1\n"},
      {kLogTarnwick, LogLevel::Info, "info Tarnwick: m 2\n"},
      {kLogKolvabtHci, LogLevel::Debug, "debug kolvabt_hci: m 3\n"},
      {kLogKolvabtMgmt, LogLevel::Error, "error kolvabt_mgmt: m 4\n"},
  };
  int n = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.expected);
    log_capture_begin();
    log_message(c.category, c.level, "m %d", ++n);
    EXPECT_EQ(log_capture_end(), c.expected);
  }
}

TEST(LogCapture, OneLineEndPerMessage) {
  log_capture_begin();
  tlog_info("with its own line end\n");
  tlog_info("two\n\n");
  EXPECT_EQ(log_capture_end(), "info Tarnwick: with its own line end\ninfo Tarnwick: two\n\n");
}

TEST(LogCapture, KeepsErrnoForTheCaller) {
  errno = EBADMSG;
  tlog_error("something failed");
  EXPECT_EQ(errno, EBADMSG);
}

TEST(LogSink, FileSinkGetsOneLinePerMessageFromTheBinary) {
  testsupport::TempDir dir;
  std::string log = dir.path() + "/log.txt";
  // A default sequence without a catalogue logs an error line.
  auto r = run_tarnwick({"-F", "boot"}, {.env = {{"TARNWICK_LOG", log}, {"TARNWICK_ROOT", dir.path()}}});
  EXPECT_EQ(r.status, 0);
  std::string text = testsupport::read_file(log);
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n');
  // Whatever the sequence logs, each line names a level and a category.
  std::regex line_form("(default|info|debug|error) (Tarnwick|kolvabt_hci|kolvabt_mgmt): .*");
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    std::string line = text.substr(start, end - start);
    EXPECT_TRUE(std::regex_match(line, line_form)) << line;
    start = end + 1;
  }
}

TEST(LogSink, StderrSinkWritesToStandardError) {
  testsupport::TempDir dir;
  auto r = run_tarnwick({"-F", "init"}, {.env = {{"TARNWICK_LOG", "stderr"}, {"TARNWICK_ROOT", dir.path()}}});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.err.find(" Tarnwick: "), std::string::npos) << r.err;
}

// What the binary hands syslog(3): its identifier and facility, and each message with its level
// and category; and the man page and docs/settings.md name that identifier and facility, with the
// journalctl line that finds the messages.
TEST(SystemLog, IdentifierAndFacilityAreTheDocumentedOnes) {
  testsupport::TempDir dir;
  std::string record = dir.path() + "/syslog";
  std::map<std::string, std::string> env = testsupport::preload_env(TARNWICK_SYSLOG_RECORD_LIB);
  env["TARNWICK_TEST_SYSLOG"] = record;
  env["TARNWICK_ROOT"] = dir.path();
  auto r = run_tarnwick({"-c", "device -d /nonexistent/tarnwick-tty"}, {.env = env, .unset_env = {"TARNWICK_LOG"}});
  EXPECT_EQ(r.status, 0) << r.err;

  std::istringstream lines(testsupport::read_file(record));
  std::string first;
  std::getline(lines, first);
  const std::string identifier = settings::kLogSubsystem;
  EXPECT_EQ(first, "openlog " + identifier + " " + std::to_string(LOG_PID | LOG_NDELAY) + " " +
                       std::to_string(LOG_DAEMON));
  std::string rest((std::istreambuf_iterator<char>(lines)), std::istreambuf_iterator<char>());
  EXPECT_NE(rest.find("syslog " + std::to_string(LOG_ERR) +
                      " Tarnwick: ioctl(CTLIOCGINFO, /nonexistent/tarnwick-tty) failed (error = No such file or directory)\n"),
            std::string::npos)
      << rest;

  const std::string journal = "journalctl -b -t " + identifier;
  std::string page = testsupport::read_file(std::string(TARNWICK_SOURCE_DIR) + "/man/tarnwick.1.scd");
  std::string readme = testsupport::read_file(std::string(TARNWICK_SOURCE_DIR) + "/docs/settings.md");
  for (const std::string *text : {&page, &readme}) {
    SCOPED_TRACE(text == &page ? "tarnwick(1)" : "docs/settings.md");
    EXPECT_NE(text->find(journal), std::string::npos);
    EXPECT_TRUE(std::regex_search(*text, std::regex("facility [*`]?daemon\\b")));
  }
}

// A log path that is a link, a FIFO, a file of another user or a second link
// of a file is not used: the program says why in one line, does not wait, and
// goes on with the system log alone.
TEST(LogSink, UnsafePathIsRefusedWithOneLine) {
  for (const testsupport::UnsafePath &row : testsupport::kUnsafePaths) {
    SCOPED_TRACE(row.kind);
    testsupport::TempDir dir;
    std::string log = dir.path() + "/log.txt";
    row.make(dir.path(), log);
    auto before = testsupport::snapshot(dir.path());
    auto r = run_tarnwick({"-c", "echo x"}, {.env = {{"TARNWICK_LOG", log}, {"TARNWICK_ROOT", dir.path()}},
                                             .timeout_ms = 10000});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "tarnwick: cannot open log file " + log + ": " + row.reason + "\n x\n");
    EXPECT_EQ(testsupport::snapshot(dir.path()), before);
  }
}

// A new log file is made 0600 whatever the umask; an existing one of ours is appended to.
TEST(LogSink, NewFileIsPrivateAndAnExistingOneIsAppendedTo) {
  testsupport::TempDir dir;
  std::string log = dir.path() + "/log.txt";
  mode_t old_mask = umask(0);
  auto first = run_tarnwick({"-c", "echo x"}, {.env = {{"TARNWICK_LOG", log}, {"TARNWICK_ROOT", dir.path()}}});
  umask(old_mask);
  EXPECT_EQ(first.status, 0);
  struct stat info;
  ASSERT_EQ(stat(log.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  std::string once = testsupport::read_file(log);
  ASSERT_FALSE(once.empty());
  run_tarnwick({"-c", "echo x"}, {.env = {{"TARNWICK_LOG", log}, {"TARNWICK_ROOT", dir.path()}}});
  EXPECT_EQ(testsupport::read_file(log), once + once);
}


// Text from a command line or a file reaches the log with each control byte
// shown as '?', so a path cannot forge or erase a line of the journal.
TEST(LogSink, CallerAndFileTextShowNoControlBytes) {
  Sim sim;
  ASSERT_EQ(sim.start(), 0);
  struct Case {
    std::string commands;
    std::string logged;
  };
  const std::string open = "device -d " + sim.path() + "\n";
  const Case cases[] = {
      {"device -d /no/such\r\x1b[2Kerror:forged",
       "error Tarnwick: ioctl(CTLIOCGINFO, /no/such??[2Kerror:forged) failed (error = No such file or directory)\n"},
      {open + "bcm -w /no/such\x1b[1A\x1b[2K",
       "error Tarnwick: Unable to load HCD file /no/such?[1A?[2K: No such file or directory\n"},
      {open + "ulx -w /no/such\x1b]0;title\x07", "error Tarnwick: Unable to load HCD, file path=/no/such?]0;title?\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.commands);
    testsupport::TempDir dir;
    std::string log = dir.path() + "/log.txt";
    run_tarnwick({"-c", c.commands}, {.env = {{"TARNWICK_LOG", log}, {"TARNWICK_ROOT", dir.path()}}});
    std::string text = testsupport::read_file(log);
    EXPECT_NE(text.find(c.logged), std::string::npos) << text;
    for (char byte : text) {
      if (byte != '\n') {
        EXPECT_FALSE(static_cast<unsigned char>(byte) < 0x20 || byte == 0x7f) << text;
      }
    }
  }
}

// Well-formed UTF-8 stays as it is; every byte of a sequence that is not (a stray continuation byte,
// an overlong form, a surrogate, past U+10FFFF, cut short) shows as '?', as a control byte does.
TEST(LogPrintable, KeepsUtf8AndMarksEveryOtherByte) {
  struct Case {
    std::string text;
    std::string shown;
  };
  const Case cases[] = {
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
      {"a\x80" "b", "a?b"},
      {"\xc0\xaf", "??"},
      {"\xe0\x80\xaf", "???"},
      {"\xed\xa0\x80", "???"},
      {"\xf4\x90\x80\x80", "????"},
      {"\xe2\x82", "??"},
      {"\xe2\x82x", "??x"},
      {"\xff\xfe", "??"},
      {"\xc3", "?"},
      {"tab\there\x7f\r\n", "tab?here???"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.shown);
    EXPECT_EQ(log_printable(c.text), c.shown);
  }
}

// A registry file's name and its driver endpoint are file text too.
TEST(LogSink, RegistryTextShowsNoControlBytes) {
  testsupport::TempDir dir;
  dir.write("etc/tarnwick/registry/10-\x1b[2K.json", "{");
  dir.write("etc/tarnwick/registry/20-driver.json",
            R"({"entries": [{"name": "KolvaBTMgmt", "driver": "unix:/no/such\r\u001b[2K"}]})");
  std::string log = dir.path() + "/log.txt";
  run_tarnwick({"-c", "device -D"}, {.env = {{"TARNWICK_LOG", log}, {"TARNWICK_ROOT", dir.path()}}});
  std::string text = testsupport::read_file(log);
  EXPECT_NE(text.find("error Tarnwick: Registry file " + dir.path() + "/etc/tarnwick/registry/10-?[2K.json ignored: "),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("error kolvabt_mgmt: Driver unix:/no/such??[2K: cannot connect to " + dir.path() + "/no/such??[2K: "),
            std::string::npos)
      << text;
  for (char byte : text) {
    if (byte != '\n') {
      EXPECT_FALSE(static_cast<unsigned char>(byte) < 0x20 || byte == 0x7f) << text;
    }
  }
}
