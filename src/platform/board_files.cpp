// SPDX-License-Identifier: Apache-2.0
#include "platform/board_files.h"

#include <algorithm>
#include <climits>
#include <dirent.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "base/bounded_file.h"
#include "base/log.h"
#include "base/paths.h"
#include "base/sha1.h"
#include "platform/device_info.h"
#include "platform/json_file.h"
#include "platform/read_scope.h"
#include "tarnwick_settings.h"

using json = nlohmann::json;

namespace {

// Turns the JSON files of two folders, the local one and then the shipped one, into checked board
// descriptions, and picks the one that fits this device. Each file is read with a size limit and
// parsed strictly: the first error puts the whole file on a refused list with its reason, and no
// half-read board gets through. The result is kept per read scope under a key made of both folder
// names, and refusals are logged only for a caller that asks. The device's own board is found by
// comparing product hashes, so the order of folders and names decides between files for the same
// board.
constexpr const char *kBoardDir = TARNWICK_CONFIG_DIR "/boards";
// A board file is a page of text.
constexpr off_t kMaxBoardFileBytes = 256 * 1024;
constexpr const char *kLineKeys[kBoardLineCount] = {"shutdown", "reset", "device-wakeup"};
constexpr const char *kFileKeys[] = {"comment", "board", "chip", "vendor", "firmware",
                                     "boot", "init", "deepsleep", "lines"};

bool known_key(const std::string &key, std::initializer_list<const char *> keys) {
  return std::any_of(keys.begin(), keys.end(), [&](const char *k) { return key == k; });
}

// Returns an error text, empty on success. An absent optional key leaves *out alone, which is how
// vendor keeps its default "ALL"; a key that is there but empty is an error even when optional.
std::string text_field(const json &doc, const char *key, bool required, std::string *out) {
  if (!doc.contains(key)) return required ? std::string("\"") + key + "\" is missing" : std::string();
  if (!doc[key].is_string() || doc[key].get<std::string>().empty())
    return std::string("\"") + key + "\" wants a non-empty string";
  *out = doc[key].get<std::string>();
  return {};
}

std::string script_field(const json &doc, const char *key, BoardScript *out) {
  if (!doc.contains(key)) return {};
  const json &value = doc[key];
  // Set for an empty list too, so a script of no lines stays distinct from a script the file does
  // not mention.
  out->present = true;
  if (value.is_string()) {
    out->builtin = value.get<std::string>();
    return {};
  }
  if (!value.is_array()) return std::string("\"") + key + "\" wants a list of command lines or a built-in name";
  for (const json &line : value) {
    if (!line.is_string()) return std::string("\"") + key + "\" holds a line that is not a string";
    out->lines.push_back(line.get<std::string>());
  }
  return {};
}

std::string line_field(const json &lines, size_t index, BoardLineName *out) {
  const char *key = kLineKeys[index];
  if (!lines.contains(key)) return {};
  const json &value = lines[key];
  std::string where = std::string("lines.") + key;
  if (!value.is_object()) return where + " wants an object with \"chip\" and \"line\"";
  // An unknown key is refused rather than skipped, so a misspelt "active_low" is reported instead
  // of quietly leaving the line active high.
  for (auto it = value.begin(); it != value.end(); ++it)
    if (!known_key(it.key(), {"chip", "line", "active-low", "comment"})) return where + ": unknown key \"" + it.key() + "\"";
  std::string error = text_field(value, "chip", true, &out->chip);
  if (error.empty()) error = text_field(value, "line", true, &out->line);
  if (!error.empty()) return where + ": " + error;
  if (value.contains("active-low")) {
    if (!value["active-low"].is_boolean()) return where + ": \"active-low\" wants true or false";
    out->active_low = value["active-low"].get<bool>();
  }
  // Set last, so a line whose entry failed a check never counts as present.
  out->present = true;
  return {};
}

// Fills board field by field and returns the first error, or an empty text. On an error board may
// be partly filled, so the caller has to drop it.
std::string parse_board(const std::string &text, BoardFile *board) {
  json doc;
  if (std::string error = json_file_parse(text, &doc); !error.empty()) return error;
  if (!doc.is_object()) return "a board file holds one object";
  for (auto it = doc.begin(); it != doc.end(); ++it)
    if (std::find_if(std::begin(kFileKeys), std::end(kFileKeys), [&](const char *k) { return it.key() == k; }) ==
        std::end(kFileKeys))
      return "unknown key \"" + it.key() + "\"";
  std::string error = text_field(doc, "board", true, &board->board);
  if (error.empty()) error = text_field(doc, "chip", true, &board->chip);
  if (error.empty()) error = text_field(doc, "vendor", false, &board->vendor);
  if (error.empty()) error = text_field(doc, "firmware", true, &board->firmware);
  if (error.empty()) error = script_field(doc, "boot", &board->boot);
  if (error.empty()) error = script_field(doc, "init", &board->init);
  if (error.empty()) error = script_field(doc, "deepsleep", &board->deepsleep);
  if (!error.empty()) return error;
  // Without a slash the name can't lead into another folder once it is joined to the firmware
  // folder's path.
  if (board->firmware.find('/') != std::string::npos) return "\"firmware\" names a file of the firmware folder, without '/'";
  if (doc.contains("lines")) {
    if (!doc["lines"].is_object()) return "\"lines\" wants an object";
    for (auto it = doc["lines"].begin(); it != doc["lines"].end(); ++it)
      if (!known_key(it.key(), {"shutdown", "reset", "device-wakeup", "comment"}))
        return "lines: unknown key \"" + it.key() + "\"";
    for (size_t i = 0; i < kBoardLineCount && error.empty(); i++) error = line_field(doc["lines"], i, &board->lines[i]);
  }
  // The hash is worked out from the key and not read from the file, so the two can't disagree. It
  // covers exactly the bytes of "board": a different case or a trailing space gives another hash
  // and the file no longer matches its device.
  auto digest = sha1(board->board);
  board->product_hash = hex_text(digest.data(), digest.size());
  return error;
}

// The installed program is <prefix>/bin/tarnwick: its shipped boards are
// <prefix>/share/tarnwick/boards whatever prefix it was installed with.
std::string installed_boards_directory() {
  char exe[PATH_MAX];
  // readlink writes no terminator, so the string below is built from the returned length. A
  // failure gives an empty directory name, which read_board_folder skips.
  ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) return {};
  std::string bin(exe, static_cast<size_t>(n));
  bin.resize(bin.find_last_of('/') == std::string::npos ? 0 : bin.find_last_of('/'));
  // Only a program in a folder named bin has shipped boards: /usr/local/bin/tarnwick is first cut
  // to /usr/local/bin, then to /usr/local, giving /usr/local/share/tarnwick/boards. A program run
  // from a build folder gets none.
  if (bin.size() < 4 || bin.compare(bin.size() - 4, 4, "/bin") != 0) return {};
  return bin.substr(0, bin.size() - 4) + "/share/tarnwick/boards";
}

