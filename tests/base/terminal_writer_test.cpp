// SPDX-License-Identifier: Apache-2.0
// While the status line is up, text for its terminal blanks it first and the
// next draw puts it back; text for anywhere else, and all text while no line
// is up, is written as it is. Checked on the exact bytes a terminal receives.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "base/terminal_capture.h"
#include "base/terminal_writer.h"

using testsupport::File;
using testsupport::Terminal;
using testsupport::with_streams;

namespace {

std::string blank(size_t columns) { return "\r" + std::string(columns, ' ') + "\r"; }

// The line up with "Downloading: 1", then other, then drawn twice more, the
// second time as it ends.
void around(const std::function<void()> &other) {
  term_line_begin();
  term_line_draw("Downloading: 1");
  other();
  term_line_draw("Downloading: 2");
  term_line_end("Downloading: 3");
}

}  // namespace

// Each way of writing text while the line is up blanks the line first: the
// text starts at the line's start and the line comes back below it.
TEST(TerminalWriter, OtherOutputBlanksTheLineAndTheLineComesBack) {
  struct Row {
    const char *name;
    std::function<void()> write;
    std::string text;
  };
  const Row rows[] = {
      {"term_write to stderr", [] { term_write(stderr, "Loading segment 50\n", 19); }, "Loading segment 50\n"},
      {"term_printf to stderr", [] { term_printf(stderr, "No %s within %d ms.\n", "answer", 100); },
       "No answer within 100 ms.\n"},
      {"term_printf to stdout", [] { term_printf(stdout, "Opening %s.\n", "it"); }, "Opening it.\n"},
      {"term_perror",
       [] {
         errno = ENOENT;
         term_perror("read() H4_HCI_EVENT header");
       },
       "read() H4_HCI_EVENT header: No such file or directory\n"},
      {"term_perror of no text",
       [] {
         errno = EIO;
         term_perror("");
       },
       "Input/output error\n"},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    Terminal terminal(80);
    with_streams(terminal.fd(), terminal.fd(), [&] { around(row.write); });
    EXPECT_EQ(terminal.received(), "\rDownloading: 1" + blank(14) + row.text + "\rDownloading: 2" + blank(14) +
                                       "\rDownloading: 3\n");
  }
}

// Text that does not end its line keeps it: the line is drawn on the next one.
TEST(TerminalWriter, TextWithoutItsLineEndKeepsItsLine) {
  Terminal terminal(80);
  with_streams(terminal.fd(), terminal.fd(), [] { around([] { term_write(stderr, "Sending", 7); }); });
  EXPECT_EQ(terminal.received(),
            "\rDownloading: 1" + blank(14) + "Sending\nDownloading: 2" + blank(14) + "\rDownloading: 3\n");
}

// Standard output elsewhere, a file or another terminal, gets its text as it
// is, and the line's terminal sees nothing of it.
TEST(TerminalWriter, StandardOutputElsewhereLeavesTheLineAlone) {
  const std::string line_alone = "\rDownloading: 1" + blank(14) + "\rDownloading: 2" + blank(14) + "\rDownloading: 3\n";
  auto write_out = [] {
    term_printf(stdout, "Opening %s.\n", "it");
    term_write(stdout, "no end", 6);
  };
  {
    SCOPED_TRACE("a file");
    Terminal terminal(80);
    File out;
    with_streams(out.fd(), terminal.fd(), [&] { around(write_out); });
    EXPECT_EQ(terminal.received(), line_alone);
    EXPECT_EQ(out.received(), "Opening it.\nno end");
  }
  {
    SCOPED_TRACE("another terminal");
    Terminal terminal(80), other(80);
    with_streams(other.fd(), terminal.fd(), [&] { around(write_out); });
    EXPECT_EQ(terminal.received(), line_alone);
    EXPECT_EQ(other.received(), "Opening it.\nno end");
  }
}

// When standard error is no terminal no line shows, and every text is written as it is.
TEST(TerminalWriter, NoLineWhenStandardErrorIsNoTerminal) {
  File err;
  Terminal out(80);
  bool shown = true, visible = true;
  with_streams(out.fd(), err.fd(), [&] {
    shown = term_line_begin();
    term_line_draw("Downloading: 1");
    visible = term_line_visible();
    term_printf(stderr, "Loading segment %d\n", 50);
    term_write(stdout, "out\n", 4);
    errno = ENOENT;
    term_perror("stat ");
    term_line_end("Downloading: 2");
  });
  EXPECT_FALSE(shown);
  EXPECT_FALSE(visible);
  EXPECT_EQ(err.received(), "Loading segment 50\nstat : No such file or directory\n");
  EXPECT_EQ(out.received(), "out\n");
}

// A line longer than the terminal is cut to one column less than its width
// (80 columns when the terminal tells none), and so is its blank.
TEST(TerminalWriter, LongLineIsCutToTheWidth) {
  struct Row {
    unsigned short columns;
    size_t shown;
  };
  const std::string text(300, 'x');
  for (const Row &row : {Row{40, 39}, Row{1, 1}, Row{0, 79}}) {
    SCOPED_TRACE(row.columns);
    Terminal terminal(row.columns);
    with_streams(terminal.fd(), terminal.fd(), [&] {
      term_line_begin();
      term_line_draw(text.c_str());
      term_write(stderr, "m\n", 2);
      term_line_end(text.c_str());
    });
    std::string cut = text.substr(0, row.shown);
    EXPECT_EQ(terminal.received(), "\r" + cut + blank(row.shown) + "m\n\r" + cut + "\n");
  }
}

// The line is visible from its first draw until other output or its end;
// after the end, text is written as it is.
TEST(TerminalWriter, VisibleUntilOtherOutputOrTheEnd) {
  Terminal terminal(80);
  std::vector<bool> seen;
  with_streams(terminal.fd(), terminal.fd(), [&] {
    term_line_begin();
    seen.push_back(term_line_visible());
    term_line_draw("Downloading: 1");
    seen.push_back(term_line_visible());
    term_write(stderr, "m\n", 2);
    seen.push_back(term_line_visible());
    term_line_draw("Downloading: 2");
    seen.push_back(term_line_visible());
    term_line_end("Downloading: 3");
    seen.push_back(term_line_visible());
    term_write(stderr, "after\n", 6);
  });
  EXPECT_EQ(seen, (std::vector<bool>{false, true, false, true, false}));
  EXPECT_EQ(terminal.received(),
            "\rDownloading: 1" + blank(14) + "m\n\rDownloading: 2" + blank(14) + "\rDownloading: 3\nafter\n");
}

// term_perror leaves errno as it found it, line up or not.
TEST(TerminalWriter, PerrorKeepsErrno) {
  Terminal terminal(80);
  File err;
  int after_up = 0, after_down = 0;
  with_streams(terminal.fd(), terminal.fd(), [&] {
    term_line_begin();
    term_line_draw("Downloading: 1");
    errno = EBADMSG;
    term_perror("read");
    after_up = errno;
    term_line_end("Downloading: 1");
  });
  with_streams(err.fd(), err.fd(), [&] {
    errno = ETIMEDOUT;
    term_perror("read");
    after_down = errno;
  });
  EXPECT_EQ(after_up, EBADMSG);
  EXPECT_EQ(after_down, ETIMEDOUT);
  EXPECT_EQ(err.received(), "read: Connection timed out\n");
}
