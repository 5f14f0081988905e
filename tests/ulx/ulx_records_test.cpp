// SPDX-License-Identifier: Apache-2.0
// Ulx record downloads from files and built-in images: what reaches the controller, what is refused, what is logged.
#include <gtest/gtest.h>

#include <cerrno>
#include <ctime>
#include <string>
#include <sys/stat.h>

#include "bcm/hcd.h"
#include "identify/firmware_name.h"
#include "support/process.h"
#include "ulx_fixture.h"

using testsupport::run_line;
using ulxtest::concat;
using ulxtest::h4_command;
using ulxtest::kept;
using ulxtest::recorded_sleeps;

namespace {

const SimBytes kInitA = h4_command(kSimUlxOpInitRecord, {0x10, 0x20, 0x30});
const SimBytes kInitB = h4_command(kSimUlxOpInitRecord, {});
const SimBytes kLaunch = h4_command(kSimUlxOpLaunch, {0x01});
const SimBytes kBoot = h4_command(kSimUlxOpBootRecord, SimBytes(255, 0xEE));

class UlxRecords : public ulxtest::UlxFixture {
 protected:
  SimBytes records() { return sim.snapshot().values[kSimUlxRecordsKey]; }
};

// Every record goes out whole, each answered before the next; 0xFF83 is followed by a 3 ms pause, not a wait.
TEST_F(UlxRecords, FileRecordsInOrderWithThePauseAfterTheLaunch) {
  std::string path = put("fw/ulx.hcd", concat({kInitA, kInitB, kLaunch, kBoot}));
  auto r = run_line(("ulx -w " + path).c_str());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(records(), kept({kInitA, kInitB, kLaunch, kBoot}));
  EXPECT_EQ(sent(kSimUlxOpLaunch), std::vector<SimBytes>{kLaunch});
  EXPECT_EQ(sent(kSimUlxOpBootRecord), std::vector<SimBytes>{kBoot});
  EXPECT_EQ(recorded_sleeps(), std::vector<unsigned>{3000});
  EXPECT_STREQ(get_firmware_name(), path.c_str());
}

// The stat lines of the file come first: its result, then its change time and size, one line each.
TEST_F(UlxRecords, FileInfoIsLogged) {
  std::string path = put("fw/ulx.hcd", concat({kInitA, kInitB}));
  struct stat info;
  ASSERT_EQ(stat(path.c_str(), &info), 0);
  log_capture_begin();
  EXPECT_EQ(ulx_load_file(path.c_str()), 0);
  std::string log = log_capture_end();
  char changed[64];
  struct tm local;
  ASSERT_NE(strftime(changed, sizeof changed, "%a %b %e %H:%M:%S %Y", localtime_r(&info.st_ctime, &local)), 0u);
  std::string expected = "info Tarnwick: stat_result=0 file path=" + path + "\n" +
                         "info Tarnwick: File last changed:" + changed + " File size=11 Bytes\n";
  EXPECT_EQ(log.substr(0, expected.size()), expected);
  EXPECT_EQ(ulx_log_file_info((path + ".missing").c_str()), -1);
}

// A missing file: the stat result, perror's line, the load error, -1, nothing sent.
TEST_F(UlxRecords, MissingFile) {
  std::string path = root.path() + "/nowhere.hcd";
  log_capture_begin();
  auto r = run_line(("ulx -w " + path).c_str());
  EXPECT_EQ(log_capture_end(), "info Tarnwick: stat_result=-1 file path=" + path + "\n" +
                                   "error Tarnwick: Unable to load HCD, file path=" + path + "\n");
  EXPECT_EQ(r.status, -1);
  EXPECT_EQ(r.err, "stat : No such file or directory\nulx returned -1\n");
  EXPECT_TRUE(sim.packets().empty());
}

// A record starting with 0x04 is refused: nothing of it is sent and the download ends with -1.
TEST_F(UlxRecords, RecordWithoutTheCommandTypeIsRefused) {
  SimBytes event_like = kInitA;
  event_like[0] = 0x04;
  std::string path = put("fw/bad.hcd", concat({kInitB, event_like, kBoot}));
  log_capture_begin();
  errno = 0;
  EXPECT_EQ(ulx_load_file(path.c_str()), -1);
  EXPECT_EQ(errno, EBADMSG);
  std::string log = log_capture_end();
  EXPECT_TRUE(log.ends_with("error Tarnwick: No HCI command at first byte-0x01, first byte=0x4\n")) << log;
  EXPECT_EQ(records(), kept({kInitB}));
  EXPECT_TRUE(sent(kSimUlxOpBootRecord).empty());
}

// A record the controller rejects ends the download with -1 and the two error lines.
TEST_F(UlxRecords, RejectedRecordEndsTheDownload) {
  std::string path = put("fw/ulx.hcd", concat({kInitA, kInitB, kBoot}));
  sim.add_rule({.opcode = kSimUlxOpInitRecord, .action = SimAction::Answer});
  sim.add_rule({.opcode = kSimUlxOpInitRecord, .action = SimAction::Status, .status = 0x0C});
  log_capture_begin();
  EXPECT_EQ(ulx_load_file(path.c_str()), -1);
  std::string log = log_capture_end();
  EXPECT_TRUE(log.ends_with("error Tarnwick: EVNT: Invalid opcode Got:[0xe 0x4 0x1 0x80 0xff 0xc], waiting for "
                            "[0xff80] !\nerror Tarnwick: Command result code was hosed!\n"))
      << log;
  EXPECT_TRUE(sent(kSimUlxOpBootRecord).empty());
}

// A file cut at any offset sends the whole records before the cut and ends with 0, never more.
TEST_F(UlxRecords, FileCutAtEveryOffset) {
  const std::vector<SimBytes> all = {kInitA, kInitB, h4_command(kSimUlxOpBootRecord, {0x01, 0x02})};
  SimBytes file = concat(all);
  for (size_t cut = 0; cut <= file.size(); cut++) {
    SCOPED_TRACE(cut);
    sim.modify([](SimState &s) { s.values.erase(kSimUlxRecordsKey); });
    std::vector<SimBytes> whole;
    size_t end = 0;
    for (const SimBytes &r : all)
      if ((end += r.size()) <= cut) whole.push_back(r);
    std::string path = put("fw/cut.hcd", SimBytes(file.begin(), file.begin() + cut));
    EXPECT_EQ(ulx_load_file(path.c_str()), 0);
    EXPECT_EQ(records(), kept(whole));
  }
}

// Without a chip name (the version read fails) nothing is sent: -1 with EBADMSG and no message of
// its own beyond the read's.
TEST_F(UlxRecords, NoChipNoDownload) {
  sim.add_rule({.opcode = 0x1001, .action = SimAction::Short, .keep = 3});
  std::string path = put("fw/ulx.hcd", kInitA);
  errno = 0;
  std::string err = testsupport::capture_stderr([&] { EXPECT_EQ(ulx_load_file(path.c_str()), -1); });
  EXPECT_EQ(errno, EBADMSG);
  EXPECT_EQ(err, "Reply to Read Local Version is too short (3 parameter bytes).\n");
  EXPECT_TRUE(sent(kSimUlxOpInitRecord).empty());
}

// A version query that fails names the chip "ULXBGA" and is not asked again: each download goes
// out whole, with one query for the life of the process, and none is refused.
TEST_F(UlxRecords, FailedVersionQueryStillDownloads) {
  sim.modify([](SimState &s) { s.manufacturer = settings::kKolvaCompanyId; });
  sim.add_rule({.opcode = 0xFE1F, .action = SimAction::Status, .status = 0x01});
  std::string path = put("fw/ulx.hcd", concat({kInitA, kInitB}));
  for (int download = 0; download < 2; download++) {
    SCOPED_TRACE(download);
    auto r = run_line(("ulx -w " + path).c_str());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err.find("ulx returned"), std::string::npos) << r.err;
  }
  EXPECT_EQ(records(), kept({kInitA, kInitB, kInitA, kInitB}));
  EXPECT_EQ(sent(0xFE1F).size(), 1u);
  EXPECT_STREQ(platform_chip_name(), "ULXBGA");
}

