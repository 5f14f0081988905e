// SPDX-License-Identifier: Apache-2.0
#include "bcm/firmware_folder.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

#include "base/log.h"
#include "base/paths.h"
#include "platform/live_tree.h"
#include "tarnwick_settings.h"

namespace {

std::string chip_part(const char *file_name) {
  std::string name = file_name ? file_name : "";
  return name.substr(0, name.find_first_of("_."));
}

// Distributions install the board names as links to the chip's file: they are followed.
bool readable_file(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), R_OK) == 0;
}

}  // namespace

std::string firmware_folder() {
  const char *chosen = getenv("TARNWICK_FIRMWARE_FOLDER");
  return root_path(chosen && *chosen ? chosen : settings::kFirmwareFolder);
}

namespace {

// The kernel's generic name, tried after the chip's own.
constexpr const char kGenericChip[] = "BCM";

// The board part of a name: the root's first compatible with every '/' made
// '-', as the kernel makes it; empty without a tree.
std::string board_part() {
  std::string board;
  if (!live_tree_board_compatible(&board)) return std::string();
  std::replace(board.begin(), board.end(), '/', '-');
  return board;
}

void add_names(std::vector<std::string> *names, const std::string &chip, const std::string &board) {
  if (!board.empty()) names->push_back(chip + "." + board + ".hcd");
  names->push_back(chip + ".hcd");
}

}  // namespace

std::vector<std::string> firmware_folder_names(const FirmwareEntry *row) {
  std::vector<std::string> names;
  std::string chip = row ? chip_part(row->file_name) : std::string();
  if (chip.empty()) return names;
  std::string board = board_part();
  add_names(&names, chip, board);
  if (chip != kGenericChip) add_names(&names, kGenericChip, board);
  return names;
}

bool firmware_folder_find(const FirmwareEntry *row, std::string *path) {
  std::string folder = firmware_folder();
  for (const std::string &name : firmware_folder_names(row)) {
    std::string candidate = folder + "/" + name;
    if (!readable_file(candidate)) continue;
    *path = candidate;
    return true;
  }
  return false;
}

bool standin_firmware_allowed() {
  const char *allowed = getenv("TARNWICK_STANDIN_FIRMWARE");
  return allowed && strcmp(allowed, "1") == 0;
}

std::string firmware_install_hint(const FirmwareEntry *row) {
  // The chip's own names: the generic ones fit any Broadcom chip and name no file to install.
  std::vector<std::string> names;
  std::string chip = row ? chip_part(row->file_name) : std::string();
  if (!chip.empty()) add_names(&names, chip, board_part());
  std::string wanted = names.empty() ? std::string("its firmware file") : names.back();
  if (names.size() > 1) wanted += " (or " + names.front() + ")";
  std::string line = "No firmware for this board: install " + wanted + " in " + firmware_folder();
  if (catalogue_image_is_standin(row))
    line += std::string("; the built-in ") + row->file_name +
            " is a stand-in, sent only to a simulator with TARNWICK_STANDIN_FIRMWARE=1";
  return line;
}
