// SPDX-License-Identifier: Apache-2.0
#include "support/sample_board.h"

#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace testsupport {

namespace {
// Finds the sample board's files, copies them into a test's root and gives a simulator that
// board's identity. The directory is worked out again on each call, so a changed environment
// variable takes effect at once.
constexpr uint16_t kBroadcomCompanyId = 15;
constexpr uint16_t kBcm4350c5Subversion = 0x6607;
constexpr const char *kImageFile = "BCM4350C5_3.3.408.1571_fenwick_OS_MUR_20151207.hcd";
}  // namespace

std::string sample_board_dir() {
  const char *dir = getenv("TARNWICK_SAMPLE_BOARD");
  // An empty variable counts as unset and falls back to the source tree.
  return dir && *dir ? dir : std::string(TARNWICK_SOURCE_DIR) + "/data/sample-board";
}

bool sample_board_present() { return std::filesystem::exists(sample_board_dir() + "/etc/tarnwick/registry"); }

bool copy_sample_board(const TempDir &root) {
  std::string board = sample_board_dir();
  if (!sample_board_present()) return false;
  std::filesystem::copy(board, root.path(),
                        std::filesystem::copy_options::recursive | std::filesystem::copy_options::overwrite_existing);
  return true;
}

void make_sample_controller(Sim &sim) {
  sim.modify([](SimState &s) {
    s.manufacturer = kBroadcomCompanyId;
    s.lmp_subversion = kBcm4350c5Subversion;
  });
}

const FirmwareEntry *sample_board_row() {
  // The row is found by file name, so its position in the catalogue doesn't matter; a null row
  // ends the search.
  for (int i = 0; const FirmwareEntry *row = catalogue_row(i); i++)
    if (strcmp(row->file_name, kImageFile) == 0) return row;
  return nullptr;
}

}  // namespace testsupport
