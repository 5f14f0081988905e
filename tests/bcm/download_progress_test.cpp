// SPDX-License-Identifier: Apache-2.0
// bcm -w and bcm -W show one progress line on a terminal and nothing through a pipe.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <algorithm>
#include <csignal>
#include <regex>
#include <string>
#include <sys/syscall.h>

#include "bcm/hcd_fixtures.h"
#include "bcm/hcd_progress.h"
#include "identify/catalogue.h"
#include "sim/sim.h"
#include "support/process.h"
#include "support/sample_board.h"

using namespace bcmtest;

namespace {

struct Totals {
  size_t records = 0;
  size_t bytes = 0;
};

Totals totals_of(const Bytes &file) {
  Totals t;
  for (const Bytes &p : expected_packets(file)) {
    t.records++;
    t.bytes += p.size();
  }
  return t;
}

// The line as the terminal shows it at the end: every record of every byte, once.
std::string final_line(const Totals &t) {
  return "Downloading: record " + std::to_string(t.records) + " of " + std::to_string(t.records) + ", " +
         std::to_string(t.bytes) + " of " + std::to_string(t.bytes) + " bytes, ";
}

// A file with records of both forms: with and without their type byte.
Bytes mixed_file() {
  Bytes file;
  for (int i = 0; i < 30; i++) {
    Bytes r = record(0xFC4C, Bytes(static_cast<size_t>(4 + i * 5), static_cast<uint8_t>(i)), i % 2 == 0);
    file.insert(file.end(), r.begin(), r.end());
  }
  Bytes launch = record(0xFC4E, {0xFF, 0xFF, 0xFF, 0xFF}, false);
  file.insert(file.end(), launch.begin(), launch.end());
  return file;
}

// A file of count small records and the launch record.
Bytes file_of(int count) {
  Bytes file;
  for (int i = 0; i < count; i++) {
    Bytes r = record(0xFC4C, Bytes(8, static_cast<uint8_t>(i)), true);
    file.insert(file.end(), r.begin(), r.end());
  }
  Bytes launch = record(0xFC4E, {0xFF, 0xFF, 0xFF, 0xFF}, true);
  file.insert(file.end(), launch.begin(), launch.end());
  return file;
}

// The lines a terminal shows of the output: a carriage return goes back to
// the start of the line, later text overwrites; trailing blanks dropped.
std::vector<std::string> screen_lines(const std::string &output) {
  std::vector<std::string> lines(1);
  size_t column = 0;
  for (char c : output) {
    if (c == '\n') {
      lines.emplace_back();
      column = 0;
    } else if (c == '\r') {
      column = 0;
    } else {
      std::string &line = lines.back();
      if (column < line.size())
        line[column] = c;
      else
        line.push_back(c);
      column++;
    }
  }
  for (std::string &line : lines) line.erase(line.find_last_not_of(' ') + 1);
  return lines;
}

// What the program wrote to the terminal, each piece that a carriage return or line end starts.
std::vector<std::string> pieces(const std::string &output) {
  std::vector<std::string> out(1);
  for (char c : output) {
    if (c == '\r' || c == '\n')
      out.emplace_back();
    else
      out.back().push_back(c);
  }
  return out;
}

// A file of count small records, the one at silent_at of an opcode the
// simulator is told not to answer, and the launch record.
constexpr uint16_t kUnansweredOpcode = 0xFC99;
Bytes file_silent_at(int count, int silent_at) {
  Bytes file;
  for (int i = 0; i < count; i++) {
    Bytes r = record(i == silent_at ? kUnansweredOpcode : 0xFC4C, Bytes(8, static_cast<uint8_t>(i)), true);
    file.insert(file.end(), r.begin(), r.end());
  }
  Bytes launch = record(0xFC4E, {0xFF, 0xFF, 0xFF, 0xFF}, true);
  file.insert(file.end(), launch.begin(), launch.end());
  return file;
}

// The seconds of the line, which vary from run to run, as "T".
std::string seconds_masked(const std::string &text) {
  return std::regex_replace(text, std::regex("[0-9]+\\.[0-9] s"), "T s");
}

// What the terminal received after the last draw of the line before limit,
// seconds masked, and how wide that draw was: how often the line was drawn
// before depends on the machine's speed, what follows its last draw does not.
struct AfterDraw {
  size_t width = 0;
  std::string rest;
};
AfterDraw after_last_draw(const std::string &output, size_t limit = std::string::npos) {
  size_t draw = output.rfind("\rDownloading: ", limit);
  if (draw == std::string::npos) return {0, "<no draw>"};
  size_t end = std::min(output.find_first_of("\r\n", draw + 1), output.size());
  return {end - draw - 1, seconds_masked(output.substr(end))};
}

std::string blank(size_t columns) { return "\r" + std::string(columns, ' ') + "\r"; }

// The line as the download leaves it after 60 of the 121 records of file_silent_at(120, 60).
const std::string kStoppedAt60 = "\rDownloading: record 60 of 121, 720 of 1448 bytes, T s\r\n";

// The calls a wait for the answer may sleep in; arm64 has only ppoll and pselect6.
const std::vector<long> kWaitCalls = {SYS_read, SYS_ppoll, SYS_pselect6,
#ifdef SYS_poll
                                      SYS_poll,
#endif
#ifdef SYS_select
                                      SYS_select,
#endif
};

// Blocked in the wait for the answer the simulator holds back: the record it
// holds back has come (whatever the program sent before it) and the program
// sleeps in a read.
bool waiting_for_the_answer(Sim &sim, int pid) {
  const SimBytes held = {0x01, kUnansweredOpcode & 0xFF, kUnansweredOpcode >> 8};
  constexpr size_t kPacketsAtMost = 200;
  for (size_t packets = 1;; packets++) {
    if (packets > kPacketsAtMost || !sim.wait_for_packets(packets)) return false;
    SimBytes got = sim.received();
    if (std::search(got.begin(), got.end(), held.begin(), held.end()) != got.end()) break;
  }
  return testsupport::wait_in_system_call(pid, kWaitCalls);
}

// A download of file_silent_at(120, 60) to a simulator that never answers the record held back.
class HeldAnswer : public testing::Test {
 protected:
  void SetUp() override {
    path = write_bytes(root.path() + "/silent.hcd", file_silent_at(120, 60));
    sim.add_rule({.opcode = kUnansweredOpcode, .action = SimAction::Silent});
    ASSERT_EQ(sim.start(), 0);
  }
  std::string commands() const { return "device -d " + sim.path() + "\nbcm -w " + path; }