std::string shipped_boards_directory() {
  // A configured folder wins and goes through root_path; the folder derived from the program's own
  // path is used as it stands.
  if (settings::kShippedBoardsDir[0]) return root_path(settings::kShippedBoardsDir);
  // The program's own path stays what it was at its start.
  static const std::string installed = installed_boards_directory();
  return installed;
}

std::vector<std::string> board_file_names(const std::string &dir) {
  std::vector<std::string> names;
  // A folder that can't be opened counts as one without files, so having no board folder is no
  // error.
  if (DIR *d = opendir(dir.c_str())) {
    while (struct dirent *e = readdir(d)) {
      std::string name = e->d_name;
      if (name.front() != '.' && name.size() > 5 && name.compare(name.size() - 5, 5, ".json") == 0)
        names.push_back(name);
    }
    closedir(d);
  }
  // readdir gives names in no fixed order; sorting makes the choice between two files for the same
  // board repeatable.
  std::sort(names.begin(), names.end());
  return names;
}

struct RefusedBoardFile {
  std::string path;
  std::string reason;
};

// The folders' well-formed files in order, and the malformed ones with why.
struct BoardFolders {
  std::vector<BoardFile> boards;
  std::vector<RefusedBoardFile> refused;
};

// Appends to out, so calling it for one folder after another keeps the folders' order. A file that
// can't be read is refused just like one that doesn't parse.
void read_board_folder(const std::string &dir, BoardFolders *out) {
  if (dir.empty()) return;
  for (const std::string &name : board_file_names(dir)) {
    BoardFile board;
    board.path = dir + "/" + name;
    std::string text;
    std::string error = read_bounded_file(board.path, kMaxBoardFileBytes, &text);
    if (error.empty()) error = parse_board(text, &board);
    if (error.empty()) out->boards.push_back(std::move(board));
    else out->refused.push_back({board.path, error});
  }
}

// The folders as read in this scope (platform/read_scope.h).
ScopeReading<BoardFolders> &reading() {
  static ScopeReading<BoardFolders> kept;  // made at first use, not at start-up
  return kept;
}

}  // namespace

const char *board_line_key(BoardLine line) { return kLineKeys[static_cast<size_t>(line)]; }

std::string board_files_directory() { return root_path(kBoardDir); }

std::string hex_text(const uint8_t *bytes, size_t count) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  // High digit first, with leading zeros kept: 0x0A gives "0a". Hashes are compared as text, so
  // each byte must give two lowercase digits.
  for (size_t i = 0; i < count; i++) {
    out += kDigits[bytes[i] >> 4];
    out += kDigits[bytes[i] & 0xF];
  }
  return out;
}

std::vector<BoardFile> board_files_load(bool report) {
  const std::string local = board_files_directory(), shipped = shipped_boards_directory();
  // Both folder names are in the key, so a reading made for one pair of folders is not taken for
  // another.
  const std::string key = local + '\n' + shipped;
  BoardFolders folders = reading().read(key, [&] {
    BoardFolders read;
    // The local folder first: its file for a board comes before the shipped one.
    for (const std::string &dir : {local, shipped}) read_board_folder(dir, &read);
    return read;
  });
  // Refusals are kept with the reading and logged here, not while parsing, so a quiet load does
  // not lose them for a reporting one in the same scope.
  if (report)
    for (const RefusedBoardFile &refused : folders.refused)
      tlog_error("Board file %s ignored: %s", log_printable(refused.path).c_str(), log_printable(refused.reason).c_str());
  return std::move(folders.boards);
}

bool board_file_current(BoardFile *out) {
  std::vector<uint8_t> hash;
  if (!device_info_product_hash_quietly(&hash)) return false;
  std::string wanted = hex_text(hash.data(), hash.size());
  // Takes the first match and moves it out of the temporary list. Local files come first, so a
  // local file replaces a shipped one for the same board as a whole; their fields are not merged.
  for (BoardFile &board : board_files_load(false)) {
    if (board.product_hash != wanted) continue;
    *out = std::move(board);
    return true;
  }
  return false;
}
