// SPDX-License-Identifier: Apache-2.0
// The ulx command against a simulated Ulx controller: options, texts, and the bytes each operation sends.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <unistd.h>

#include "shell/interp.h"
#include "support/process.h"
#include "transport/uart_line.h"
#include "ulx/ulx_fixture.h"
#include "ulx/ulx_ops.h"

using testsupport::run_line;
using ulxtest::h4_command;
using ulxtest::recorded_sleeps;

namespace {

constexpr const char kHelp[] =
    "ulx - ULX Specific Commands\n"
    "-V    - Print ULX version information\n"
    "-W    - Download ULX init script internally or from /etc/tarnwick/\n"
    "-w    - Download HCD file from /path/to/hcd/file.hcd\n"
    "-b    - Set the baud rate - Baud Rate (UART only)\n"
    "-B    - Set the baud rate using a predefined value (UART only)\n"
    "-a    - Set BDADDR - 00:00:00:00:00:00\n"
    "-A    - Set BDADDR using devicetree\n"
    "-n    - Set the local name - Local Name\n"
    "-p    - Routes sco over PCM\n"
    "-t    - Routes sco over Transport (HCI)\n"
    "-c    - Get ACL data, up to 256 bytes\n"
    "-s    - Get SCO data to file\n"
    "-S    - Set device for SCO over HCI, Set Event filter to accept any connection and change the bT address to 123456\n"
    "-o    - For ULX options: \n"
    "\t addr1- to change BT address to 123456, \n"
    "\t hcivoice- for voice over HCI (UART), \n"
    "\t pcmvoice- for voice over PCM include Nuva L codec configuration script\n"
    "-O    - Sleep delay after \"power on\", adapted to different ULX chipsets (BGA, FPGA, etc...)\n"
    "-F    - Download FW RAM image HCD file from /etc/tarnwick/\n"
    "-U    - Get System Status \n"
    "-R    - Set Rand Seed \n"
    "\n";

constexpr const char kBanner[] = "Using ULX Chipset changes (ULX_BT_SW_9_0027_0025)\n\n";
constexpr const char kDriverBanner[] =
    "Using ULX Chipset changes (ULX_BT_SW_9_0027_0025, transport KolvaBTHci)\n\n";
constexpr const char kOpenFirst[] = "First open the port with device -D command\n";

class UlxCommand : public ulxtest::UlxFixture {
 protected:
  // Registers and serves the management driver, so the command sees it present.
  void serve_mgmt() {
    root.dir().make_dir("run");
    server = std::make_unique<testsupport::DriverServer>(root.path() + "/run/mgmt.sock");
    server->answer(0, {});
    server->answer(1, {});
    root.write_registry("mgmt.json",
                        R"({"entries": [{"name": "KolvaBTMgmt", "driver": "unix:/run/mgmt.sock"}]})");
    kolvabt_mgmt_forget();
  }
  void TearDown() override {
    ulxtest::UlxFixture::TearDown();
    server.reset();
  }
  std::unique_ptr<testsupport::DriverServer> server;
};

// -h writes the help text to standard error, byte for byte, and sends nothing.
TEST_F(UlxCommand, HelpTextByteForByte) {
  auto r = run_line("ulx -h");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, kHelp);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(sim.packets().empty());
}

// -V prints the banner on standard output; with the management driver it names the driver transport.
TEST_F(UlxCommand, VersionBannerInBothForms) {
  auto uart = run_line("ulx -V");
  EXPECT_EQ(uart.status, 0);
  EXPECT_EQ(uart.out, kBanner);
  EXPECT_EQ(uart.err, "");

  serve_mgmt();
  auto driver = run_line("ulx -V");
  EXPECT_EQ(driver.out, kDriverBanner);
  EXPECT_TRUE(sim.packets().empty());
}

