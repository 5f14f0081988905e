// SPDX-License-Identifier: Apache-2.0
// HCD records and their download, against a scripted controller on a socketpair.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "base/log.h"
#include "bcm/hcd.h"
#include "hcd_fixtures.h"
#include "identify/firmware_name.h"
#include "support/process.h"
#include "support/sim_fixture.h"
#include "support/sleep_recorder.h"

using namespace bcmtest;
using testsupport::TempDir;

namespace {

Bytes params_of(size_t n, uint8_t seed) {
  Bytes p;
  for (size_t i = 0; i < n; i++) p.push_back(static_cast<uint8_t>(seed + i));
  return p;
}

// Three vendor records of different sizes, each with or without its type byte.
Bytes three_records(bool first_typed, bool second_typed, bool third_typed) {
  return cat({record(0xFC4C, params_of(20, 1), first_typed), record(0xFC4C, params_of(255, 9), second_typed),
              record(0xFC4E, {0xFF, 0xFF, 0xFF, 0xFF}, third_typed)});
}


}  // namespace

// Whatever mix of type bytes a file uses, the reader hands out the same packets.
TEST(HcdReader, TypeBytesPresentAbsentOrMixedGiveIdenticalPackets) {
  ReadOutcome reference = read_all_records(three_records(true, true, true));
  ASSERT_EQ(reference.last, 0);
  ASSERT_EQ(reference.records.size(), 3u);
  EXPECT_EQ(reference.records[0], record(0xFC4C, params_of(20, 1), true));
  EXPECT_EQ(reference.records[1].size(), 259u);
  for (int mask = 0; mask < 8; mask++) {
    SCOPED_TRACE(mask);
    ReadOutcome got = read_all_records(three_records(mask & 1, mask & 2, mask & 4));
    EXPECT_EQ(got.last, 0);
    EXPECT_EQ(got.records, reference.records);
  }
}

// Malformed sources end with the documented message and errno, after the good records.
TEST(HcdReader, MalformedSourcesEndWithTheirMessage) {
  struct Case {
    const char *name;
    Bytes data;
    size_t good_records;
    int result;
    const char *log;
  };
  const Bytes good = record(0xFC4C, params_of(8, 3), false);
  const Case cases[] = {
      {"empty", {}, 0, 0, ""},
      {"one stray byte", cat({good, {0x4C}}), 1, -1, "error Tarnwick: HCD file corrupt!\n"},
      {"three stray bytes", cat({good, {0x4C, 0xFC, 0x10}}), 1, -1, "error Tarnwick: HCD file corrupt!\n"},
      {"cut inside parameters", cat({good, Bytes(good.begin(), good.end() - 1)}), 1, -1,
       "error Tarnwick: Packet read FAILED\n"},
      {"non-vendor opcode", cat({good, record(0x0C03, {}, true)}), 1, -1,
       "error Tarnwick: HCI command is messed up: 74\n"},
      {"non-vendor opcode without type byte", record(0x0C03, {0x00}, false), 0, -1,
       "error Tarnwick: HCI command is messed up: 74\n"},
      {"no type byte and no parameters", cat({record(0xFC4E, {}, false), good}), 0, -1,
       "error Tarnwick: HCD record without type byte has no parameters\n"},
      {"typed record with no parameters", record(0xFC2F, {}, true), 1, 0, ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    log_capture_begin();
    errno = 0;
    ReadOutcome got = read_all_records(c.data);
    EXPECT_EQ(log_capture_end(), c.log);
    EXPECT_EQ(got.records.size(), c.good_records);
    EXPECT_EQ(got.last, c.result);
    if (c.result < 0) {
      EXPECT_EQ(errno, EBADMSG);
    }
  }
}

// Cutting a real patch at every offset gives either its whole records or a clear error.
TEST(HcdReader, RealPatchCutAtEveryOffset) {
  REQUIRE_SHARED_FIXTURE(shared_hcd_dir() + "/BCM4343A2.hcd");
  const Bytes file = load_bytes(shared_hcd_dir() + "/BCM4343A2.hcd");
  const std::vector<size_t> starts = record_starts(file);
  ASSERT_EQ(starts.size(), 30u);
  const std::vector<Bytes> all = read_all_records(file).records;
  ASSERT_EQ(all.size(), 30u);
  for (size_t cut = 0; cut <= file.size(); cut++) {
    Bytes part(file.begin(), file.begin() + static_cast<long>(cut));
    ReadOutcome got = read_all_records(part);
    size_t whole = 0;
    bool boundary = cut == file.size();
    for (size_t s : starts) {
      if (s == cut) boundary = true;
      if (s < cut && s + 3 + file[s + 2] <= cut) whole++;
    }
    ASSERT_EQ(got.records.size(), whole) << "cut at " << cut;
    ASSERT_EQ(got.last, boundary ? 0 : -1) << "cut at " << cut;
    for (size_t i = 0; i < whole; i++) ASSERT_EQ(got.records[i], all[i]);
  }
}

// A real-patch test without its file skips in a plain run and fails when CI is set.
TEST(HcdFixtures, MissingFixtureFailsUnderCiAndSkipsOtherwise) {
  TempDir empty;
  struct Case {
    const char *ci;  // null: CI unset
    int status;
    const char *says;
  };
  const Case cases[] = {
      {nullptr, 0, "shared fixture not found: "},
      {"", 0, "shared fixture not found: "},
      {"0", 0, "shared fixture not found: "},
      {"1", 1, "missing input (CI is set): shared fixture not found: "},
      {"true", 1, "missing input (CI is set): shared fixture not found: "},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.ci ? c.ci : "(unset)");
    testsupport::RunOptions options;
    options.env["TARNWICK_SHARED_DIR"] = empty.path();
    if (c.ci) options.env["CI"] = c.ci;
    else options.unset_env.push_back("CI");
    testsupport::RunResult r = testsupport::run_program(
        "/proc/self/exe", {"--gtest_filter=HcdReader.RealPatchCutAtEveryOffset"}, options);
    EXPECT_EQ(r.status, c.status) << r.out;
    EXPECT_NE(r.out.find(std::string(c.says) + empty.path() + "/fixtures/hcd/BCM4343A2.hcd"), std::string::npos)
        << r.out;
  }
}