  testsupport::TempDir root;
  std::string path;
  Sim sim{"broadcom"};
};

}  // namespace

// Log lines that come during a download start on a line of their own: the
// progress line is cleared before them and drawn again after.
TEST(DownloadProgress, OtherOutputStartsOnACleanLine) {
  testsupport::TempDir root;
  Bytes file = file_of(120);
  std::string path = write_bytes(root.path() + "/long.hcd", file);
  Sim sim("broadcom");
  ASSERT_EQ(sim.start(), 0);
  testsupport::PtySession terminal(TARNWICK_BIN, {"-c", "device -d " + sim.path() + "\nbcm -w " + path},
                                   {{"TARNWICK_ROOT", root.path()}, {"TARNWICK_LOG", "stderr"}});
  EXPECT_EQ(terminal.wait_exit(30000), 0);
  std::vector<std::string> lines = screen_lines(terminal.output());
  std::vector<std::string> segments;
  for (const std::string &line : lines)
    if (line.find("Loading segment") != std::string::npos) segments.push_back(line);
  EXPECT_EQ(segments, (std::vector<std::string>{"default Tarnwick: Loading segment 50",
                                                "default Tarnwick: Loading segment 100"}))
      << testing::PrintToString(terminal.output());
  // The line itself is whole at the end, on a line of its own.
  size_t finals = 0;
  for (const std::string &line : lines) finals += line.rfind(final_line(totals_of(file)), 0) == 0;
  EXPECT_EQ(finals, 1u) << testing::PrintToString(terminal.output());
}