// An unknown option is reported and skipped; the next option still acts, and only the first one acts.
TEST_F(UlxCommand, OptionsInOrderOnlyTheFirstRecognisedActs) {
  auto r = run_line("ulx -x -V");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "ulx: invalid option -- 'x'\n");
  EXPECT_EQ(r.out, kBanner);

  auto none = run_line("ulx");
  EXPECT_EQ(none.status, 0);
  EXPECT_EQ(none.out + none.err, "");

  auto ignored = run_line("ulx -o hcivoice");
  EXPECT_EQ(ignored.status, 0);
  EXPECT_EQ(ignored.out + ignored.err, "");

  ASSERT_EQ(run_line("ulx -a 11:22:33:44:55:66 -n name").status, 0);
  sim.wait_for_packets(1);
  EXPECT_EQ(sim.commands(), (std::vector<uint16_t>{0xFC06}));
  EXPECT_EQ(sim.snapshot().local_name, "ULX");
}

struct AddressCase {
  const char *what;
  const char *value;
  int status;
  SimBytes sent;  // the six address bytes, or empty for nothing sent
  const char *log;
};

// Addresses go out in text order, separators unchecked, a bad digit as 0; too short sends nothing.
TEST_F(UlxCommand, AddressForms) {
  setenv("ULX_TEST_ADDRESS", "AA:BB:CC:DD:EE:FF", 1);
  unsetenv("ULX_TEST_UNSET");
  const AddressCase cases[] = {
      {"colons", "11:22:33:44:55:66", 0, {0x11, 0x22, 0x33, 0x44, 0x55, 0x66},
       "error Tarnwick: strlen(bdaddr_s) = 17\n"},
      {"dashes are not checked", "11-22-33-44-55-66", 0, {0x11, 0x22, 0x33, 0x44, 0x55, 0x66},
       "error Tarnwick: strlen(bdaddr_s) = 17\n"},
      {"a bad digit counts as 0", "1g:22:33:44:55:66", 0, {0x10, 0x22, 0x33, 0x44, 0x55, 0x66},
       "error Tarnwick: strlen(bdaddr_s) = 17\n"},
      {"lower case and a tail", "0a:0b:0c:0d:0e:0fxyz", 0, {0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F},
       "error Tarnwick: strlen(bdaddr_s) = 20\n"},
      {"16 characters", "11:22:33:44:55:6", -1, {}, "error Tarnwick: strlen(bdaddr_s) = 16\n"},
      {"from the environment", "$ULX_TEST_ADDRESS", 0, {0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF},
       "error Tarnwick: strlen(bdaddr_s) = 17\n"},
      {"an unset variable", "$ULX_TEST_UNSET", -1, {}, ""},
  };
  for (const AddressCase &c : cases) {
    SCOPED_TRACE(c.what);
    sim.clear_record();
    std::string line = std::string("ulx -a ") + c.value;
    log_capture_begin();
    auto r = run_line(line.c_str());
    EXPECT_EQ(log_capture_end(), c.log);
    EXPECT_EQ(r.status, c.status);
    if (c.sent.empty()) {
      EXPECT_EQ(r.err.find("ulx returned -1\n") != std::string::npos, true) << r.err;
      EXPECT_TRUE(sim.packets().empty());
      continue;
    }
    EXPECT_EQ(sim.received(), h4_command(0xFC06, c.sent));
    SimState s = sim.snapshot();
    EXPECT_EQ(SimBytes(s.bd_addr, s.bd_addr + 6),
              (SimBytes{c.sent[5], c.sent[4], c.sent[3], c.sent[2], c.sent[1], c.sent[0]}));
  }
  EXPECT_EQ(run_line("ulx -a $ULX_TEST_ADDRESS").err,
            "Overriding BDADDR from environment variable: ULX_TEST_ADDRESS = AA:BB:CC:DD:EE:FF\n");
  unsetenv("ULX_TEST_ADDRESS");
}

// -A sends the device tree's address in stored order; without one it fails and sends nothing.
TEST_F(UlxCommand, AddressFromTheDeviceTree) {
  log_capture_begin();
  EXPECT_EQ(run_line("ulx -A").status, -1);
  EXPECT_EQ(log_capture_end(), "error Tarnwick: Failed to retrieve address from devicetree.\n");
  EXPECT_TRUE(sim.packets().empty());

  root.write_registry("10-board.json", R"({"entries": [{"name": "bluetooth", "properties":
      {"local-mac-address": {"hex": "a1b2c3d4e5f6"}}}]})");
  EXPECT_EQ(run_line("ulx -A").status, 0);
  EXPECT_EQ(wire(1), h4_command(0xFC06, {0xA1, 0xB2, 0xC3, 0xD4, 0xE5, 0xF6}));
}