// The end-to-end runs whose inputs are missing (the sample board, an outside
// program) skip in a plain run and fail when CI is set, as the fixtures do.
TEST(MissingInputs, FailUnderCiAndSkipOtherwise) {
  TempDir empty;
  struct Input {
    const char *test;
    std::string variable, value;  // what takes the input away
    std::string says;
  };
  const Input inputs[] = {
      {"BootThroughTheBinary.FullBootReachesTheController", "TARNWICK_SAMPLE_BOARD", empty.path(),
       "no sample board in " + empty.path()},
      {"SampleBoardBus.RunBuiltinScriptBootsTheSampleBoard", "TARNWICK_SAMPLE_BOARD", empty.path(),
       "no sample board in " + empty.path()},
      {"BroadcomSim.Hex2hcdFilesDownloadByteForByte", "PATH", empty.path(),
       "hex2hcd not found (Debian package bluez)"},
      {"ServiceBus.GdbusClientGetsTheReplyDictionary", "PATH", empty.path(),
       "dbus-daemon not found (Debian package dbus-daemon)"},
      {"TracePeers.BootSequence", "PATH", empty.path(), "btmon not found (Debian package bluez)"},
  };
  for (const Input &input : inputs) {
    for (const char *ci : {static_cast<const char *>(nullptr), "1"}) {
      SCOPED_TRACE(std::string(input.test) + (ci ? ", CI=1" : ", CI unset"));
      testsupport::RunOptions options;
      options.env[input.variable] = input.value;
      if (ci) options.env["CI"] = ci;
      else options.unset_env.push_back("CI");
      testsupport::RunResult r =
          testsupport::run_program("/proc/self/exe", {std::string("--gtest_filter=") + input.test}, options);
      EXPECT_EQ(r.status, ci ? 1 : 0) << r.out;
      std::string shown = ci ? "missing input (CI is set): " + input.says : input.says;
      EXPECT_NE(r.out.find(shown), std::string::npos) << r.out;
      EXPECT_NE(r.out.find(ci ? "[  FAILED  ] " : "[  SKIPPED ] "), std::string::npos) << r.out;
    }
  }
}

