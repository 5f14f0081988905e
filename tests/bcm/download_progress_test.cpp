// SPDX-License-Identifier: Apache-2.0
// bcm -w and bcm -W show one progress line on a terminal and nothing through a pipe.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <regex>
#include <string>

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