struct BaudCase {
  const char *what;
  const char *line;
  SimBytes rate;  // as sent
  uint32_t host_speed;
};

// The rate goes out least significant byte first, then the host side follows.
TEST_F(UlxCommand, BaudRateBytesAndHostSpeed) {
  setenv("ULX_TEST_BAUD", "921600", 1);
  const BaudCase cases[] = {
      {"hex 0x2DC6C0", "ulx -b 0x2DC6C0", {0xC0, 0xC6, 0x2D, 0x00}, 3000000},
      {"decimal", "ulx -b 1500000", {0x60, 0xE3, 0x16, 0x00}, 1500000},
      {"environment", "ulx -b $ULX_TEST_BAUD", {0x00, 0x10, 0x0E, 0x00}, 921600},
      {"-B without a board speed", "ulx -B", {0x00, 0x9F, 0x24, 0x00}, 2400000},
  };
  for (const BaudCase &c : cases) {
    SCOPED_TRACE(c.what);
    sim.clear_record();
    auto r = run_line(c.line);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(sim.received(), h4_command(0xFF36, c.rate));
    UartLineSettings line{};
    ASSERT_EQ(sim.host_line(&line), 0);
    EXPECT_EQ(line.output_speed, c.host_speed);
  }
  unsetenv("ULX_TEST_BAUD");
}

// A rejected baud command leaves the host side where it was.
TEST_F(UlxCommand, RejectedBaudKeepsTheHostSpeed) {
  sim.add_rule({.opcode = 0xFF36, .action = SimAction::Status, .status = 0x12});
  auto r = run_line("ulx -b 3000000");
  EXPECT_EQ(r.status, -1);
  EXPECT_EQ(r.err, "ulx returned -1\n");
  UartLineSettings line{};
  ASSERT_EQ(sim.host_line(&line), 0);
  EXPECT_EQ(line.output_speed, 115200u);
}

// With the management driver, -b and -B do nothing and say nothing.
TEST_F(UlxCommand, BaudUnderTheManagementDriverDoesNothing) {
  serve_mgmt();
  for (const char *line : {"ulx -b 3000000", "ulx -B"}) {
    SCOPED_TRACE(line);
    auto r = run_line(line);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out + r.err, "");
  }
  EXPECT_TRUE(sim.packets().empty());
}

// The name fills a zero-padded 248-byte field; 300 characters are cut to 248 with no terminator.
TEST_F(UlxCommand, LocalNameField) {
  std::string long_name(300, 'n');
  for (size_t i = 0; i < long_name.size(); i++) long_name[i] = static_cast<char>('a' + i % 26);
  struct Case {
    std::string name;
  } cases[] = {{"board-7"}, {long_name}, {std::string(248, 'x')}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name.size());
    sim.clear_record();
    auto r = run_line(("ulx -n " + c.name).c_str());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "Using passed hostname: " + c.name + "\n");
    SimBytes field(248, 0);
    std::copy_n(c.name.begin(), std::min<size_t>(c.name.size(), 248), field.begin());
    EXPECT_EQ(sim.received(), h4_command(0x0C13, field));
  }
}

// -N sends the host name; an empty override sends nothing and fails.
TEST_F(UlxCommand, HostNameAndOverrides) {
  char host[256] = {};
  gethostname(host, sizeof host - 1);
  log_capture_begin();
  EXPECT_EQ(run_line("ulx -N").status, 0);
  EXPECT_NE(log_capture_end().find(std::string("debug Tarnwick: Using host name: ") + host + "\n"),
            std::string::npos);
  EXPECT_EQ(sim.snapshot().local_name, host);

  setenv("ULX_TEST_EMPTY", "", 1);
  setenv("ULX_TEST_NAME", "from-env", 1);
  sim.clear_record();
  auto empty = run_line("ulx -n $ULX_TEST_EMPTY");
  EXPECT_EQ(empty.status, -1);
  EXPECT_EQ(empty.err,
            "Overriding hostname from environment variable: ULX_TEST_EMPTY = \nulx returned -1\n");
  EXPECT_TRUE(sim.packets().empty());
  auto named = run_line("ulx -n $ULX_TEST_NAME");
  EXPECT_EQ(named.status, 0);
  EXPECT_EQ(sim.snapshot().local_name, "from-env");
  unsetenv("ULX_TEST_EMPTY");
  unsetenv("ULX_TEST_NAME");
}