// Each real patch goes to the controller record by record, exactly as in the file.
TEST(HcdDownload, RealPatchesArriveRecordByRecord) {
  testsupport::SleepRecorder sleeps;  // settle times are recorded, not slept
  struct Case {
    const char *file;
    size_t records;
  };
  for (const Case &c : {Case{"BCM4343A2.hcd", 30}, Case{"BCM43430A1.hcd", 121}, Case{"BCM4345C0.hcd", 323}}) {
    SCOPED_TRACE(c.file);
    std::string path = shared_hcd_dir() + "/" + c.file;
    REQUIRE_SHARED_FIXTURE(path);
    ScriptPeer peer;
    EXPECT_EQ(download_file(path, "BCM4345C0"), 0);
    std::vector<Bytes> got = peer.received();
    ASSERT_EQ(got.size(), c.records + 1);
    EXPECT_EQ(got[0], kMinidriver);
    std::vector<Bytes> want = expected_packets(load_bytes(path));
    EXPECT_EQ(std::vector<Bytes>(got.begin() + 1, got.end()), want);
    EXPECT_EQ(opcode_of(got.back()), 0xFC4E);
  }
}

// A real patch cut at record boundaries and inside records sends the whole records before the cut.
TEST(HcdDownload, CutRealPatchSendsWholeRecordsThenReportsTheCut) {
  REQUIRE_SHARED_FIXTURE(shared_hcd_dir() + "/BCM4343A2.hcd");
  const Bytes file = load_bytes(shared_hcd_dir() + "/BCM4343A2.hcd");
  const std::vector<Bytes> all = read_all_records(file).records;
  std::vector<size_t> starts = record_starts(file);
  starts.push_back(file.size());
  TempDir dir;
  testsupport::SleepRecorder sleeps;  // each download's settle time, recorded
  for (size_t r = 0; r + 1 < starts.size(); r++) {
    size_t begin = starts[r], length = starts[r + 1] - begin;
    struct Cut {
      size_t at;
      int status;
      const char *log;
    };
    for (const Cut &cut : {Cut{begin, 0, nullptr}, Cut{begin + 2, -1, "HCD file corrupt!"},
                           Cut{begin + std::max<size_t>(4, length / 2), -1, "Packet read FAILED"}}) {
      SCOPED_TRACE("record " + std::to_string(r) + " cut at " + std::to_string(cut.at));
      std::string path = write_bytes(dir.path() + "/cut.hcd", Bytes(file.begin(), file.begin() + static_cast<long>(cut.at)));
      ScriptPeer peer;
      log_capture_begin();
      EXPECT_EQ(download_file(path, "BCM4343A2"), cut.status);
      std::string log = log_capture_end();
      if (cut.log) {
        EXPECT_NE(log.find(cut.log), std::string::npos) << log;
      }
      std::vector<Bytes> got = peer.received();
      ASSERT_EQ(got.size(), r + 1);
      EXPECT_EQ(std::vector<Bytes>(got.begin() + 1, got.end()), std::vector<Bytes>(all.begin(), all.begin() + r));
    }
  }
  EXPECT_EQ(sleeps.slept(), std::vector<uint64_t>(3 * (starts.size() - 1), 50000));
}

// A UART may deliver the two announcement digits apart; a second digit well inside the bound is taken.
TEST(HcdDownload, LaunchAnnouncementDigitsMayArriveApart) {
  testsupport::SleepRecorder sleeps;  // settle times are recorded, not slept
  TempDir dir;
  std::string path = write_bytes(dir.path() + "/empty.hcd", {});
  ScriptPeer peer([](const Bytes &packet) { return cat({complete(opcode_of(packet)), {'4'}}); });
  std::thread late([&] {
    for (int waited = 0; waited < 5000 && peer.received().empty(); waited++) usleep(1000);
    usleep(100000);
    const uint8_t second = '2';
    EXPECT_EQ(write(peer.controller_fd(), &second, 1), 1);
  });
  log_capture_begin();
  EXPECT_EQ(download_file(path, "BCM4325"), 0);
  late.join();
  EXPECT_EQ(log_capture_end(), "");
  EXPECT_EQ(peer.pending_for_host(), 0u);
}

// An empty file sends only Download Minidriver and succeeds.
TEST(HcdDownload, EmptyFileSendsOnlyMinidriver) {
  TempDir dir;
  std::string path = write_bytes(dir.path() + "/empty.hcd", {});
  ScriptPeer peer;
  testsupport::SleepRecorder sleeps;
  EXPECT_EQ(download_file(path, "BCM4350C5"), 0);
  EXPECT_EQ(peer.received(), std::vector<Bytes>{kMinidriver});
  // The minidriver gets its 50 ms once, after its Command Complete.
  EXPECT_EQ(sleeps.slept(), std::vector<uint64_t>{50000});
}

