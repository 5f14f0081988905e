// SPDX-License-Identifier: Apache-2.0
// "RunCommand" without a bus: the reply gathers the texts the handlers stored,
// in order, each with a line end, however long the output grows.
#include <gtest/gtest.h>

#include <string>

#include "service/service_request.h"

namespace {

// What the commands print on the terminal is theirs and not the reply's: held
// out of the test's own output.
ServiceReply run_commands(const std::string &commands) {
  ServiceRequest request;
  request.command = {ParamState::Text, commands};
  ServiceReply reply;
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  service_run_command(request, &reply);
  testing::internal::GetCapturedStderr();
  testing::internal::GetCapturedStdout();
  return reply;
}

}  // namespace

TEST(ServiceRunCommand, OutputOfManyLinesArrivesWholeAndInOrder) {
  std::string commands, expected;
  for (int i = 0; i < 400; i++) {
    std::string word(1 + i % 61, static_cast<char>('a' + i % 26));
    commands += "echo " + word + " " + std::to_string(i) + "\n";
    expected += word + " " + std::to_string(i) + " \n";
    if (i % 97 == 0) commands += "true\n";  // a line with no text adds nothing
  }
  ServiceReply reply = run_commands(commands);
  EXPECT_EQ(reply.result, 0);
  EXPECT_TRUE(reply.has_output);
  EXPECT_EQ(reply.output, expected);
}

TEST(ServiceRunCommand, AFailingLineEndsTheRunAndKeepsTheOutputBeforeIt) {
  struct Case {
    const char *commands;
    int result;
    const char *output;  // null: no output
  };
  const Case cases[] = {
      {"echo one\nfalse\necho never", 1, "one \n"},
      {"false\necho never", 1, nullptr},
      {"\n\n", 1, nullptr},
      {"echo a\n\necho b", 0, "a \nb \n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.commands);
    ServiceReply reply = run_commands(c.commands);
    EXPECT_EQ(reply.result, c.result);
    EXPECT_EQ(reply.has_output, c.output != nullptr);
    EXPECT_EQ(reply.output, c.output ? c.output : "");
  }
}