// A value naming an unset variable is an error for -a, -b and -n alike: the message, -1, nothing sent.
TEST_F(UlxCommand, UnsetVariableIsAnError) {
  unsetenv("ULX_TEST_UNSET");
  for (const char *line : {"ulx -a $ULX_TEST_UNSET", "ulx -b $ULX_TEST_UNSET", "ulx -n $ULX_TEST_UNSET"}) {
    SCOPED_TRACE(line);
    auto r = run_line(line);
    EXPECT_EQ(r.status, -1);
    EXPECT_EQ(r.err, "Environment variable ULX_TEST_UNSET is not set\nulx returned -1\n");
  }
  EXPECT_TRUE(sim.packets().empty());
}

// -p and -t route SCO with 0xFE10 and do not wait for the answer.
TEST_F(UlxCommand, ScoRouting) {
  struct Case {
    const char *line;
    uint8_t route;
  } cases[] = {{"ulx -p", 0x00}, {"ulx -t", 0x01}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.line);
    sim.clear_rules();
    sim.clear_record();
    // A controller that never answers must not hold the command up.
    sim.add_rule({.opcode = 0xFE10, .action = SimAction::Silent});
    auto r = run_line(c.line);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(wire(1), h4_command(0xFE10, {c.route, 0x78, 0xFF, 0x01, 0xFF}));
  }
}

// -S runs the five hci commands and then sets the fixed address, whatever they answer.
TEST_F(UlxCommand, ScoOverHciSetup) {
  sim.add_rule({.opcode = 0xFE11, .action = SimAction::Status, .status = 0x01});
  auto r = run_line("ulx -S");
  EXPECT_EQ(r.status, 0);
  sim.wait_for_packets(6);
  EXPECT_EQ(sim.received(), ulxtest::concat({h4_command(0x1009, {}), h4_command(0x0C1A, {0x03}),
                                             h4_command(0x0C05, {0x02, 0x00, 0x03}),
                                             h4_command(0xFE10, {0x01, 0x78, 0xFF, 0x01, 0xFF}),
                                             h4_command(0xFE11, {}),
                                             h4_command(0xFC06, {0x06, 0x05, 0x04, 0x03, 0x02, 0x01})}));
  SimState s = sim.snapshot();
  EXPECT_EQ(s.scan_enable, 0x03);
  EXPECT_EQ(s.event_filter, (SimBytes{0x02, 0x00, 0x03}));
  EXPECT_EQ(SimBytes(s.bd_addr, s.bd_addr + 6), (SimBytes{0x01, 0x02, 0x03, 0x04, 0x05, 0x06}));
}

// -O waits 2 s on an FPGA and 50 ms on any other or an unknown chip.
TEST_F(UlxCommand, PowerOnDelayByChip) {
  struct Case {
    const char *what;
    uint8_t revision;
    bool query_fails;
    unsigned wait;
  } cases[] = {{"FPGA", 0xFF, false, 2000000}, {"BGA", 0x20, false, 50000},
               {"NUVA", 0x0F, false, 50000}, {"unknown chip", 0x20, true, 50000}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    identify_clear_caches();
    recorded_sleeps().clear();
    sim.clear_rules();
    if (c.query_fails) sim.add_rule({.opcode = 0xFE1F, .action = SimAction::Status, .status = 0x01});
    sim_ulx_set_version(sim, {.major = 1, .minor = 10, .revision = c.revision});
    EXPECT_EQ(run_line("ulx -O").status, 0);
    EXPECT_EQ(recorded_sleeps(), std::vector<unsigned>{c.wait});
  }
}

