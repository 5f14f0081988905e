// SPDX-License-Identifier: Apache-2.0
// Which firmware file a download uses: a subversion list, the override file
// of internal builds; the name of the firmware last chosen is kept in
// identify/firmware_name.h.
#include "bcm/hcd.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <string>
#include <unistd.h>

#include "base/log.h"
#include "base/numbers.h"
#include "base/paths.h"
#include "hci/hci.h"
#include "identify/identify.h"
#include "platform/device_info.h"
#include "transport/transport.h"

namespace {

constexpr size_t kTextBufferSize = 1024;

// Kept for the life of the process: the override once found, the path a
// subversion list chose.
char override_path[kTextBufferSize];
bool override_found = false;
std::string chosen_path;

}  // namespace

int read_lmp_subversion_checked(uint16_t *subversion) {
  if (hci_send_no_params(kOpReadLocalVersion) != 0) return -1;
  uint8_t event[kEventBufferSize];
  // Its opcode and status are not checked: the next Command Complete is taken
  // as the answer, if it is long enough to hold a subversion.
  if (hci_wait_reply(kOpReadLocalVersion, event, nullptr) != 0) return -1;
  const uint8_t *field = event + kCompleteReturnOffset + kVersionLmpSubversion;
  tlog_info("LMP Subversion: 0x%02X%02x", field[1], field[0]);
  *subversion = get_le16(field);
  return 0;
}

uint16_t read_lmp_subversion() {
  uint16_t subversion = 0;
  return read_lmp_subversion_checked(&subversion) == 0 ? subversion : 0;
}

const char *select_hcd_path(const char *argument) {
  if (!argument) return nullptr;
  if (!strchr(argument, ':') || !strchr(argument, ',')) return argument;

  uint16_t subversion = 0;
  if (read_lmp_subversion_checked(&subversion) != 0) return nullptr;
  std::string copy(argument);
  char *save = nullptr;
  for (char *number = strtok_r(copy.data(), ":,", &save); number;
       number = strtok_r(nullptr, ":,", &save)) {
    char *path = strtok_r(nullptr, ":,", &save);
    if (!path) break;
    if (strtoul(number, nullptr, 0) == subversion) {
      tlog_info("Using HCD File: %s", log_printable(path).c_str());
      chosen_path = path;
      return chosen_path.c_str();
    }
  }
  return nullptr;
}

const char *find_override_firmware_for(const char *chip, bool internal_build) {
  if (override_found) return override_path;
  if (!chip || !internal_build) return nullptr;

  std::string directory = root_path(TARNWICK_CONFIG_DIR);
  DIR *dir = opendir(directory.c_str());
  if (!dir) return nullptr;
  size_t chip_length = strlen(chip);
  while (struct dirent *entry = readdir(dir)) {
    tlog_error("Looking at file %s", log_printable(entry->d_name).c_str());
    if (strncmp(entry->d_name, chip, chip_length) != 0) continue;
    snprintf(override_path, sizeof override_path, "%s/%s", directory.c_str(), entry->d_name);
    tlog_error("Looking at file %s", log_printable(override_path).c_str());
    if (access(override_path, R_OK) == 0) {
      tlog_error("Have access to file %s", log_printable(entry->d_name).c_str());
      override_found = true;
      break;
    }
  }
  closedir(dir);
  return override_found ? override_path : nullptr;
}

const char *find_override_firmware() {
  if (override_found) return override_path;
  const char *chip = platform_chip_name();
  if (!chip) return nullptr;
  return find_override_firmware_for(chip, device_info_internal_build());
}

void hcd_select_reset() {
  override_path[0] = '\0';
  override_found = false;
  chosen_path.clear();
}
