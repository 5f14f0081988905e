// SPDX-License-Identifier: Apache-2.0
#include "board/board_rows.h"

#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "base/log.h"
#include "platform/board_files.h"
#include "board/builtin_scripts.h"
#include "identify/catalogue.h"
#include "board/sequence.h"

namespace {

// Turns board files into catalogue rows whose scripts run like the built-in ones. Registration
// stores a file in a process-wide deque, picks a function for each of its three scripts and hands
// the catalogue pointers into the stored row. When one of the functions here is later called with
// its catalogue entry, the entry's product hash pointer leads back to the stored lines. The values
// of this enum index the line lists and script tables, so their orders must match.
enum class Kind { Boot, Init, DeepSleep };

// A board file's row, kept for the life of the process: the catalogue holds
// pointers to its texts, and its scripts find their lines here.
struct BoardRow {
  BoardFile file;
  std::vector<const char *> lines[3];
};

// Made at first use: a deque allocates as it is made, which a start need not.
std::deque<BoardRow> &rows() {
  static std::deque<BoardRow> kept;
  return kept;
}
bool registered = false;

// Compares addresses, not text: an entry matches only if it holds the very pointer registered from
// a stored row, so another row with an equal hash is not mistaken for it.
const BoardRow *row_of(const FirmwareEntry *entry) {
  for (const BoardRow &row : rows())
    if (entry && entry->product_hash == row.file.product_hash.c_str()) return &row;
  return nullptr;
}

int run_kind(const FirmwareEntry *entry, Kind kind) {
  const BoardRow *row = row_of(entry);
  if (!row) return kSequenceNoScript;
  const std::vector<const char *> &lines = row->lines[static_cast<int>(kind)];
  return run_builtin_lines(ScriptLines(lines.data(), lines.size()));
}

int board_boot_script(const FirmwareEntry *entry) { return run_kind(entry, Kind::Boot); }
int board_init_script(const FirmwareEntry *entry) { return run_kind(entry, Kind::Init); }
int board_deepsleep_script(const FirmwareEntry *entry) { return run_kind(entry, Kind::DeepSleep); }

constexpr BuiltinScript kOwnScripts[] = {board_boot_script, board_init_script, board_deepsleep_script};

// The script a row gets for a board file's entry; false when it names no built-in script.
bool choose_script(BoardRow &row, Kind kind, const BoardScript &script, BuiltinScript *out) {
  int k = static_cast<int>(kind);
  if (!script.present) {
    // Like every built-in row's, unless the file gives its own.
    *out = kind == Kind::Init ? builtin_init_script : kind == Kind::DeepSleep ? builtin_deepsleep_script : nullptr;
    return true;
  }
  if (script.builtin.empty()) {
    for (const std::string &line : script.lines) row.lines[k].push_back(line.c_str());
    *out = kOwnScripts[k];
    return true;
  }
  // A boot name must be a single letter: "B" gives variant B, while "AB" or an unknown letter
  // gives null and rejects the file.
  if (kind == Kind::Boot) *out = script.builtin.size() == 1 ? builtin_boot_script(script.builtin[0]) : nullptr;
  else if (script.builtin == "builtin") *out = kind == Kind::Init ? builtin_init_script : builtin_deepsleep_script;
  else *out = nullptr;
  return *out != nullptr;
}

}  // namespace

void board_rows_register() {
  if (registered) return;
  registered = true;
  for (BoardFile &file : board_files_load(true)) {
    rows().push_back({std::move(file), {}});
    // The script lines and the catalogue point into this stored copy, so it is placed first; a
    // deque leaves its elements where they are when others are added at the end.
    BoardRow &row = rows().back();
    BuiltinScript scripts[3] = {};
    const BoardScript *given[3] = {&row.file.boot, &row.file.init, &row.file.deepsleep};
    bool usable = true;
    for (int k = 0; k < 3 && usable; k++) usable = choose_script(row, static_cast<Kind>(k), *given[k], &scripts[k]);
    if (!usable) {
      tlog_error("Board file %s ignored: a script names no built-in script (boot: A, B, C or D; init, deepsleep: builtin)",
                 log_printable(row.file.path).c_str());
      rows().pop_back();
      continue;
    }
    const BoardFile &f = row.file;
    if (catalogue_register(f.product_hash.c_str(), f.chip.c_str(), f.vendor.c_str(), scripts[0], scripts[1],
                           scripts[2], f.firmware.c_str(), 0, nullptr) != 0)
      continue;
    tlog_info("Board %s from %s: product hash %s, chip %s, vendor %s, firmware %s", log_printable(f.board).c_str(),
              log_printable(f.path).c_str(), f.product_hash.c_str(), log_printable(f.chip).c_str(),
              log_printable(f.vendor).c_str(), log_printable(f.firmware).c_str());
  }
}

ScriptLines board_row_boot_lines(const FirmwareEntry *entry) {
  if (!entry) return {};
  // Any other boot script, null included, has no lines in a stored row and is looked up among the
  // built-in variants.
  if (entry->boot_script != board_boot_script) return builtin_boot_lines_of(entry->boot_script);
  const BoardRow *row = row_of(entry);
  if (!row) return {};
  const std::vector<const char *> &lines = row->lines[static_cast<int>(Kind::Boot)];
  return ScriptLines(lines.data(), lines.size());
}

// Frees the texts that catalogue entries and returned line spans point to, so those must not be
// used afterwards; clearing the flag lets the next registration load the files again.
void board_rows_reset() {
  rows().clear();
  registered = false;
}
