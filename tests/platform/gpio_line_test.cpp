// SPDX-License-Identifier: Apache-2.0
// The control lines on a board's GPIO lines, through the program's own GPIO
// code and a chip in this process (support/fake_gpio_chip.h): the request's
// flags and initial value, every value driven after it, in order, and the
// release; and what the commands say and return when a line cannot be driven.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/sha1.h"
#include "platform/board_files.h"
#include "platform/control_lines.h"
#include "platform/gpio_line.h"
#include "platform/mgmt.h"
#include "shell/interp.h"
#include "support/driver_server.h"
#include "support/fake_gpio_chip.h"

using Events = std::vector<std::string>;

namespace {

constexpr const char *kBoard = "tarnwick,gpio-test-board";
// Offsets on the fake chip.
constexpr const char *kShutdown = "0";
constexpr const char *kReset = "1";
constexpr const char *kWake = "2";

class GpioLines : public ::testing::Test {
 protected:
  void SetUp() override {
    kolvabt_mgmt_forget();
    auto hash = sha1(kBoard);
    root.write_registry("00-device-info.json", R"({"device-info": {"product-hash": ")" +
                                                   hex_text(hash.data(), hash.size()) + R"("}})");
    root.dir().make_dir("dev");
    chip = std::make_unique<testsupport::FakeGpioChip>(root.path() + "/dev/gpiochip3", "fake-gpio",
                                                       std::vector<std::string>{"BT_ON", "BT_RST", "BT_WAKE", "LED"});
    pulse_sleep = [](uint64_t) {};
  }
  void TearDown() override {
    control_lines_reset();  // while the chip still answers: the release goes to it
    chip.reset();
    kolvabt_mgmt_forget();
    unsetenv("TARNWICK_STRICT");
  }
  // A board file naming the three lines; active_low for all of them when asked.
  void board_file(bool active_low) {
    std::string flag = active_low ? R"(, "active-low": true)" : "";
    root.dir().write("etc/tarnwick/boards/gpio-test.json",
                     std::string(R"({"board": ")") + kBoard + R"(", "chip": "BCM", "firmware": "BCM4345C0.hcd",
                        "lines": {"shutdown": {"chip": "fake-gpio", "line": "BT_ON")" + flag + R"(},
                                  "reset": {"chip": "fake-gpio", "line": "BT_RST")" + flag + R"(},
                                  "device-wakeup": {"chip": "fake-gpio", "line": "BT_WAKE")" + flag + R"(}}})");
  }
  struct Outcome {
    int status;
    std::string log;
    std::string err;
  };
  Outcome run(const char *line) {
    testing::internal::CaptureStderr();
    log_capture_begin();
    int status = run_command_line(line, nullptr);
    std::string log = log_capture_end();
    return {status, log, testing::internal::GetCapturedStderr()};
  }
  // What the chip saw since the last call.
  Events seen() {
    Events all = chip->events();
    Events fresh(all.begin() + static_cast<long>(reported), all.end());
    reported = all.size();
    return fresh;
  }

  testsupport::ScopedRoot root;
  std::unique_ptr<testsupport::FakeGpioChip> chip;
  size_t reported = 0;
};

std::string req(const char *offset, bool active_low, int value) {
  return std::string("request ") + offset + " output" + (active_low ? " active-low" : "") + " = " +
         std::to_string(value);
}
std::string set(const char *offset, int value) { return std::string("set ") + offset + " = " + std::to_string(value); }
std::string freed(const char *offset) { return std::string("free ") + offset; }

}  // namespace

// Each command requests its line as an output at its asserted value, drives it to its released value
// before freeing it, and keeps the board file's polarity; power is low while off, reset and wake high.
TEST_F(GpioLines, CommandsRequestDriveAndReleaseInOrder) {
  for (bool active_low : {false, true}) {
    SCOPED_TRACE(active_low ? "active-low" : "active-high");
    board_file(active_low);
    struct Step {
      const char *line;
      Events events;
    };
    const Step steps[] = {
        {"power off", {req(kShutdown, active_low, 0)}},
        {"power off", {}},  // held already
        {"power on", {set(kShutdown, 1), freed(kShutdown)}},
        {"power on", {}},
        {"reset pulse 250", {req(kShutdown, active_low, 0), set(kShutdown, 1), freed(kShutdown)}},
        {"reset on", {req(kShutdown, active_low, 0)}},
        {"reset off", {set(kShutdown, 1), freed(kShutdown)}},
        {"wake on", {req(kWake, active_low, 1)}},
        {"wake pulse 20", {set(kWake, 0), freed(kWake), req(kWake, active_low, 1), set(kWake, 0), freed(kWake)}},
        {"wake off", {}},
        {"wake on", {req(kWake, active_low, 1)}},
        {"wake off", {set(kWake, 0), freed(kWake)}},
    };
    for (const Step &step : steps) {
      SCOPED_TRACE(step.line);
      Outcome o = run(step.line);
      EXPECT_EQ(o.status, 0) << o.err;
      EXPECT_EQ(o.log.find("error"), std::string::npos) << o.log;
      EXPECT_EQ(seen(), step.events);
    }
    EXPECT_EQ(chip->held(), 0u);
    // The reset line is autobaud's: high while held.
    EXPECT_EQ(bt_reset_assert(), LineResult::Done);
    EXPECT_EQ(bt_reset_release(), LineResult::Done);
    EXPECT_EQ(seen(), (Events{req(kReset, active_low, 1), set(kReset, 0), freed(kReset)}));
  }
  for (const std::string &consumer : chip->consumers()) EXPECT_EQ(consumer, "tarnwick");
}

