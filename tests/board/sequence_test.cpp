// SPDX-License-Identifier: Apache-2.0
// The default-sequence driver: its statuses, the wait for the WLAN vendor and the built-in scripts.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "board/builtin_scripts.h"
#include "board/sequence.h"
#include "identify/catalogue.h"
#include "identify/catalogue_builtin.h"
#include "identify/identify.h"
#include "shell/shell.h"
#include "support/process.h"
#include "support/sim_fixture.h"
#include "support/sleep_recorder.h"

namespace {

constexpr const char *kFenwick = "c8bdbe6e96f4bfbd411a1eaf89d5ec8d9889b313";
constexpr const char *kUnknownBoard = "0000000000000000000000000000000000000001";
constexpr const char *kWlan =
    "{ \"entries\": [ { \"name\": \"KolvaBCMWLANCore\", \"properties\": { \"vendor-id\": \"Murata\" } } ] }\n";

std::string device_info(const char *hash) {
  return std::string("{ \"device-info\": { \"product-hash\": \"") + hash + "\" } }\n";
}

// A private root, fresh identification caches, and quit that returns.
class SequenceDriver : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TARNWICK_ROOT", root.path().c_str(), 1);
    identify_clear_caches();
    service_mode = true;
  }
  void TearDown() override {
    service_mode = false;
    identify_clear_caches();
    unsetenv("TARNWICK_ROOT");
  }
  void registry(const std::string &name, const std::string &json) const {
    root.write("etc/tarnwick/registry/" + name, json);
  }
  // Runs a sequence and returns its status with the log it wrote.
  int run(SequenceKind kind, std::string *log) {
    int status = -1;
    log_capture_begin();
    testsupport::capture_stderr([&] { status = run_default_sequence(kind); });
    *log = log_capture_end();
    return status;
  }
  static size_t count(const std::string &text, const std::string &needle) {
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) n++;
    return n;
  }

  testsupport::TempDir root;
};

}  // namespace