// -R sends 24 bytes from the random generator: different every time, and never logged.
TEST_F(UlxCommand, RandomSeed) {
  log_capture_begin();
  EXPECT_EQ(run_line("ulx -R").status, 0);
  EXPECT_EQ(run_line("ulx -R").status, 0);
  EXPECT_EQ(log_capture_end(), "");
  std::vector<SimBytes> seeds = sent(0xFE44);
  ASSERT_EQ(seeds.size(), 2u);
  for (const SimBytes &seed : seeds) {
    ASSERT_EQ(seed.size(), 28u);
    EXPECT_EQ(SimBytes(seed.begin(), seed.begin() + 4), (SimBytes{0x01, 0x44, 0xFE, 0x18}));
  }
  EXPECT_NE(seeds[0], seeds[1]);
  EXPECT_EQ(sim.snapshot().values[kSimUlxSeedKey], SimBytes(seeds[1].begin() + 4, seeds[1].end()));

  sim.add_rule({.opcode = 0xFE44, .action = SimAction::Status, .status = 0x0C});
  auto failed = run_line("ulx -R");
  EXPECT_EQ(failed.status, 65535);
  EXPECT_EQ(failed.err, "ulx returned 65535\n");
}

// -r runs the boot sequence of the platform; with no platform known its status comes back.
TEST_F(UlxCommand, BootSequenceOption) {
  auto r = run_line("ulx -r");
  EXPECT_EQ(r.status, 10);
  EXPECT_EQ(r.err, "ulx returned 10\n");
}

// Every option that talks to the controller needs an open device; the others run without one.
TEST_F(UlxCommand, OptionsThatNeedAnOpenDevice) {
  const char *needing[] = {"ulx -W", "ulx -F", "ulx -O", "ulx -w /nowhere", "ulx -a 11:22:33:44:55:66",
                           "ulx -A", "ulx -b 115200", "ulx -B", "ulx -n x", "ulx -N", "ulx -p",
                           "ulx -t", "ulx -S", "ulx -U", "ulx -R", "ulx -c", "ulx -s"};
  for (bool ever_opened : {false, true}) {
    if (ever_opened)
      transport.ops.close(transport.handle);  // closed: the record keeps the old handle
    else
      transport_reset();
    for (const char *line : needing) {
      SCOPED_TRACE(std::string(line) + (ever_opened ? " after a close" : " before any open"));
      log_capture_begin();
      auto r = run_line(line);
      EXPECT_EQ(log_capture_end(), "");
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.err, std::string(kOpenFirst) + "ulx returned 1\n");
      EXPECT_EQ(r.out, "");
    }
  }
  EXPECT_EQ(run_line("ulx -V").out, kBanner);
  EXPECT_EQ(run_line("ulx -h").status, 0);
  EXPECT_TRUE(sim.packets().empty());
}

// The command row is real: "?" lists it and the dispatcher reaches its handler.
TEST_F(UlxCommand, ReachedThroughTheCommandTable) {
  auto help = run_line("?");
  EXPECT_NE(help.err.find("  ulx              : ULX specific operations.\n"), std::string::npos);
  EXPECT_EQ(run_line("ulx -V").out, kBanner);
}

// At the interactive prompt, BT_CHIP="ULX BT" prints the banner before the first prompt.
TEST(UlxPrompt, UlxChipBannerBeforeTheFirstPrompt) {
  testsupport::PtySession shell(TARNWICK_BIN, {}, {{"TERM", "xterm"}, {"BT_CHIP", "ULX BT"}});
  ASSERT_TRUE(shell.wait_for("tarnwick-> ")) << shell.output();
  EXPECT_NE(shell.output().find("\r\nWelcome to Tarnwick... Rev 6.0\r\n\r\n"
                                "Using ULX Chipset changes (ULX_BT_SW_9_0027_0025)\r\n\r\ntarnwick-> "),
            std::string::npos)
      << shell.output();
  shell.type("quit\n");
  EXPECT_EQ(shell.wait_exit(), 0);
}

}  // namespace