// The launch announcement is read for the four chips that send it, and only for them.
TEST(HcdDownload, LaunchAnnouncement) {
  testsupport::SleepRecorder sleeps;  // settle times are recorded, not slept
  EXPECT_EQ(hcd_announcement_second_digit_ms, 500u);  // what the program keeps
  hcd_announcement_second_digit_ms = 100;             // the lone-digit case below ends sooner
  struct Case {
    const char *chip;
    std::string announcement;
    bool close_after;
    int status;
    const char *log;
    size_t left_unread;
  };
  const Case cases[] = {
      {"BCM4329B1", "12", false, 0, "", 0},
      {"BCM4325", "07", false, 0, "", 0},
      {"BCM4329C0", "99", false, 0, "", 0},
      {"BCM20710", "00", false, 0, "", 0},
      {"BCM4329B1", "1x", false, -1, "error Tarnwick: Bad response from launch anouncement\n", 0},
      {"BCM20710", "\x01" "2", false, -1, "error Tarnwick: Bad response from launch anouncement\n", 0},
      {"BCM4329B1", "1", true, -1, "error Tarnwick: Didn't receive enough data\n", 0},
      // One digit on a line that stays up: the wait for the second is bounded.
      {"BCM4325", "1", false, -1, "error Tarnwick: Didn't receive enough data\n", 0},
      {"BCM4355C0", "12", false, 0, "", 2},
  };
  TempDir dir;
  std::string path = write_bytes(dir.path() + "/empty.hcd", {});
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.chip) + " " + c.announcement);
    ScriptPeer peer([&](const Bytes &packet) {
      Bytes answer = complete(opcode_of(packet));
      answer.insert(answer.end(), c.announcement.begin(), c.announcement.end());
      return answer;
    });
    if (c.close_after) peer.close_after_answer();
    log_capture_begin();
    errno = 0;
    EXPECT_EQ(download_file(path, c.chip), c.status);
    EXPECT_EQ(log_capture_end(), c.log);
    EXPECT_EQ(peer.pending_for_host(), c.left_unread);
  }
}

// Waits: a foreign or failed Command Complete fails the download, other events are skipped.
TEST(HcdDownload, CommandCompleteRules) {
  testsupport::SleepRecorder sleeps;  // settle times are recorded, not slept
  struct Case {
    const char *name;
    Bytes answer_to_record;  // what the controller sends for the first record
    int status;
    const char *log;
    int err;
  };
  const Case cases[] = {
      {"foreign Command Complete", complete(0xFC4E), -1,
       "error Tarnwick: EVNT: Invalid opcode Got:[0xe 0x4 0x1 0x4e 0xfc 0x0], waiting for [0xfc4c] !\n"
       "error Tarnwick: Command result code was hosed!\n",
       EBADMSG},
      {"non-zero status", complete(0xFC4C, 0x12), -1,
       "error Tarnwick: EVNT: Invalid opcode Got:[0xe 0x4 0x1 0x4c 0xfc 0x12], waiting for [0xfc4c] !\n"
       "error Tarnwick: Command result code was hosed!\n",
       EBADMSG},
      {"two allowed packets", complete(0xFC4C, 0, {}, 2), -1,
       "error Tarnwick: EVNT: Invalid opcode Got:[0xe 0x4 0x2 0x4c 0xfc 0x0], waiting for [0xfc4c] !\n"
       "error Tarnwick: Command result code was hosed!\n",
       EBADMSG},
      {"Command Status first", cat({event(0x0F, {0x00, 0x01, 0x4C, 0xFC}), complete(0xFC4C)}), 0,
       "error Tarnwick: EVNT: Previous command did not complete yet: 0F\n", 0},
      {"empty event", event(0x0E, {0x01, 0x4C}), -1,
       "error Tarnwick: EVNT: Empty\nerror Tarnwick: Command result code was hosed!\n", EIO},
  };
  TempDir dir;
  std::string path = write_bytes(dir.path() + "/one.hcd", record(0xFC4C, params_of(6, 0), false));
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ScriptPeer peer([&](const Bytes &packet) {
      return opcode_of(packet) == 0xFC4C ? c.answer_to_record : complete(opcode_of(packet));
    });
    log_capture_begin();
    errno = 0;
    EXPECT_EQ(download_file(path, "BCM4350C5"), c.status);
    EXPECT_EQ(log_capture_end(), c.log);
    if (c.err) {
      EXPECT_EQ(errno, c.err);
    }
    EXPECT_EQ(peer.received().size(), 2u);
  }
}