struct ImageCase {
  const char *what;
  SimBytes image;
  int result;
  std::vector<SimBytes> sent;
  const char *log_end;  // how the log ends, or "" for no error
};

// Built-in images may carry the type byte or not; what cannot be read whole is refused.
TEST_F(UlxRecords, BuiltInImageRecords) {
  const SimBytes untyped_a(kInitA.begin() + 1, kInitA.end());
  const SimBytes untyped_boot(kBoot.begin() + 1, kBoot.end());
  const ImageCase cases[] = {
      {"with type bytes", concat({kInitA, kInitB, kBoot}), 0, {kInitA, kInitB, kBoot}, ""},
      {"without type bytes", concat({untyped_a, untyped_boot}), 0, {kInitA, kBoot}, ""},
      {"mixed", concat({untyped_a, kInitB}), 0, {kInitA, kInitB}, ""},
      {"empty", {}, 0, {}, ""},
      {"no type byte and length 0", concat({kInitA, {0x80, 0xFF, 0x00}, kInitB}), -1, {kInitA},
       "error Tarnwick: Packet read FAILED\n"},
      {"cut in the parameters", concat({kInitA, SimBytes(kBoot.begin(), kBoot.begin() + 100)}), -1, {kInitA},
       "error Tarnwick: Packet read FAILED\n"},
      {"cut in a header", concat({kInitA, {0x01, 0x80}}), -1, {kInitA},
       "error Tarnwick: Can't read HCI command header 4 bytes, from HCD file!!! result=2\n"},
  };
  for (const ImageCase &c : cases) {
    SCOPED_TRACE(c.what);
    ulxtest::register_image_row(root, "ULXBGA", c.image);
    sim.modify([](SimState &s) { s.values.erase(kSimUlxRecordsKey); });
    log_capture_begin();
    errno = 0;
    EXPECT_EQ(ulx_send_records(ulx_read_image_record), c.result);
    std::string log = log_capture_end();
    if (c.result != 0) {
      EXPECT_EQ(errno, EBADMSG);
      EXPECT_TRUE(log.ends_with(c.log_end)) << log;
    }
    EXPECT_EQ(records(), kept(c.sent));
  }
}