// A missing hash or a missing row gives its status; the wait lasts as long as the vendor is unknown.
TEST_F(SequenceDriver, LookupFailuresGiveTheirStatusAndRetries) {
  struct Case {
    const char *label;
    const char *hash;  // null: no device-info
    bool wlan;
    int kind;
    int status;
    int iterations;
    const char *vendor;
  };
  const Case cases[] = {
      {"no product hash", nullptr, true, 1, 10, 0, nullptr},
      {"unknown board, vendor known", kUnknownBoard, true, 1, 10, 1, "MUR"},
      {"known board, vendor never appears", kFenwick, false, 2, 13, 10, "ALL"},
      {"kind out of range", kFenwick, true, 7, 14, 0, nullptr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    std::filesystem::remove_all(root.path() + "/etc");
    identify_clear_caches();
    if (c.hash) registry("00-device-info.json", device_info(c.hash));
    if (c.wlan) registry("20-wlan.json", kWlan);
    std::string log;
    testsupport::SleepRecorder sleeps;
    EXPECT_EQ(run(static_cast<SequenceKind>(c.kind), &log), c.status);
    EXPECT_EQ(count(log, "error Tarnwick: No WiFi - Iteration "), static_cast<size_t>(c.iterations)) << log;
    EXPECT_EQ(sleeps.slept(), std::vector<uint64_t>(static_cast<size_t>(c.iterations), 500000));
    for (int i = 0; i < c.iterations; i++)
      EXPECT_NE(log.find("No WiFi - Iteration " + std::to_string(i) + "\n"), std::string::npos) << log;
    if (c.vendor) {
      std::string error = std::string("error Tarnwick: Error - no firmware for this platform.  Looking for ") +
                          c.hash + " (null) " + c.vendor + "\n";
      EXPECT_NE(log.find(error), std::string::npos) << log;
    } else {
      EXPECT_EQ(log.find("no firmware"), std::string::npos) << log;
    }
  }
}

// One sequence logs what it found of the platform once: a missing product hash is one line, not one per key.
TEST_F(SequenceDriver, PlatformLineIsLoggedOncePerSequence) {
  struct Case {
    const char *label;
    const char *hash;  // null: no device-info
    std::string line;
  };
  const Case cases[] = {
      {"no product hash", nullptr, "info Tarnwick: Platform is (null)\n"},
      {"unknown board", kUnknownBoard, std::string("info Tarnwick: Platform is ") + kUnknownBoard + "\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    std::filesystem::remove_all(root.path() + "/etc");
    identify_clear_caches();
    if (c.hash) registry("00-device-info.json", device_info(c.hash));
    registry("20-wlan.json", kWlan);
    testsupport::SleepRecorder sleeps;  // the unknown board's retry waits are not the point here
    std::string log;
    EXPECT_EQ(run(SequenceKind::Init, &log), 10);
    EXPECT_EQ(count(log, "Platform is "), 1u) << log;
    EXPECT_NE(log.find(c.line), std::string::npos) << log;
  }
}

// A vendor that appears while the sequence waits ends the wait and the row's script runs.
TEST_F(SequenceDriver, VendorAppearingDuringTheWaitEndsIt) {
  registry("00-device-info.json", device_info(kFenwick));
  // The WLAN driver publishes its vendor during the second half-second wait.
  testsupport::SleepRecorder sleeps([&] {
    if (sleeps.slept().size() == 2) registry("20-wlan.json", kWlan);
  });
  std::string log;
  int status = run(SequenceKind::Init, &log);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(count(log, "No WiFi - Iteration "), 2u) << log;
  EXPECT_EQ(sleeps.slept(), (std::vector<uint64_t>{500000, 500000}));
  EXPECT_EQ(log.find("no firmware"), std::string::npos) << log;
}

// A row that lacks the script of a kind gives status 5 and runs nothing.
TEST_F(SequenceDriver, RowWithoutTheScriptGivesFive) {
  registry("00-device-info.json", device_info(kFenwick));
  registry("20-wlan.json", kWlan);
  catalogue_clear();
  catalogue_register(kFenwick, "BCM4350C5", "MUR", nullptr, builtin_init_script, nullptr, "test.hcd", 0, nullptr);
  std::string log;
  EXPECT_EQ(run(SequenceKind::Boot, &log), 5);
  EXPECT_EQ(run(SequenceKind::DeepSleep, &log), 5);
  EXPECT_EQ(run(SequenceKind::Init, &log), 0);
  catalogue_clear();
  catalogue_register_builtin();
}

// Sequence names match exactly, with nothing after them.
TEST(SequenceNames, OnlyExactNamesMap) {
  struct Case {
    const char *name;
    bool known;
    SequenceKind kind;
  };
  const Case cases[] = {
      {"boot", true, SequenceKind::Boot},      {"init", true, SequenceKind::Init},
      {"deepsleep", true, SequenceKind::DeepSleep}, {"Boot", false, {}},
      {"boots", false, {}},                    {"boo", false, {}},
      {"", false, {}},                         {"deepsleep ", false, {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    SequenceKind kind = SequenceKind::Init;
    EXPECT_EQ(sequence_kind_from_name(c.name, &kind), c.known);
    if (c.known) {
      EXPECT_EQ(kind, c.kind);
    }
  }
  EXPECT_STREQ(sequence_name(static_cast<SequenceKind>(9)), "deepsleep");
}

// The boot variants differ from B only where the board needs it; trailing blanks are kept.
TEST(BuiltinScripts, VariantsDifferFromBAsListed) {
  const std::vector<std::string> b = {
      "device -D",   "wake on",          "power off",   "msleep 100",  "power on",    "msleep 100",
      "hci reset",   "bcm -B",           "msleep 200 ", "bcm -W",      "msleep 200 ", "device -s 115200",
      "msleep 200 ", "bcm -B",           "msleep 200 ", "bcm -A",      "bcm -N",      "bcm -Q",
      "bcm -s 0x01,0x00,0x00,0x01,0x01,0x00,0x01,0x00,0x00,0x00,0x00,0x01", "msleep 200", "quit"};
  std::vector<std::string> a = b, c = b, d = b;
  a.erase(a.begin() + 17);
  c.insert(c.begin() + 15, "hci reset");
  d[7] = "bcm -b 1500000";
  d.insert(d.begin() + 18, "bcm -x");
  const std::pair<char, const std::vector<std::string> *> variants[] = {{'A', &a}, {'B', &b}, {'C', &c}, {'D', &d}};
  for (const auto &[letter, lines] : variants) {
    SCOPED_TRACE(letter);
    ScriptLines got = builtin_boot_lines(letter);
    EXPECT_EQ(std::vector<std::string>(got.begin(), got.end()), *lines);
  }
  EXPECT_TRUE(builtin_boot_lines('E').empty());
  EXPECT_EQ(builtin_boot_script('E'), nullptr);

  ScriptLines init = builtin_init_lines();
  EXPECT_EQ(std::vector<std::string>(init.begin(), init.end()), std::vector<std::string>{"quit"});
  ScriptLines deep = builtin_deepsleep_lines();
  EXPECT_EQ(std::vector<std::string>(deep.begin(), deep.end()),
            (std::vector<std::string>{"device -D -S", "wake on", "hci reset",
                                      "bcm -s 0x01,0x00,0x00,0x01,0x01,0x00,0x01,0x00,0x00,0x00,0x00,0x01",
                                      "wake off", "quit"}));
}

// Every catalogue row carries the boot script of its manifest variant and the common init and deep-sleep scripts.
TEST(BuiltinScripts, RowsCarryTheirVariantsScripts) {
  ASSERT_GT(builtin_row_count(), 0u);
  for (size_t i = 0; i < builtin_row_count(); i++) {
    const BuiltinRow *spec_row = builtin_row(i);
    const FirmwareEntry *row = catalogue_row(static_cast<int>(i));
    ASSERT_NE(row, nullptr);
    SCOPED_TRACE(row->file_name);
    EXPECT_EQ(row->boot_script, builtin_boot_script(boot_variant_letter(spec_row->boot_variant)));
    EXPECT_NE(row->boot_script, nullptr);
    EXPECT_EQ(row->init_script, &builtin_init_script);
    EXPECT_EQ(row->deepsleep_script, &builtin_deepsleep_script);
  }
}