// A wrong answer to Download Minidriver stops before any record is read.
TEST(HcdDownload, MinidriverFailureStopsBeforeRecords) {
  TempDir dir;
  std::string path = write_bytes(dir.path() + "/one.hcd", record(0xFC4C, params_of(6, 0), false));
  ScriptPeer peer([](const Bytes &) { return complete(0xFC2E, 0x01); });
  log_capture_begin();
  EXPECT_EQ(download_file(path, "BCM4350C5"), -1);
  EXPECT_EQ(log_capture_end(),
            "error Tarnwick: EVNT: Invalid opcode Got:[0xe 0x4 0x1 0x2e 0xfc 0x1], waiting for [0xfc2e] !\n"
            "error Tarnwick: *** Command failed!\n");
  EXPECT_EQ(peer.received(), std::vector<Bytes>{kMinidriver});
}

// A record of another command group fails before any of it is sent.
TEST(HcdDownload, NonVendorRecordIsNotSent) {
  testsupport::SleepRecorder sleeps;  // settle times are recorded, not slept
  TempDir dir;
  Bytes file = cat({record(0xFC4C, params_of(6, 0), false), record(0x0C03, {}, true)});
  std::string path = write_bytes(dir.path() + "/bad.hcd", file);
  ScriptPeer peer;
  log_capture_begin();
  EXPECT_EQ(download_file(path, "BCM4350C5"), -1);
  EXPECT_EQ(log_capture_end(), "error Tarnwick: HCI command is messed up: 74\n");
  EXPECT_EQ(peer.received().size(), 2u);
}

// A long download logs one progress line per fifty records.
TEST(HcdDownload, ProgressEveryFiftyRecords) {
  testsupport::SleepRecorder sleeps;  // settle times are recorded, not slept
  TempDir dir;
  Bytes file;
  for (int i = 0; i < 120; i++) file = cat({file, record(0xFC4C, params_of(10, static_cast<uint8_t>(i)), false)});
  std::string path = write_bytes(dir.path() + "/long.hcd", file);
  ScriptPeer peer;
  log_capture_begin();
  EXPECT_EQ(download_file(path, "BCM4350C5"), 0);
  EXPECT_EQ(log_capture_end(), "default Tarnwick: Loading segment 50\ndefault Tarnwick: Loading segment 100\n");
  EXPECT_EQ(peer.received().size(), 121u);
}

// On the kernel-driver transport the download writes through write_raw and reads no announcement.
TEST(HcdDownload, DriverTransportUsesWriteRawAndSkipsAnnouncement) {
  testsupport::SleepRecorder sleeps;  // settle times are recorded, not slept
  TempDir dir;
  Bytes file = record(0xFC4C, params_of(6, 0), false);
  std::string path = write_bytes(dir.path() + "/one.hcd", file);
  ScriptPeer peer(ScriptPeer::acknowledge, /*driver=*/true);
  ASSERT_EQ(transport.handle, 0);
  EXPECT_EQ(download_file(path, "BCM4329B1"), 0);
  EXPECT_EQ(peer.received(), (std::vector<Bytes>{kMinidriver, record(0xFC4C, params_of(6, 0), true)}));
}

// A packet is written straight only onto the current UART's own descriptor; any other goes to the device.
TEST(HcdDownload, DirectWritesGoOnlyToTheCurrentUart) {
  ScriptPeer peer;
  int other[2];
  ASSERT_EQ(pipe2(other, O_NONBLOCK | O_CLOEXEC), 0);
  EXPECT_EQ(bcm_write_packet(other[1], kMinidriver.data(), kMinidriver.size()),
            static_cast<ssize_t>(kMinidriver.size()));
  EXPECT_EQ(bcm_wait_complete(0xFC2E), 0);  // the device answered it
  char byte;
  EXPECT_EQ(read(other[0], &byte, 1), -1);  // nothing reached the other descriptor
  close(other[0]);
  close(other[1]);
  EXPECT_EQ(peer.received(), std::vector<Bytes>{kMinidriver});
}

