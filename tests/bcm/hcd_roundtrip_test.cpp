// SPDX-License-Identifier: Apache-2.0
// Firmware from outside: hex2hcd-made files and the shared real patches, downloaded with bcm -w to the simulator.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "base/log.h"
#include "base/numbers.h"
#include "bcm/hcd.h"
#include "broadcom_sim.h"
#include "hcd_fixtures.h"
#include "identify/firmware_name.h"
#include "sim/model_broadcom.h"
#include "support/sleep_recorder.h"
#include "support/fixtures.h"

using namespace bcmtest;

namespace {

// One Intel HEX line.
std::string hex_line(uint16_t address, uint8_t type, const SimBytes &data) {
  SimBytes b = {static_cast<uint8_t>(data.size()), static_cast<uint8_t>(address >> 8), static_cast<uint8_t>(address), type};
  b.insert(b.end(), data.begin(), data.end());
  uint8_t sum = 0;
  for (uint8_t v : b) sum = static_cast<uint8_t>(sum + v);
  b.push_back(static_cast<uint8_t>(-sum));
  std::string s = ":";
  char part[3];
  for (uint8_t v : b) {
    snprintf(part, sizeof part, "%02X", v);
    s += part;
  }
  return s + "\n";
}

using Memory = std::map<uint32_t, uint8_t>;

// A HEX file over two 64 KiB segments with records of several sizes, and the memory it describes.
std::string make_hex(Memory *memory) {
  std::string text;
  uint32_t segment_base = 0;
  auto put = [&](uint16_t offset, const SimBytes &data) {
    text += hex_line(offset, 0x00, data);
    for (size_t i = 0; i < data.size(); i++) (*memory)[segment_base + offset + static_cast<uint32_t>(i)] = data[i];
  };
  for (uint16_t upper : {0x0021, 0x0022}) {
    text += hex_line(0, 0x04, {static_cast<uint8_t>(upper >> 8), static_cast<uint8_t>(upper)});
    segment_base = static_cast<uint32_t>(upper) << 16;
    uint16_t offset = 0;
    for (size_t n : {1, 16, 32, 200, 251, 7}) {
      SimBytes data(n);
      for (size_t i = 0; i < n; i++) data[i] = static_cast<uint8_t>(offset * 13 + i * 31 + upper);
      put(offset, data);
      offset = static_cast<uint16_t>(offset + n + 5);
    }
  }
  text += hex_line(0, 0x01, {});
  return text;
}

// Memory the Write RAM records of a download describe; every other record is counted.
Memory memory_of(const SimBytes &stream, int *launches) {
  Memory m;
  size_t at = 0;
  while (at + 4 <= stream.size()) {
    uint16_t opcode = static_cast<uint16_t>(stream[at + 1] | stream[at + 2] << 8);
    size_t n = stream[at + 3];
    const uint8_t *p = stream.data() + at + 4;
    if (opcode == 0xFC4C) {
      uint32_t address = get_le32(p);
      for (size_t i = 4; i < n; i++) m[address + static_cast<uint32_t>(i - 4)] = p[i];
    } else if (opcode == 0xFC4E) {
      (*launches)++;
    }
    at += 4 + n;
  }
  return m;
}

}  // namespace

// A file made by BlueZ's hex2hcd reaches the controller record by record and describes the HEX file's memory.
TEST_F(BroadcomSim, Hex2hcdFilesDownloadByteForByte) {
  testsupport::SleepRecorder sleeps;  // settle times are recorded, not slept
  REQUIRE_PROGRAM("hex2hcd", "bluez");
  std::string hex2hcd = testsupport::find_program("hex2hcd");
  Memory wanted;
  std::string hex = root.write("in.hex", make_hex(&wanted));
  std::string hcd = root.path() + "/out.hcd";
  testsupport::RunResult made = testsupport::run_program(hex2hcd, {"-o", hcd, hex});
  ASSERT_EQ(made.status, 0) << made.err;
  Bytes file = load_bytes(hcd);
  ASSERT_FALSE(file.empty());

  CommandRun r = run_line("bcm -w " + hcd);
  EXPECT_EQ(r.status, 0) << r.err;
  SimBytes firmware = kept("firmware");
  EXPECT_EQ(firmware, concat(expected_packets(file)));
  int launches = 0;
  EXPECT_EQ(memory_of(firmware, &launches), wanted);
  EXPECT_EQ(launches, 1);
  EXPECT_STREQ(get_firmware_name(), hcd.c_str());

  // The packets on the wire are Download Minidriver, then each record with its type byte.
  std::vector<SimBytes> sent = commands_sent();
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent[0], kMinidriver);
  EXPECT_EQ(std::vector<SimBytes>(sent.begin() + 1, sent.end()), expected_packets(file));
}

// Each shared Broadcom patch goes to the controller whole with bcm -w.
TEST_F(BroadcomSim, RealPatchesWithBcmW) {
  testsupport::SleepRecorder sleeps;  // settle times are recorded, not slept
  for (const char *name : {"BCM4343A2.hcd", "BCM43430A1.hcd", "BCM4345C0.hcd"}) {
    SCOPED_TRACE(name);
    std::string path = shared_hcd_dir() + "/" + name;
    REQUIRE_SHARED_FIXTURE(path);
    sim.clear_record();
    log_capture_begin();
    CommandRun r = run_line("bcm -w " + path);
    std::string log = log_capture_end();
    EXPECT_EQ(r.status, 0) << r.err;
    Bytes file = load_bytes(path);
    std::vector<Bytes> records = expected_packets(file);
    EXPECT_EQ(kept("firmware"), concat(records));
    EXPECT_EQ(sim_broadcom_firmware_file(sim.snapshot()), file);
    std::vector<SimBytes> sent = commands_sent();
    ASSERT_EQ(sent.size(), records.size() + 1);
    EXPECT_EQ(std::vector<SimBytes>(sent.begin() + 1, sent.end()), records);
    // One progress line per fifty records.
    size_t lines = 0;
    for (size_t at = log.find("Loading segment"); at != std::string::npos; at = log.find("Loading segment", at + 1)) lines++;
    EXPECT_EQ(lines, (records.size() + 1) / 50);
  }
}

// The simulator's launch announcement reaches a host that expects one, and a bad one is refused.
TEST_F(BroadcomSim, LaunchAnnouncementFromTheSimulator) {
  testsupport::SleepRecorder sleeps;  // settle times are recorded, not slept
  std::string empty = write_bytes(root.path() + "/empty.hcd", {});
  struct Case {
    SimBytes announcement;
    int status;
  };
  for (const Case &c : {Case{{'4', '2'}, 0}, Case{{'4', 'x'}, -1}}) {
    SCOPED_TRACE(std::string(c.announcement.begin(), c.announcement.end()));
    SimBytes a = c.announcement;
    sim.modify([a](SimState &s) { s.values["launch_announcement"] = a; });
    log_capture_begin();
    EXPECT_EQ(download_file(empty, "BCM4329B1"), c.status);
    std::string log = log_capture_end();
    if (c.status) {
      EXPECT_EQ(log, "error Tarnwick: Bad response from launch anouncement\n");
    } else {
      EXPECT_EQ(log, "");
    }
  }
}