// On a narrow terminal the line is cut to one column less than its width, so it never wraps.
TEST(DownloadProgress, LineFitsANarrowTerminal) {
  constexpr unsigned short kColumns = 40;
  testsupport::TempDir root;
  std::string path = write_bytes(root.path() + "/mixed.hcd", mixed_file());
  Sim sim("broadcom");
  ASSERT_EQ(sim.start(), 0);
  testsupport::PtySession terminal(TARNWICK_BIN, {"-c", "device -d " + sim.path() + "\nbcm -w " + path},
                                   {{"TARNWICK_ROOT", root.path()}}, kColumns);
  EXPECT_EQ(terminal.wait_exit(30000), 0);
  size_t drawn = 0;
  for (const std::string &piece : pieces(terminal.output())) {
    if (piece.rfind("Downloading", 0) != 0) continue;
    drawn++;
    EXPECT_EQ(piece.size(), kColumns - 1u) << testing::PrintToString(piece);
  }
  EXPECT_GT(drawn, 0u) << testing::PrintToString(terminal.output());
}

// On a terminal bcm -w ends with a line of every record and byte; through a pipe nothing of it appears.
TEST(DownloadProgress, FileDownloadShowsALineOnlyOnATerminal) {
  testsupport::TempDir root;
  Bytes file = mixed_file();
  std::string path = write_bytes(root.path() + "/mixed.hcd", file);
  Sim sim("broadcom");
  ASSERT_EQ(sim.start(), 0);
  std::string commands = "device -d " + sim.path() + "\nbcm -w " + path;
  std::map<std::string, std::string> env = {{"TARNWICK_ROOT", root.path()}};

  testsupport::PtySession terminal(TARNWICK_BIN, {"-c", commands}, env);
  EXPECT_EQ(terminal.wait_exit(30000), 0);
  std::string screen = terminal.output();
  size_t last = screen.rfind("\rDownloading: ");
  ASSERT_NE(last, std::string::npos) << screen;
  EXPECT_EQ(screen.compare(last + 1, final_line(totals_of(file)).size(), final_line(totals_of(file))), 0) << screen;
  EXPECT_TRUE(std::regex_search(screen.substr(last), std::regex("bytes, [0-9]+\\.[0-9] s\r\n"))) << screen;
  EXPECT_EQ(sim.snapshot().values["firmware"], concat(expected_packets(file)));

  auto piped = testsupport::run_tarnwick({"-c", commands}, {.env = env});
  EXPECT_EQ(piped.status, 0);
  EXPECT_EQ(piped.err.find("Downloading"), std::string::npos) << piped.err;
  EXPECT_EQ(piped.err.find('\r'), std::string::npos);
}

// bcm -W counts the records of the platform's built-in image.
TEST(DownloadProgress, DefaultImageOnATerminal) {
  testsupport::TempDir root;
  REQUIRE_SAMPLE_BOARD();
  ASSERT_TRUE(testsupport::copy_sample_board(root));
  const FirmwareEntry *row = testsupport::sample_board_row();
  ASSERT_NE(row, nullptr);
  Sim sim("broadcom");
  testsupport::make_sample_controller(sim);
  ASSERT_EQ(sim.start(), 0);
  testsupport::PtySession terminal(TARNWICK_BIN, {"-c", "device -d " + sim.path() + "\nbcm -W"},
                                   {{"TARNWICK_ROOT", root.path()}});
  EXPECT_EQ(terminal.wait_exit(30000), 0);
  Totals t = totals_of(Bytes(row->image_data, row->image_data + row->image_length));
  EXPECT_NE(terminal.output().find("\r" + final_line(t)), std::string::npos) << terminal.output();
}

// The count matches the records the download reader takes, wherever the stream is cut.
TEST(DownloadProgress, CountMatchesTheReaderAtEveryCut) {
  Bytes file = mixed_file();
  struct View {
    const Bytes *data;
    size_t length;
  };
  auto peek = [](const void *context, size_t offset, uint8_t *out) {
    const View &v = *static_cast<const View *>(context);
    if (offset > v.length || v.length - offset < 4) return false;
    std::copy_n(v.data->begin() + static_cast<long>(offset), 4, out);
    return true;
  };
  for (size_t cut = 0; cut <= file.size(); cut++) {
    SCOPED_TRACE("cut at " + std::to_string(cut));
    Bytes head(file.begin(), file.begin() + static_cast<long>(cut));
    View view{&file, cut};
    size_t wire = 0;
    size_t counted = hcd_count_records(peek, &view, &wire);
    ReadOutcome read = read_all_records(head);
    // A cut record is counted when its header is whole: the download then reports the cut at that record.
    EXPECT_GE(counted, read.records.size());
    EXPECT_LE(counted, read.records.size() + 1);
    if (read.last == 0) {
      EXPECT_EQ(counted, read.records.size());
      EXPECT_EQ(wire, concat(read.records).size());
    }
  }
}