// A platform without a catalogue row has no image: the header read fails with -1.
TEST_F(UlxRecords, NoImageForThePlatform) {
  catalogue_clear();
  log_capture_begin();
  EXPECT_EQ(ulx_send_records(ulx_read_image_record), -1);
  std::string log = log_capture_end();
  EXPECT_TRUE(log.ends_with("error Tarnwick: Can't read HCI command header 4 bytes, from HCD file!!! result=-1\n"))
      << log;
}

}  // namespace

namespace {

// On a terminal ulx -w ends with a line of every record and byte of the file; through a pipe nothing of it appears.
TEST(UlxDownloadProgress, FileDownloadShowsALineOnlyOnATerminal) {
  testsupport::TempDir root;
  SimBytes file = concat({kInitA, kInitB, kLaunch, kBoot});
  std::string path = root.write("ulx.hcd", std::string(file.begin(), file.end()));
  Sim sim("ulx");
  ASSERT_EQ(sim.start(), 0);
  std::string commands = "device -d " + sim.path() + "\nulx -w " + path;
  std::map<std::string, std::string> env = {{"TARNWICK_ROOT", root.path()}};
  const std::string final_line = "Downloading: record 4 of 4, " + std::to_string(file.size()) + " of " +
                                 std::to_string(file.size()) + " bytes, ";

  testsupport::PtySession terminal(TARNWICK_BIN, {"-c", commands}, env);
  EXPECT_EQ(terminal.wait_exit(30000), 0);
  std::string screen = terminal.output();
  size_t last = screen.rfind("\rDownloading: ");
  ASSERT_NE(last, std::string::npos) << screen;
  EXPECT_EQ(screen.compare(last + 1, final_line.size(), final_line), 0) << screen;
  EXPECT_EQ(sim.snapshot().values[kSimUlxRecordsKey], kept({kInitA, kInitB, kLaunch, kBoot}));

  auto piped = testsupport::run_tarnwick({"-c", commands}, {.env = env});
  EXPECT_EQ(piped.status, 0);
  EXPECT_EQ(piped.err.find("Downloading"), std::string::npos) << piped.err;
  EXPECT_EQ(piped.err.find('\r'), std::string::npos) << piped.err;
}

}  // namespace