// With no device open the download fails at once and touches no descriptor.
TEST(HcdDownload, NoDeviceFailsWithoutIo) {
  transport_reset();
  TempDir dir;
  std::string path = write_bytes(dir.path() + "/one.hcd", record(0xFC4C, {1}, false));
  log_capture_begin();
  errno = 0;
  EXPECT_EQ(download_file(path, "BCM4350C5"), -1);
  EXPECT_EQ(errno, ENODEV);
  EXPECT_EQ(log_capture_end(), "error Tarnwick: Unable to setup device for config\n");
}

namespace {

// Answers Read Local Version with a Broadcom subversion, everything else with success.
ScriptPeer::Responder versioned(uint16_t subversion) {
  return [subversion](const Bytes &packet) {
    if (opcode_of(packet) == 0x1001)
      return complete(0x1001, 0, {0x06, 0x00, 0x10, 0x06, 0x0F, 0x00, static_cast<uint8_t>(subversion),
                                  static_cast<uint8_t>(subversion >> 8)});
    return complete(opcode_of(packet));
  };
}

std::vector<Bytes> without_version_queries(const std::vector<Bytes> &packets) {
  std::vector<Bytes> out;
  for (const Bytes &p : packets)
    if (opcode_of(p) != 0x1001) out.push_back(p);
  return out;
}

}  // namespace

// A subversion list picks the file of the controller's subversion and names the whole list.
TEST(HcdFile, SubversionListPicksTheMatchingFile) {
  testsupport::SleepRecorder sleeps;  // settle times are recorded, not slept
  TempDir dir;
  std::string a = write_bytes(dir.path() + "/a.hcd", record(0xFC4C, {0xAA}, false));
  std::string b = write_bytes(dir.path() + "/b.hcd", record(0xFC4C, {0xBB}, false));
  std::string list = "0x4106:" + a + ",0x4208:" + b;
  ScriptPeer peer(versioned(0x4208));
  log_capture_begin();
  EXPECT_EQ(bcm_load_hcd_file(transport.handle, list.c_str()), 0);
  std::string log = log_capture_end();
  EXPECT_NE(log.find("info Tarnwick: LMP Subversion: 0x4208\n"), std::string::npos) << log;
  EXPECT_NE(log.find("info Tarnwick: Using HCD File: " + b + "\n"), std::string::npos) << log;
  EXPECT_EQ(peer.received()[0], (Bytes{0x01, 0x01, 0x10, 0x00}));
  EXPECT_EQ(without_version_queries(peer.received()), (std::vector<Bytes>{kMinidriver, record(0xFC4C, {0xBB}, true)}));
  EXPECT_EQ(std::string(get_firmware_name()), list);
}

// A list without an entry for the controller sends nothing but the version query.
TEST(HcdFile, SubversionListWithoutMatchLoadsNothing) {
  TempDir dir;
  std::string a = write_bytes(dir.path() + "/a.hcd", record(0xFC4C, {0xAA}, false));
  set_firmware_name("before");
  ScriptPeer peer(versioned(0x4208));
  const std::string list = "0x4106:" + a + ",0x4107:" + a;
  log_capture_begin();
  EXPECT_EQ(bcm_load_hcd_file(transport.handle, list.c_str()), -1);
  EXPECT_NE(log_capture_end().find("error Tarnwick: Unable to load HCD file " + list +
                                   ": no entry for the controller's LMP subversion\n"),
            std::string::npos);
  EXPECT_EQ(peer.received(), std::vector<Bytes>{(Bytes{0x01, 0x01, 0x10, 0x00})});
  EXPECT_STREQ(get_firmware_name(), "before");
}