// Every message of a download that runs out of time while the line is up,
// from the log, the wait and the transport, comes after a blank of the line
// as it was drawn; the line is drawn once more, whole, after them.
TEST_F(HeldAnswer, MessagesOfAFailingDownloadFollowABlankOfTheLine) {
  testsupport::PtySession terminal(TARNWICK_BIN, {"-c", commands()},
                                   {{"TARNWICK_ROOT", root.path()}, {"TARNWICK_LOG", "stderr"},
                                    {"TARNWICK_WAIT_MS", "100"}});
  EXPECT_EQ(terminal.wait_exit(30000), 0);
  AfterDraw after = after_last_draw(terminal.output(), terminal.output().find("error Tarnwick: read()"));
  EXPECT_EQ(after.rest, blank(after.width) +
                            "error Tarnwick: read() returned 110 (Connection timed out)\r\n"
                            "No answer to command 0xFC99 within 100 ms at 115200 baud: "
                            "check power, speed and RTS/CTS.\r\n"
                            "error Tarnwick: EVNT: Empty\r\n"
                            "error Tarnwick: Command result code was hosed!\r\n" +
                            kStoppedAt60 + "bcm returned -1\r\n")
      << testing::PrintToString(terminal.output());
  after = after_last_draw(terminal.output(), terminal.output().find("default Tarnwick: Loading segment 50"));
  EXPECT_EQ(after.rest.substr(0, after.width + 2), blank(after.width)) << testing::PrintToString(terminal.output());
}

// Ctrl-C at the prompt while the line is up: the interrupt's line end moves
// the cursor down, the line is blanked there and drawn once more, whole,
// before the command's messages.
TEST_F(HeldAnswer, InterruptAtThePromptEndsTheLine) {
  testsupport::PtySession terminal(TARNWICK_BIN, {}, {{"TARNWICK_ROOT", root.path()}, {"TARNWICK_WAIT_MS", "0"}});
  terminal.type("device -d " + sim.path() + "\n");
  ASSERT_TRUE(terminal.wait_for("baud.\r\n")) << terminal.output();
  terminal.type("bcm -w " + path + "\n");
  ASSERT_TRUE(waiting_for_the_answer(sim, terminal.pid())) << terminal.output();
  kill(terminal.pid(), SIGINT);
  ASSERT_TRUE(terminal.wait_for("hosed!\r\n")) << terminal.output();
  terminal.type("quit\n");
  EXPECT_EQ(terminal.wait_exit(), 0);
  // The interrupt's line end, then the blank.
  const std::string &screen = terminal.output();
  AfterDraw after = after_last_draw(screen, screen.find("\r\n\r ", screen.find("\rDownloading: ")));
  EXPECT_EQ(after.rest.substr(0, after.rest.find("tarnwick-> ")),
            "\r\n" + blank(after.width) + kStoppedAt60 +
                "bcm returned -1\r\n"
                "read() returned 4 (Interrupted system call)\r\n"
                "EVNT: Empty\r\n"
                "Command result code was hosed!\r\n")
      << testing::PrintToString(terminal.output());
}

// A program ended by a signal while the line is up (SIGTERM outside the
// service) leaves the line as last drawn: nothing blanks or follows it.
TEST_F(HeldAnswer, EndedWhileTheLineIsUpLeavesItAsDrawn) {
  testsupport::PtySession terminal(TARNWICK_BIN, {"-c", commands()},
                                   {{"TARNWICK_ROOT", root.path()}, {"TARNWICK_WAIT_MS", "0"}});
  ASSERT_TRUE(waiting_for_the_answer(sim, terminal.pid())) << terminal.output();
  kill(terminal.pid(), SIGTERM);
  EXPECT_EQ(terminal.wait_exit(30000), 128 + SIGTERM);
  AfterDraw after = after_last_draw(terminal.output());
  EXPECT_GT(after.width, 0u) << testing::PrintToString(terminal.output());
  EXPECT_EQ(after.rest, "") << testing::PrintToString(terminal.output());
}
