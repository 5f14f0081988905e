// SPDX-License-Identifier: Apache-2.0
// The log sink carries every level and category in "<level> <category>: <text>" form.
#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <string>
#include <syslog.h>

#include "tarnwick_settings.h"

#include "base/log.h"
#include "support/process.h"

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
