// SPDX-License-Identifier: Apache-2.0
// The hci subcommands against BlueZ's virtual controller, an independent peer.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <regex>

#include "support/process.h"
#include "support/sim_btvirt.h"
#include "support/fixtures.h"

using testsupport::BtvirtLine;
using testsupport::RunOptions;
using testsupport::RunResult;
using testsupport::run_tarnwick;
using testsupport::TempDir;

namespace {

// The bytes of one "HCI Command Response: .." line.
std::vector<unsigned> response_bytes(const std::string &err, const std::string &title) {
  size_t at = err.find(title);
  std::vector<unsigned> bytes;
  if (at == std::string::npos) return bytes;
  size_t end = err.find('\n', at);
  std::string hex = err.substr(at + title.size(), end - at - title.size());
  unsigned b;
  int used;
  const char *p = hex.c_str();
  while (sscanf(p, "%2X %n", &b, &used) == 1) {
    bytes.push_back(b);
    p += used;
  }
  return bytes;
}

}  // namespace

// Each subcommand gets the answer that controller gives, printed in the usual form.
TEST(Btvirt, SubcommandsAgainstAnIndependentController) {
  BtvirtLine line;
  REQUIRE_INPUT(!line.program_missing(), line.problem());
  if (!line.problem().empty()) GTEST_SKIP() << line.problem();
  TempDir root;
  RunResult r = run_tarnwick(
      {"-c", "device -d " + line.path() +
                 "\nhci info\nhci localName\nhci reset\nhci cmd 0x0c03\nhci wse 3\nhci sef 2 0 3\nhci dut"
                 "\nhci cmd 0x1001\nhci cmd 0x1009"},
      RunOptions{.env = {{"TARNWICK_ROOT", root.path()}}, .timeout_ms = 20000});
  ASSERT_EQ(r.status, 0) << r.err;

  // The raw answers of the same controller, to check the formatted ones.
  std::vector<unsigned> version = response_bytes(r.err, "HCI Command Response: 01 01 10 ");
  std::vector<unsigned> address = response_bytes(r.err, "HCI Command Response: 01 09 10 ");
  ASSERT_EQ(version.size(), 9u) << r.err;  // status and the eight version bytes
  ASSERT_EQ(address.size(), 7u) << r.err;  // status and six address bytes
  EXPECT_EQ(version[0], 0u);
  char address_line[80];
  snprintf(address_line, sizeof address_line, "Bluetooth Address:             %02x:%02x:%02x:%02x:%02x:%02x\n",
           address[6], address[5], address[4], address[3], address[2], address[1]);
  char revision_line[80], subversion_line[80], lmp_line[80];
  snprintf(revision_line, sizeof revision_line, "Bluetooth HCI Revision:        0x%02X%02X\n", version[3], version[2]);
  snprintf(lmp_line, sizeof lmp_line, "Bluetooth LMP Version:         0x%02X\n", version[4]);
  snprintf(subversion_line, sizeof subversion_line, "Bluetooth LMP Subversion:      0x%02X%02X\n", version[8],
           version[7]);

  // btvirt's BR/EDR controller: HCI version 5 (3.0), company 0x05F1, no local name.
  EXPECT_EQ(version[1], 5u);
  EXPECT_EQ(version[5] | (version[6] << 8), 0x05F1u);
  EXPECT_EQ(r.out, "Opening " + line.path() + " @ 115200 baud.\n"
                   "Radio Manufacturer:            <Unknown>\n"
                   "Bluetooth HCI Specification:   3.0\n" +
                       std::string(revision_line) + lmp_line + subversion_line + address_line +
                       "Local Name: \n"
                       "Issued HCI Reset\n"
                       "DUT Mode Enabled!\n");
  EXPECT_THAT(r.err, testing::StartsWith("HCI Command Response: 01 03 0C 00 \n"
                                         "Write Scan Enable Response: 01 1A 0C 00 \n"
                                         "Set Event Filter Response: 01 05 0C 00 \n"));
}
