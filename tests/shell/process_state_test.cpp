// SPDX-License-Identifier: Apache-2.0
// process_state_reset puts every process-wide record back as at start-up.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/command_runner.h"
#include "base/sleep.h"
#include "bcm/calibration.h"
#include "bcm/hcd.h"
#include "hci/ulx.h"
#include "identify/catalogue.h"
#include "identify/firmware_name.h"
#include "platform/control_lines.h"
#include "shell/interp.h"
#include "shell/process_state.h"
#include "shell/shell.h"
#include "support/process.h"
#include "transport/transport.h"

namespace {

// Kept at namespace scope because record_sleep is installed as a plain function and can carry no
// state of its own.
std::vector<uint64_t> slept;
void record_sleep(uint64_t microseconds) { slept.push_back(microseconds); }

// Everything a later test could see of the records, as text.
std::string records() {
  // Function pointers and table contents are reduced to words such as "shell" or "other", so two
  // snapshots compare as strings and a mismatch prints the record that differs.
  std::string out;
  out += std::string("name=") + transport.name + " open=" + std::to_string(transport.is_open);
  out += " firmware=" + std::string(get_firmware_name());
  out += " ulx=" + std::to_string(ulx_version.major) + "." + std::to_string(ulx_version.minor);
  out += " rows=" + std::to_string(catalogue_count()) + " tables=" + std::to_string(regulatory_count());
  // Contents are compared, not addresses, and a null from either call gives "other" without
  // reaching memcmp.
  const uint8_t *store = get_regulatory_data();
  const uint8_t *registered = regulatory_last();
  out += " store=" + std::string(store && registered && memcmp(store, registered, kRegulatoryTableSize) == 0
                                     ? "catalogue"
                                     : "other");
  out += " runner=" + std::string(command_runner_installed() == run_command_line ? "shell" : "other");
  out += " pulse=" + std::string(pulse_sleep == sleep_us ? "hook" : "other");
  out += " service=" + std::to_string(service_mode) + " history=" + std::to_string(history_enabled);
  out += " wake=" + std::to_string(control_lines.wake_fd);
  return out;
}

}  // namespace

TEST(ProcessState, ResetPutsEveryRecordBack) {
  // Taken before any change, so the reset is held to what this process had, not to fixed values.
  const std::string at_start = records();

  testsupport::TempDir root;
  root.write("etc/tarnwick/BCM4350C5_test.hcd", "x");
  root.write("dev/btwake", "");
  setenv("TARNWICK_ROOT", root.path().c_str(), 1);
  transport_bind("UART - /dev/ttyX", 7, kUnboundTransportOps);
  set_firmware_name("patch.hcd");
  ulx_version = {1, 11};
  uint8_t table[kRegulatoryTableSize];
  memset(table, 0xAB, sizeof table);
  add_regulatory_data(table);
  catalogue_clear();
  ASSERT_NE(find_override_firmware_for("BCM4350C5", true), nullptr);
  ASSERT_NE(find_override_firmware_for("BCM4350C5", false), nullptr);  // found once, kept
  command_runner_install(nullptr);
  pulse_sleep = record_sleep;
  sleep_hook_install(record_sleep);
  service_mode = true;
  history_enabled = true;
  bt_wake_assert();
  // Without a visible change here, the equality after the reset would prove nothing.
  ASSERT_NE(records(), at_start);

  process_state_reset();
  // TARNWICK_ROOT still names the directory with the .hcd file, so null means the kept result was
  // dropped, not that the file is out of reach.
  EXPECT_EQ(find_override_firmware_for("BCM4350C5", false), nullptr);
  unsetenv("TARNWICK_ROOT");
  EXPECT_EQ(records(), at_start);
  // records() does not show the sleep hook, so it is tested by calling it: were record_sleep still
  // installed, slept would hold one entry, 0.
  slept.clear();
  sleep_us(0);
  EXPECT_TRUE(slept.empty());
}
