// SPDX-License-Identifier: Apache-2.0
#include "ulx/ulx_boot.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/command_runner.h"
#include "base/interrupt.h"
#include "base/log.h"
#include "base/numbers.h"
#include "base/paths.h"
#include "hci/hci.h"
#include "hci/ulx.h"
#include "identify/catalogue.h"
#include "identify/firmware_name.h"
#include "identify/identify.h"
#include "transport/transport.h"
#include "ulx/ulx_records.h"

namespace {

// The controller settles this long after the line is flushed.
constexpr unsigned kBootSettleUs = 2000000;
// Each power and open step of the power cycle needs this long to take effect.
constexpr unsigned kPowerStepUs = 50000;
// An FPGA needs this long after the re-open before it takes commands.
constexpr unsigned kFpgaOpenSettleUs = 2000000;
// Version answers this long carry the bin ids.
constexpr uint8_t kBinIdAnswerLength = 61;
// The MAC bin id in the event buffer: return parameters 30-33.
constexpr size_t kMacBinIdOffset = kCompleteReturnOffset + 30;
constexpr int kBinIdLineSize = 32;

// The status of a boot a user's interrupt ended: a lost line's.
constexpr int kInterruptedStatus = 1;

bool has_scripts(UlxPlatform platform) { return platform == kUlxFpga || platform == kUlxBga; }

// A user's interrupt ends the boot where it stands: an interrupted wait gave
// no answer, so nothing it left (no bin id) may send the boot on.
bool interrupted(UlxPlatform platform) {
  if (!interrupt_requested()) return false;
  tlog_error("BOOT interrupted!!! for the platform- ulx_platform=%d\n", platform);
  return true;
}

// The power cycle and re-open after a boot download, each line with the time
// it needs to take effect; results are not looked at.
struct BootStep {
  const char *line;
  unsigned settle_us;
  unsigned fpga_settle_us;  // in place of settle_us on an FPGA
  uint16_t opcode = 0;      // not 0: the line ends in it, written "0x%x"
};

constexpr BootStep kPowerCycle[] = {
    {"power off", kPowerStepUs, kPowerStepUs},
    {"power on", kPowerStepUs, kPowerStepUs},
    {"device -D", 0, kFpgaOpenSettleUs},
    {"ulx -B", kPowerStepUs, kPowerStepUs},
    {"hci info", 0, 0},
    {"hci cmd", 0, 0, kUlxOpVersion},
};

void run_step_line(const BootStep &step) {
  if (!step.opcode) {
    ulx_run_line(step.line);
    return;
  }
  char line[32];
  snprintf(line, sizeof line, "%s 0x%x", step.line, step.opcode);
  ulx_run_line(line);
}

// False when an interrupt ended it.
bool power_cycle_and_reopen(UlxPlatform platform) {
  for (const BootStep &step : kPowerCycle) {
    run_step_line(step);
    unsigned settle = platform == kUlxFpga ? step.fpga_settle_us : step.settle_us;
    if (settle) ulx_sleep(settle);
    if (interrupted(platform)) return false;
  }
  return true;
}

}  // namespace

void ulx_init() {
  transport.ops.flush(transport.handle);
  UlxPlatform platform = ulx_query_version();
  tlog_info("ulx_platform=%d\n", platform);
  if (!has_scripts(platform)) {
    tlog_error("No init script for the platform- ulx_platform=%d\n", platform);
    return;
  }
  std::string path = root_path(kUlxInitFile);
  int result;
  if (ulx_log_file_info(path.c_str()) != 0) {
    tlog_info("Using default init file\n");
    platform_identify();
    if (const char *name = default_firmware_name()) set_firmware_name(name);
    result = ulx_send_records(ulx_read_image_record);
  } else {
    tlog_info("Using non-default init file: %s\n", log_printable(path).c_str());
    result = ulx_load_file(path.c_str(), OpenFor::Service);
  }
  if (result == 0)
    tlog_info("INIT Done! for ulx_platform=%d\n", platform);
  else
    tlog_error("INIT failed!!! for the platform- ulx_platform=%d\n", platform);
}

int ulx_boot() {
  transport.ops.flush(transport.handle);
  ulx_sleep(kBootSettleUs);
  if (interrupted(kUlxQueryFailed)) return kInterruptedStatus;
  UlxPlatform platform = ulx_query_version();
  uint16_t manufacturer = 0;
  read_local_version(&manufacturer, nullptr, nullptr, nullptr, nullptr, false);
  if (interrupted(platform)) return kInterruptedStatus;
  tlog_error("manufacturer = %d, ulx_platform=%d", manufacturer, platform);
  const char *chip = ulx_chip_name(platform);
  tlog_info("ULX %s chip with sw version major=%d, minor=%d.\n", chip, ulx_version.major,
            ulx_version.minor);

  uint32_t mac = ulx_read_mac_bin_id();
  if (interrupted(platform)) return kInterruptedStatus;
  uint32_t cpf = ulx_read_cpf_bin_id();
  if (mac != 0 && mac == cpf) {
    tlog_info("ULX %s chip BIN_ID=%08x equals CPF bin_id -> Skip the boot.\n", chip, mac);
    return 0;
  }
  tlog_info("ULX %s chip BIN_ID %08x differ from CPF bin_id %08x -> Go boot.\n", chip, mac, cpf);
  if (!has_scripts(platform)) {
    tlog_error("No boot script for the platform- ulx_platform=%d\n", platform);
    return 0;
  }
  std::string path = root_path(kUlxBootFile);
  if (ulx_log_file_info(path.c_str()) == 0 && ulx_load_file(path.c_str(), OpenFor::Service) != 0) {
    tlog_error("BOOT failed!!! for the platform- ulx_platform=%d\n", platform);
    return interrupt_requested() ? kInterruptedStatus : 0;
  }
  if (!power_cycle_and_reopen(platform)) return kInterruptedStatus;
  tlog_info("BOOT Done! for ulx_platform=%d\n", platform);
  return 0;
}

uint32_t ulx_read_mac_bin_id() {
  uint8_t event[kEventBufferSize] = {};
  if (hci_send_no_params(kUlxOpVersion) != 0) return 0;
  if (hci_wait_event(kEventCommandComplete, kAnyOpcode, event, nullptr) != 0) return 0;
  if (event[1] < kBinIdAnswerLength) return 0;
  uint32_t bin_id = get_le32(event + kMacBinIdOffset);
  tlog_info("MAC bin id: 0x%08x.\n", bin_id);
  return bin_id;
}

uint32_t ulx_read_cpf_bin_id() {
  std::string path = root_path(kUlxBinIdFile);
  FILE *file = fopen(path.c_str(), "r");
  if (!file) {
    tlog_error("Unable to open file path=%s", log_printable(path).c_str());
    return 0;
  }
  char line[kBinIdLineSize] = {};
  uint32_t bin_id = 0;
  if (fgets(line, sizeof line, file)) {
    bin_id = static_cast<uint32_t>(strtoul(line, nullptr, 10));
    tlog_info("CPF bin id: 0x%08x.\n", bin_id);
  }
  fclose(file);
  return bin_id;
}

int ulx_run_line(const char *line) { return command_runner_run(line, nullptr); }
