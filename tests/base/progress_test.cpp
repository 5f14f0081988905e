// SPDX-License-Identifier: Apache-2.0
// The progress line's text, with totals known, outgrown or unknown, and its
// last draw on a line of its own; nothing at all off a terminal.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "base/progress.h"
#include "base/terminal_capture.h"

using testsupport::File;
using testsupport::Terminal;
using testsupport::with_streams;

namespace {

std::string seconds_masked(const std::string &text) {
  return std::regex_replace(text, std::regex("[0-9]+\\.[0-9] s"), "T s");
}

// The line's first draw, and its last after the blank before it: how often it
// is drawn between depends on the clock.
struct Drawn {
  std::string first;
  std::string last;
};

Drawn first_and_last(const std::string &received) {
  size_t first_end = received.find('\r', 1);
  size_t last = received.rfind("\r\r");
  if (received.rfind('\r', 0) != 0 || first_end == std::string::npos || last == std::string::npos)
    return {received, ""};
  return {received.substr(1, first_end - 1), seconds_masked(received.substr(last + 2))};
}

}  // namespace

TEST(ProgressLine, TextForKnownOutgrownAndUnknownTotals) {
  struct Row {
    const char *name;
    size_t total_records, total_bytes;
    std::string first, last;
  };
  const Row rows[] = {
      {"known", 2, 10, "Downloading: record 0 of 2, 0 of 10 bytes, 0.0 s",
       "Downloading: record 2 of 2, 10 of 10 bytes, T s\n"},
      {"outgrown", 1, 4, "Downloading: record 0 of 1, 0 of 4 bytes, 0.0 s",
       "Downloading: record 2 of 2, 10 of 10 bytes, T s\n"},
      {"unknown", 0, 0, "Downloading: record 0, 0 bytes, 0.0 s", "Downloading: record 2, 10 bytes, T s\n"},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    Terminal terminal(80);
    with_streams(terminal.fd(), terminal.fd(), [&] {
      progress_begin("Downloading", row.total_records, row.total_bytes);
      progress_record(4);
      progress_record(6);
      progress_end();
    });
    std::string received = terminal.received();
    Drawn drawn = first_and_last(received);
    EXPECT_EQ(drawn.first, row.first) << testing::PrintToString(received);
    EXPECT_EQ(drawn.last, row.last) << testing::PrintToString(received);
  }
}

// Off a terminal the download still counts (the line runs) but nothing is written.
TEST(ProgressLine, NothingWhenStandardErrorIsNoTerminal) {
  File err;
  bool running = false;
  with_streams(err.fd(), err.fd(), [&] {
    progress_begin("Downloading", 2, 10);
    progress_record(4);
    running = progress_running();
    progress_end();
  });
  EXPECT_TRUE(running);
  EXPECT_FALSE(progress_running());
  EXPECT_EQ(err.received(), "");
}

// A second line started while one runs ends the first one first.
TEST(ProgressLine, BeginEndsTheLineThatRuns) {
  Terminal terminal(80);
  with_streams(terminal.fd(), terminal.fd(), [&] {
    progress_begin("Downloading", 0, 0);
    progress_begin("Sending", 0, 0);
    progress_end();
    progress_end();
  });
  auto ended = [](const std::string &text) {
    return "\r" + text + "\r" + std::string(text.size(), ' ') + "\r\r" + text + "\n";
  };
  EXPECT_EQ(seconds_masked(terminal.received()),
            seconds_masked(ended("Downloading: record 0, 0 bytes, 0.0 s") +
                           ended("Sending: record 0, 0 bytes, 0.0 s")));
}