// Lines still held when the program's state is put back are driven to their released value, then freed.
TEST_F(GpioLines, ResetOfTheProcessStateReleasesHeldLines) {
  board_file(false);
  run("power off");
  run("wake on");
  seen();
  control_lines_reset();
  EXPECT_EQ(seen(), (Events{set(kWake, 0), freed(kWake), set(kShutdown, 1), freed(kShutdown)}));
}

// A line another process holds: every failed operation is logged, nothing claims success, and only
// TARNWICK_STRICT=1 makes it the command's failure.
TEST_F(GpioLines, ALineThatCannotBeRequestedIsLoggedAndFailsUnderStrict) {
  board_file(false);
  chip->refuse_requests(EBUSY);
  struct Row {
    const char *line;
    std::string log;
  };
  const Row rows[] = {
      {"power off", "error Tarnwick: tarnwick: reg on failed: error 16\n"},
      {"reset on", "error Tarnwick: tarnwick: reg on failed: error 16\n"},
      {"reset pulse 200", "error Tarnwick: tarnwick: reg on failed: error 16\n"},
      {"wake on", "error Tarnwick: tarnwick: wake failed: error 16\n"},
      {"wake pulse 200", "error Tarnwick: tarnwick: wake failed: error 16\n"},
  };
  for (const char *strict : {"0", "1"}) {
    setenv("TARNWICK_STRICT", strict, 1);
    for (const Row &row : rows) {
      SCOPED_TRACE(std::string(row.line) + " TARNWICK_STRICT=" + strict);
      Outcome o = run(row.line);
      bool is_strict = strict[0] == '1';
      EXPECT_EQ(o.status, is_strict ? 1 : 0);
      EXPECT_EQ(o.log, row.log);
      EXPECT_EQ(o.err, is_strict ? std::string(row.line).substr(0, std::string(row.line).find(' ')) + " returned 1\n" : "");
    }
  }
  EXPECT_EQ(seen(), Events{});
}

// A line that cannot be driven to its released value is logged, freed all the same, and fails under strict.
TEST_F(GpioLines, ALineThatCannotBeReleasedIsStillFreed) {
  board_file(false);
  struct Row {
    const char *hold;     // asserts the line while driving works
    const char *release;  // then lets it go while driving fails
    const char *offset;
    int requested;        // the asserted value
    const char *said;
  };
  const Row rows[] = {
      {"power off", "power on", kShutdown, 0, "error Tarnwick: Power-off line: cannot drive it to its released value: error 5\n"},
      {"wake on", "wake off", kWake, 1, "error Tarnwick: Wake line: cannot drive it to its released value: error 5\n"},
      {"wake on", "wake pulse 20", kWake, 1, "error Tarnwick: Wake line: cannot drive it to its released value: error 5\n"},
  };
  for (const char *strict : {"0", "1"}) {
    setenv("TARNWICK_STRICT", strict, 1);
    for (const Row &row : rows) {
      SCOPED_TRACE(std::string(row.release) + " TARNWICK_STRICT=" + strict);
      chip->refuse_sets(0);
      EXPECT_EQ(run(row.hold).status, 0);
      chip->refuse_sets(EIO);
      Outcome o = run(row.release);
      EXPECT_EQ(o.status, strict[0] == '1' ? 1 : 0);
      EXPECT_EQ(o.log, row.said);  // no "now ON", no "was pulsed"
      EXPECT_EQ(seen(), (Events{req(row.offset, false, row.requested), freed(row.offset)}));
    }
  }
}

// A line the board names on a chip this system does not have is a line that could not be driven.
TEST_F(GpioLines, ALineOnAMissingChipIsAFailureNotAnAbsentLine) {
  root.dir().write("etc/tarnwick/boards/gpio-test.json",
                   std::string(R"({"board": ")") + kBoard + R"(", "chip": "BCM", "firmware": "BCM4345C0.hcd",
                      "lines": {"shutdown": {"chip": "no-such-gpio", "line": "BT_ON"}}})");
  const std::string said = "error Tarnwick: Power-off line: no GPIO chip found for line \"BT_ON\" of GPIO chip "
                           "\"no-such-gpio\" in " + root.path() + "/etc/tarnwick/boards/gpio-test.json\n"
                           "error Tarnwick: tarnwick: reg on failed: error 19\n";
  Outcome o = run("power off");
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.log, said);
  setenv("TARNWICK_STRICT", "1", 1);
  o = run("power off");
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.log, said);
  EXPECT_EQ(o.err, "power returned 1\n");
}