// A version reply too short to hold a subversion chooses no file, not the file of subversion 0.
TEST(HcdFile, ShortVersionReplyChoosesNoFile) {
  TempDir dir;
  std::string a = write_bytes(dir.path() + "/a.hcd", record(0xFC4C, {0xAA}, false));
  std::string list = "0x0:" + a + ",0x4208:" + a;
  ScriptPeer peer([](const Bytes &packet) -> Bytes {
    if (opcode_of(packet) == 0x1001) return complete(0x1001, 0, {0x06, 0x00, 0x10, 0x06, 0x0F});
    return complete(opcode_of(packet));
  });
  log_capture_begin();
  int status = 0;
  std::string err = testsupport::capture_stderr([&] { status = bcm_load_hcd_file(transport.handle, list.c_str()); });
  std::string log = log_capture_end();
  EXPECT_EQ(status, -1);
  EXPECT_EQ(err, "Reply to Read Local Version is too short (9 parameter bytes).\n");
  EXPECT_EQ(log.find("LMP Subversion"), std::string::npos) << log;
  EXPECT_NE(log.find("error Tarnwick: Unable to load HCD file "), std::string::npos) << log;
  EXPECT_EQ(peer.received(), std::vector<Bytes>{(Bytes{0x01, 0x01, 0x10, 0x00})});
}

// Paths that are no list are opened as they are; the name is recorded only when the file opens.
TEST(HcdFile, PlainPathsAndFirmwareName) {
  testsupport::SleepRecorder sleeps;  // settle times are recorded, not slept
  TempDir dir;
  std::string with_colon = write_bytes(dir.path() + "/0x4106:a.hcd", record(0xFC4C, {0x11}, false));
  EXPECT_EQ(std::string(select_hcd_path(with_colon.c_str())), with_colon);
  EXPECT_EQ(select_hcd_path(nullptr), nullptr);
  ScriptPeer peer(versioned(0x4208));
  EXPECT_EQ(bcm_load_hcd_file(transport.handle, with_colon.c_str()), 0);
  EXPECT_EQ(std::string(get_firmware_name()), with_colon);
  // The line names the file and why it did not open.
  struct Unopenable {
    std::string path;
    int err;
  };
  const std::string unreadable = dir.write("unreadable.hcd", "x");
  chmod(unreadable.c_str(), 0);
  std::vector<Unopenable> unopenable = {{dir.path() + "/missing.hcd", ENOENT}, {with_colon + "/x.hcd", ENOTDIR}};
  if (geteuid() != 0) unopenable.push_back({unreadable, EACCES});  // root reads it all the same
  for (const Unopenable &u : unopenable) {
    SCOPED_TRACE(u.path);
    log_capture_begin();
    EXPECT_EQ(bcm_load_hcd_file(transport.handle, u.path.c_str()), -1);
    EXPECT_EQ(log_capture_end(), "error Tarnwick: Unable to load HCD file " + u.path + ": " + strerror(u.err) + "\n");
    EXPECT_EQ(errno, u.err);
  }
  EXPECT_EQ(std::string(get_firmware_name()), with_colon);
}

// The firmware name is cut to 1023 characters and always terminated.
TEST(HcdFile, FirmwareNameIsBounded) {
  std::string long_name(2000, 'n');
  set_firmware_name(long_name.c_str());
  EXPECT_EQ(std::string(get_firmware_name()), long_name.substr(0, 1023));
  set_firmware_name("short");
  EXPECT_STREQ(get_firmware_name(), "short");
}

// Override firmware is looked for on internal builds only and is kept once found.
TEST(HcdOverride, InternalBuildsFindAChipFileAndKeepIt) {
  TempDir dir;
  setenv("TARNWICK_ROOT", dir.path().c_str(), 1);
  dir.write("etc/tarnwick/other.hcd", "x");
  std::string chosen = dir.write("etc/tarnwick/BCM4355C0_test.hcd", "x");

  log_capture_begin();
  EXPECT_EQ(find_override_firmware_for("BCM4355C0", false), nullptr);
  EXPECT_EQ(log_capture_end(), "");
  EXPECT_EQ(find_override_firmware_for("BCM4350C5", true), nullptr);

  log_capture_begin();
  const char *found = find_override_firmware_for("BCM4355C0", true);
  std::string log = log_capture_end();
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(std::string(found), chosen);
  EXPECT_NE(log.find("error Tarnwick: Looking at file BCM4355C0_test.hcd\n"), std::string::npos);
  EXPECT_NE(log.find("error Tarnwick: Looking at file " + chosen + "\n"), std::string::npos);
  EXPECT_NE(log.find("error Tarnwick: Have access to file BCM4355C0_test.hcd\n"), std::string::npos);

  std::filesystem::remove(chosen);
  EXPECT_EQ(std::string(find_override_firmware()), chosen);
  unsetenv("TARNWICK_ROOT");
}
