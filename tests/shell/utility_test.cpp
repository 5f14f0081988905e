// SPDX-License-Identifier: Apache-2.0
// msleep, if, true, false and echo, as scripts use them.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "shell/interp.h"
#include "shell/utility.h"
#include "support/process.h"

using testsupport::run_tarnwick;

// msleep accepts any number form and refuses a wrong word count or a negative count.
TEST(Msleep, ArgumentRules) {
  struct Case {
    const char *line;
    const char *err;
  };
  const Case cases[] = {
      {"msleep 0", ""},
      {"msleep abc", ""},
      {"msleep 0x1", ""},
      {"msleep 010", ""},
      {"msleep 1 2", "usage: msleep <msec>\nmsleep returned 1\n"},
      {"msleep", "usage: msleep <msec>\nmsleep returned 1\n"},
      {"msleep -5\necho after", "usage: msleep <msec>\nmsleep returned 1\n after\n"},
      {"msleep -0x1\necho after", "usage: msleep <msec>\nmsleep returned 1\n after\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.line);
    auto r = run_tarnwick({"-c", c.line}, {.timeout_ms = 10000});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, c.err);
  }
}

// The wait is a 32-bit microsecond count: 4294968 ms wraps to a short sleep.
TEST(Msleep, MicrosecondCountWrapsAt32Bits) {
  auto r = run_tarnwick({"-c", "msleep 4294968\necho done"}, {.timeout_ms = 10000});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, " done\n");
}

// if picks the first branch on a non-zero test status and the second on zero.
TEST(If, BranchesFollowTheTestStatus) {
  struct Case {
    const char *line;
    const char *err;
  };
  const Case cases[] = {
      {"if true ? echo yes : echo no", " no\n"},
      {"if false ? echo yes : echo no", " yes\n"},
      {"if nosuch x ? echo a : echo b", " a\n"},
      {"if false ? : echo no x", "if returned 1\n"},
      {"if true ? echo a :", ""},
      {"if true ? echo a b", ""},
      {"if false ? echo a b", " a b\n"},
      {"if true ? echo a", "usage: if <test> ? a : b\nif returned 1\n"},
      {"if true ? false : false", "if returned 1\n"},
      {"if false ? echo ? : echo :", " ?\n"},
      {"if echo t ? echo a : echo b c", " t\n b c\n"},
      // The first "?" ends the test, so the inner if sees too few words.
      {"if if false ? echo x : true ? echo y : echo z", "usage: if <test> ? a : b\n x\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.line);
    auto r = run_tarnwick({"-c", c.line});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, c.err);
  }
}

// A line without "?" or with nothing to test is a usage error and runs nothing.
TEST(If, MalformedTestIsAUsageError) {
  for (const char *line : {"if echo a b c d e", "if ? echo a : echo b"}) {
    SCOPED_TRACE(line);
    auto r = run_tarnwick({"-c", line});
    EXPECT_EQ(r.err, "usage: if <test> ? a : b\nif returned 1\n");
  }
}

// if hands its output slot to the branch it runs, never to the test.
TEST(If, PassesOutputSlotToTheBranch) {
  char *out = nullptr;
  testing::internal::CaptureStderr();
  EXPECT_EQ(run_command_line("if echo t ? echo yes : echo no", &out), 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), " t\n no\n");
  ASSERT_NE(out, nullptr);
  EXPECT_STREQ(out, "no ");
  free(out);
}

// echo writes " word" per word and hands back each word followed by a blank.
TEST(Echo, OutputSlot) {
  struct Case {
    const char *line;
    const char *err;
    const char *slot;  // null: no text stored
  };
  const Case cases[] = {
      {"echo a b", " a b\n", "a b "},
      {"echo", "\n", nullptr},
      {"echo\tx", " x\n", "x "},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.line);
    char *out = reinterpret_cast<char *>(1);  // must be overwritten
    out = nullptr;
    testing::internal::CaptureStderr();
    EXPECT_EQ(run_command_line(c.line, &out), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.err);
    if (c.slot) {
      ASSERT_NE(out, nullptr);
      EXPECT_STREQ(out, c.slot);
    } else {
      EXPECT_EQ(out, nullptr);
    }
    free(out);
  }
}

// run_command_words runs table rows only, silently, with no quit handling.
TEST(RunCommandWords, TableRowsOnly) {
  char w_true[] = "true", w_false[] = "false", w_quit[] = "quit", w_hash[] = "#x";
  char *t[] = {w_true, nullptr};
  char *f[] = {w_false, nullptr};
  char *q[] = {w_quit, nullptr};
  char *h[] = {w_hash, nullptr};
  testing::internal::CaptureStderr();
  EXPECT_EQ(run_command_words(1, t, nullptr), 0);
  EXPECT_EQ(run_command_words(1, f, nullptr), 1);
  EXPECT_EQ(run_command_words(1, q, nullptr), 1);
  EXPECT_EQ(run_command_words(1, h, nullptr), 1);
  EXPECT_EQ(run_command_words(0, t, nullptr), 1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}
