// SPDX-License-Identifier: Apache-2.0
#include "platform/registry.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <mutex>
#include <set>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <tuple>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "base/bounded_file.h"
#include "base/log.h"
#include "base/numbers.h"
#include "base/paths.h"
#include "platform/json_file.h"
#include "platform/live_tree.h"
#include "platform/read_scope.h"
#include "platform/registry_internal.h"

using json = nlohmann::json;
using registry_detail::Node;
using registry_detail::Tree;

namespace {

// Loads the registry's JSON files into one flat list of nodes and answers lookups from it. A
// lookup asks current_tree, which goes through the scope's kept reading to load_tree; there each
// file is parsed into a tree of its own and appended if the whole file parsed. Nodes lie depth
// first, so an entry's descendants form one unbroken index range after it, and searches are plain
// loops over that range. A handed-out entry is an index plus a shared pointer to its tree, so it
// outlives a later reload. The kept reading, the record of reported files and the last controller
// logged are shared state, each guarded by its own mutex.
constexpr const char *kRegistryDir = TARNWICK_CONFIG_DIR "/registry";
// Registry files describe a board: a few kilobytes; anything huge is a mistake.
constexpr off_t kMaxRegistryFileBytes = 4 * 1024 * 1024;
// Calibration files are tens of kilobytes at most.
constexpr off_t kMaxPropertyFileBytes = 1024 * 1024;
// Deeper trees than this are not a board description.
constexpr int kMaxEntryDepth = 64;
// In bytes, without the terminating NUL. The limit applies to the name looked up, not to names in
// the files: parse_entry takes a longer one, but registry_name_match builds no match for it.
constexpr size_t kMaxNameLength = 255;

// Shared by the plain open, by openat2 and by the walk that replaces it, so a file is opened with
// the same base flags whichever way is taken.
constexpr int kReadFlags = kBoundedReadFlags;

std::string open_failure(const std::string &path, int err) {
  // openat2 answers ELOOP for a link under RESOLVE_NO_SYMLINKS and EXDEV for a path that would
  // leave the directory under RESOLVE_BENEATH. Both get the one text.
  if (err == ELOOP || err == EXDEV)
    return std::string("cannot open ") + path + ": symbolic link refused (the file must lie in the registry directory)";
  return std::string("cannot open ") + path + ": " + strerror(err);
}

std::string read_bounded(const std::string &path, off_t limit, std::string *out) {
  int fd = open(path.c_str(), kReadFlags);
  if (fd < 0) return open_failure(path, errno);
  return read_bounded_fd(fd, path, limit, out);
}

// Opens relative (checked by safe_relative_path) beneath dir_fd without
// following any symbolic link: openat2 where the kernel has it.
int open_beneath(int dir_fd, const std::string &relative) {
  // Zeroed as a whole because openat2 rejects a mode without a creating flag, where open would
  // ignore it.
  open_how how{};
  how.flags = kReadFlags;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
  int fd = static_cast<int>(syscall(SYS_openat2, dir_fd, relative.c_str(), &how, sizeof how));
  // ENOSYS alone leads to the walk. Other failures, such as ELOOP or ENOENT, are the kernel's
  // answer about this path and go to the caller in errno.
  if (fd >= 0 || errno != ENOSYS) return fd;
  return registry_detail::open_beneath_walk(dir_fd, relative, kReadFlags);
}

// A {"file"} reference: read beneath the registry directory, links refused.
std::string read_reference(const std::string &dir, const std::string &name, off_t limit, std::string *out) {
  // The joined path is not the one opened: the file is opened by name relative to dir_fd, so that
  // the link and directory limits apply to each part of name.
  const std::string path = dir + "/" + name;
  // No O_NOFOLLOW here: the registry directory itself may be reached through a link. The ban
  // covers what lies beneath it.
  int dir_fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd < 0) return open_failure(path, errno);
  int fd = open_beneath(dir_fd, name);
  // Saved at once, since close may overwrite errno before open_failure reads it.
  int err = errno;
  close(dir_fd);
  if (fd < 0) return open_failure(path, err);
  return read_bounded_fd(fd, path, limit, out);
}

// Hex digits in pairs; blanks and colons between them are for the reader.
std::string parse_hex(const std::string &text, std::vector<uint8_t> *out) {
  out->clear();
  // The first digit of a byte still waiting for its second, or -1 between bytes. "0A:1f" gives
  // 0x0A, then the colon is skipped because high is -1 again, then 0x1F. An empty text gives no
  // bytes and no error.
  int high = -1;
  for (size_t at = 0; at < text.size(); at++) {
    char c = text[at];
    if (c == ' ' || c == ':') {
      // Separators stand between whole bytes: "0A 1F" passes, "0 A1F" does not.
      if (high >= 0) return "a separator splits a byte";
      continue;
    }
    int digit = hex_digit_value(c);
    // The position, not the character: the file may be one only root reads.
    if (digit < 0) return "character " + std::to_string(at + 1) + " is not a hex digit";
    if (high < 0) {
      high = digit;
    } else {
      out->push_back(static_cast<uint8_t>(high << 4 | digit));
      high = -1;
    }
  }
  if (high >= 0) return "odd number of hex digits";
  return {};
}

// A file reference stays inside the registry directory.
bool safe_relative_path(const std::string &name) {
  if (name.empty() || name.front() == '/') return false;
  size_t start = 0;
  // The bound includes name.size() so that a trailing slash is seen. For "cal/" the second round
  // starts at 4, the size, finds an empty part and refuses it. After a last part without a slash,
  // start is size + 1 and the loop ends.
  while (start <= name.size()) {
    size_t end = name.find('/', start);
    if (end == std::string::npos) end = name.size();
    std::string part = name.substr(start, end - start);
    // Whole parts are compared, so "a..b" is a valid name while "a/../b" is refused.
    if (part.empty() || part == "." || part == "..") return false;
    start = end + 1;
  }
  return true;
}

// Accepts "comment" besides the allowed keys, wherever this check is used. The "properties" object
// does not pass through it, so a "comment" there is a property like the others. bad is written
// just when the result is false.
bool only_keys(const json &object, std::initializer_list<const char *> allowed, std::string *bad) {
  for (auto it = object.begin(); it != object.end(); ++it) {
    bool known = it.key() == "comment";
    for (const char *name : allowed) known = known || it.key() == name;
    if (!known) {
      *bad = it.key();
      return false;
    }
  }
  return true;
}

// Returns an empty string on success, else the reason. A failure may leave value partly filled;
// parse_entry then drops it. An object must have exactly one key, so even a "comment" beside "hex"
// is refused.
std::string parse_value(const json &j, const std::string &dir, RegistryValue *value) {
  if (j.is_string()) {
    value->kind = RegistryValueKind::Text;
    value->text = j.get<std::string>();
    return {};
  }
  if (!j.is_object() || j.size() != 1)
    return "a value is a string or an object with one of \"hex\", \"file\", \"u32\"";
  value->kind = RegistryValueKind::Data;
  if (j.contains("hex")) {
    if (!j["hex"].is_string()) return "\"hex\" wants a string";
    return parse_hex(j["hex"].get<std::string>(), &value->data);
  }
  if (j.contains("file")) {
    if (!j["file"].is_string()) return "\"file\" wants a string";
    std::string name = j["file"].get<std::string>();
    if (!safe_relative_path(name)) return "\"file\" must name a file inside the registry directory";
    std::string bytes;
    std::string error = read_reference(dir, name, kMaxPropertyFileBytes, &bytes);
    if (!error.empty()) return error;
    value->data.assign(bytes.begin(), bytes.end());
    return {};
  }
  if (j.contains("u32")) {
    const json &n = j["u32"];
    // nlohmann::json stores a parsed number without a sign as unsigned, which the first test
    // takes. The second admits a signed number that is not negative. -1 and 1.5 fail both, and so
    // does 1.0, which is held as a floating-point number.
    if (!n.is_number_unsigned() && !(n.is_number_integer() && n.get<int64_t>() >= 0))
      return "\"u32\" wants a whole number from 0 to 4294967295";
    uint64_t number = n.get<uint64_t>();
    // Checked at 64 bits before the cast, which would otherwise turn 4294967296 into 0.
    if (number > UINT32_MAX) return "\"u32\" wants a whole number from 0 to 4294967295";
    uint32_t host = static_cast<uint32_t>(number);
    // The bytes are copied in the machine's own order: 1 is stored as 01 00 00 00 on a
    // little-endian machine.
    value->data.resize(sizeof host);
    memcpy(value->data.data(), &host, sizeof host);
    return {};
  }
  return "a value is a string or an object with one of \"hex\", \"file\", \"u32\"";
}

std::string parse_entry(const json &j, const std::string &dir, int parent, int depth, Tree *tree,
                        const std::string &where) {
  // Top-level entries come in with depth 1, so 64 levels pass and the 65th is refused. This also
  // bounds the recursion over nested children.
  if (depth > kMaxEntryDepth) return where + ": entries nested deeper than " + std::to_string(kMaxEntryDepth);
  if (!j.is_object()) return where + ": an entry is an object";
  std::string bad;
  if (!only_keys(j, {"name", "properties", "children", "driver"}, &bad))
    return where + ": unknown key \"" + bad + "\"";
  if (!j.contains("name") || !j["name"].is_string() || j["name"].get<std::string>().empty())
    return where + ": \"name\" wants a non-empty string";

  // The index is kept instead of a reference, because parsing the children adds nodes and may move
  // those already stored. The node goes in before its children, which gives the depth-first order
  // the searches rely on. After an error the tree keeps a half-built entry, so the caller must
  // discard it.
  int index = static_cast<int>(tree->nodes.size());
  tree->nodes.emplace_back();
  {
    Node &node = tree->nodes.back();
    node.name = j["name"].get<std::string>();
    node.parent = parent;
  }
  std::string here = where + " (" + tree->nodes[index].name + ")";

  if (j.contains("driver")) {
    if (!j["driver"].is_string()) return here + ": \"driver\" wants a string";
    tree->nodes[index].driver = j["driver"].get<std::string>();
  }
  if (j.contains("properties")) {
    const json &props = j["properties"];
    if (!props.is_object()) return here + ": \"properties\" wants an object";
    // nlohmann::json iterates an object by sorted key, so the properties are stored in that order
    // and not as written in the file.
    for (auto it = props.begin(); it != props.end(); ++it) {
      RegistryValue value{RegistryValueKind::Text, {}, {}};
      std::string error = parse_value(it.value(), dir, &value);
      if (!error.empty()) return here + ": property \"" + it.key() + "\": " + error;
      tree->nodes[index].properties.emplace_back(it.key(), std::move(value));
    }
  }
  if (j.contains("children")) {
    const json &children = j["children"];
    if (!children.is_array()) return here + ": \"children\" wants an array";
    for (size_t i = 0; i < children.size(); i++) {
      std::string error =
          parse_entry(children[i], dir, index, depth + 1, tree, here + ".children[" + std::to_string(i) + "]");
      if (!error.empty()) return error;
    }
  }
  // One past the last descendant, known once the children are in. For A with children B and C,
  // where B has a child D, the order is A0 B1 D2 C3 and the ends are A 4, B 3, D 3, C 4. A leaf's
  // end is its own index plus one.
  tree->nodes[index].subtree_end = static_cast<int>(tree->nodes.size());
  return {};
}

std::string parse_device_info(const json &j, DeviceInfoAnswers *info) {
  if (!j.is_object()) return "\"device-info\" wants an object";
  std::string bad;
  if (!only_keys(j, {"product-hash", "internal-build", "device-identifier"}, &bad))
    return "device-info: unknown key \"" + bad + "\"";
  if (j.contains("product-hash")) {
    if (!j["product-hash"].is_string()) return "device-info: \"product-hash\" wants a hex string";
    std::string error = parse_hex(j["product-hash"].get<std::string>(), &info->product_hash);
    if (!error.empty()) return "device-info: \"product-hash\": " + error;
    // Set after the value has parsed. The flag tells an answer from silence: an empty hash or a
    // false "internal-build" is still an answer, and merge_info lets it win over later files.
    info->has_product_hash = true;
  }
  if (j.contains("internal-build")) {
    if (!j["internal-build"].is_boolean()) return "device-info: \"internal-build\" wants true or false";
    info->internal_build = j["internal-build"].get<bool>();
    info->has_internal_build = true;
  }
  if (j.contains("device-identifier")) {
    if (!j["device-identifier"].is_string()) return "device-info: \"device-identifier\" wants a string";
    info->device_identifier = j["device-identifier"].get<std::string>();
    info->has_device_identifier = true;
  }
  return {};
}

// One file into a tree of its own; a reason text when it is malformed.
std::string parse_file(const std::string &dir, const std::string &path, Tree *tree) {
  std::string text;
  std::string error = read_bounded(path, kMaxRegistryFileBytes, &text);
  if (!error.empty()) return error;
  json doc;
  error = json_file_parse(text, &doc);
  if (!error.empty()) return error;
  if (!doc.is_object()) return "the file holds an object with \"entries\" and \"device-info\"";
  std::string bad;
  if (!only_keys(doc, {"entries", "device-info"}, &bad)) return "unknown key \"" + bad + "\"";
  // Both keys are optional, so an empty object is a valid file that adds nothing.
  if (doc.contains("entries")) {
    const json &entries = doc["entries"];
    if (!entries.is_array()) return "\"entries\" wants an array";
    for (size_t i = 0; i < entries.size(); i++) {
      // Parent -1 marks a top-level entry; append_tree leaves that value alone and make_entry
      // turns it into null.
      error = parse_entry(entries[i], dir, -1, 1, tree, "entries[" + std::to_string(i) + "]");
      if (!error.empty()) return error;
    }
  }
  if (doc.contains("device-info")) return parse_device_info(doc["device-info"], &tree->info);
  return {};
}

// Malformed files already reported, by version (name, size, time).
struct ReportedFiles {
  std::mutex lock;
  // Path, size, and modification time in seconds and nanoseconds. Guarded by lock.
  std::set<std::tuple<std::string, off_t, long, long>> versions;
};
ReportedFiles &reported_files() {
  static ReportedFiles files;
  return files;
}

// A malformed file is reported once per version of it.
void report_malformed(const std::string &path, const std::string &reason) {
  std::mutex &lock = reported_files().lock;
  auto &reported = reported_files().versions;
  // Zeroed, so that a file already gone by the time of the stat is recorded with size and time 0
  // instead of undefined values.
  struct stat st{};
  stat(path.c_str(), &st);
  std::lock_guard<std::mutex> guard(lock);
  // emplace reports false for a version already in the set. A broken file read a hundred times is
  // logged once; saving it again changes its time and brings one more line.
  if (!reported.emplace(path, st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec).second) return;
  tlog_error("Registry file %s ignored: %s", log_printable(path).c_str(), log_printable(reason).c_str());
}

std::vector<std::string> registry_file_names(const std::string &dir) {
  std::vector<std::string> names;
  DIR *d = opendir(dir.c_str());
  // A directory that cannot be opened counts as one without files: the lookup finds nothing and no
  // error is raised.
  if (!d) return names;
  while (struct dirent *e = readdir(d)) {
    std::string name = e->d_name;
    if (name.empty() || name.front() == '.') continue;
    // The length is tested first, as size() - 5 would wrap for a shorter name. "a.json" passes and
    // "a.json.bak" does not.
    if (name.size() <= 5 || name.compare(name.size() - 5, 5, ".json") != 0) continue;
    names.push_back(name);
  }
  closedir(d);
  // readdir promises no order, while the first match and the first device-info answer depend on
  // it. The comparison is bytewise, so "10-b.json" comes before "9-a.json".
  std::sort(names.begin(), names.end());
  return names;
}

// Decides answer by answer, not file by file. If the first file gives a hash and the second a hash
// and an identifier, the result has the first file's hash and the second's identifier.
void merge_info(DeviceInfoAnswers *into, const DeviceInfoAnswers &from) {
  if (!into->has_product_hash && from.has_product_hash) {
    into->has_product_hash = true;
    into->product_hash = from.product_hash;
  }
  if (!into->has_internal_build && from.has_internal_build) {
    into->has_internal_build = true;
    into->internal_build = from.internal_build;
  }
  if (!into->has_device_identifier && from.has_device_identifier) {
    into->has_device_identifier = true;
    into->device_identifier = from.device_identifier;
  }
}

void append_tree(Tree *into, Tree &&part) {
  // Taken before the first push, since the size grows in the loop. With 3 nodes present, a part
  // with root (parent -1, end 2) and child (parent 0, end 2) becomes root (-1, 5) and child (3,
  // 5).
  int offset = static_cast<int>(into->nodes.size());
  for (Node &node : part.nodes) {
    if (node.parent >= 0) node.parent += offset;
    node.subtree_end += offset;
    into->nodes.push_back(std::move(node));
  }
  merge_info(&into->info, part.info);
}

// The kernel's controller last named in the log, so that it is said once.
// Made at first use, as every record here: a start-up does nothing for them.
std::mutex said_lock;
// To be read and changed with said_lock held.
std::string &said_kernel_controller_record() {
  static std::string said;
  return said;
}

// Where the registry files say nothing of the board, a controller that the
// kernel's driver made of the tree's bluetooth node is reached through the
// kernel itself: its HCI user channel and its management interface.
void add_kernel_controller(Tree *tree) {
  // One of these names anywhere in the files, nested or not, is enough to leave the tree as the
  // files give it. load_tree therefore calls this after the last file.
  for (const char *name : {"bluetooth", "KolvaBTHci", "KolvaBTMgmt"})
    if (registry_detail::find_node(*tree, name) >= 0) return;
  std::string node;
  LiveTreeUart uart;
  if (!live_tree_find_node("bluetooth", &node) || !live_tree_uart(node, &uart) || uart.hci < 0) return;
  const std::string index = std::to_string(uart.hci);
  for (const char *name : {"KolvaBTHci", "KolvaBTMgmt"}) {
    Node entry;
    entry.name = name;
    // The character at index 7 tells the two names apart: 'H' in KolvaBTHci, 'M' in KolvaBTMgmt.
    // For controller 0 the endpoints are "hci-user:0" and "mgmt:0", the forms registry_driver_open
    // takes apart.
    entry.driver = (name[7] == 'H' ? "hci-user:" : "mgmt:") + index;
    // The entry is a leaf, and its index will be the current size, so its range ends one after
    // that. It has to be computed before the push.
    entry.subtree_end = static_cast<int>(tree->nodes.size()) + 1;
    tree->nodes.push_back(std::move(entry));
  }
  std::string said = live_tree_node_name(node) + " hci" + index;
  std::lock_guard<std::mutex> guard(said_lock);
  // Compared with the last one logged, so a different node or controller index is logged again,
  // and so is a return to an earlier one.
  if (said_kernel_controller_record() == said) return;
  said_kernel_controller_record() = said;
  tlog_info("The kernel's driver %s holds the controller of %s as hci%s: using hci-user:%s and mgmt:%s",
            uart.driver.empty() ? "(unnamed)" : uart.driver.c_str(), live_tree_node_name(node).c_str(), index.c_str(),
            index.c_str(), index.c_str());
}

// The tree read in this scope; a lookup outside a scope reads the files.
ScopeReading<std::shared_ptr<const Tree>> &reading() {
  static ScopeReading<std::shared_ptr<const Tree>> kept;
  return kept;
}

RegistryEntry *make_entry(std::shared_ptr<const Tree> tree, int index) {
  // A negative index covers both a name that was not found and the parent of a top-level entry.
  // Running out of memory gives null as well, so callers cannot tell these cases apart.
  if (index < 0) return nullptr;
  return new (std::nothrow) RegistryEntry{std::move(tree), index};
}

}  // namespace

namespace registry_detail {

// Opens "cal/rx/a.bin" as three steps: cal, then rx inside it, then a.bin with the wanted flags.
// relative must have passed safe_relative_path, because a ".." part would be entered like a
// directory. dir_fd stays the caller's and is not closed here; the descriptors of the directories
// between are.
int open_beneath_walk(int dir_fd, const std::string &relative, int flags) {
  int at = dir_fd;
  size_t start = 0;
  for (;;) {
    size_t end = relative.find('/', start);
    std::string part = relative.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (end == std::string::npos) {
      int fd = openat(at, part.c_str(), flags | O_NOFOLLOW);  // a link here fails with ELOOP
      // Kept across the close of the last directory, so the caller sees the error of openat.
      int err = errno;
      if (at != dir_fd) close(at);
      errno = err;
      return fd;
    }
    // A directory on the way: held by an O_PATH descriptor, looked at before it is entered.
    int next = openat(at, part.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    int err = errno;
    struct stat st;
    // With O_PATH and O_NOFOLLOW, opening a link succeeds and yields the link itself, so its type
    // has to be looked at. A link is reported as ELOOP, as openat2 does, and another non-directory
    // as ENOTDIR.
    if (next >= 0 && fstat(next, &st) == 0 && !S_ISDIR(st.st_mode)) {
      err = S_ISLNK(st.st_mode) ? ELOOP : ENOTDIR;
      close(next);
      next = -1;
    }
    // The outer directory is no longer needed once the next is open or has failed, so at most two
    // descriptors of the walk are open at a time.
    if (at != dir_fd) close(at);
    if (next < 0) {
      errno = err;
      return -1;
    }
    at = next;
    start = end + 1;
  }
}

std::shared_ptr<const Tree> load_tree() {
  auto tree = std::make_shared<Tree>();
  std::string dir = registry_directory();
  for (const std::string &name : registry_file_names(dir)) {
    std::string path = dir + "/" + name;
    // A separate tree for each file: if its last entry is malformed, the entries parsed before it
    // go too, and the other files still count.
    Tree part;
    std::string reason = parse_file(dir, path, &part);
    if (!reason.empty()) {
      report_malformed(path, reason);
      continue;
    }
    append_tree(tree.get(), std::move(part));
  }
  add_kernel_controller(tree.get());
  return tree;
}

// Keyed by the directory, so a reading made for one directory does not answer once
// registry_directory gives another.
std::shared_ptr<const Tree> current_tree() { return reading().read(registry_directory(), load_tree); }

int find_node(const Tree &tree, const std::string &name) {
  for (size_t i = 0; i < tree.nodes.size(); i++)
    if (tree.nodes[i].name == name) return static_cast<int>(i);
  return -1;
}

}  // namespace registry_detail

std::string registry_directory() { return root_path(kRegistryDir); }

RegistryMatch *registry_name_match(const char *name) {
  // The name must be free of null, empty and over-long cases here, since the match that is built
  // is compared without further checks.
  if (!name || !*name || strlen(name) > kMaxNameLength) return nullptr;
  return new (std::nothrow) RegistryMatch{name};
}

RegistryEntry *registry_find_match(const RegistryMatch *match) {
  if (!match) return nullptr;
  std::shared_ptr<const Tree> tree = registry_detail::current_tree();
  return make_entry(tree, registry_detail::find_node(*tree, match->name));
}

// Needs no checks between the steps: a null match finds nothing, and releasing null does nothing.
RegistryEntry *registry_find_service(const char *name) {
  RegistryMatch *match = registry_name_match(name);
  RegistryEntry *entry = registry_find_match(match);
  registry_release(match);
  return entry;
}

RegistryValue *registry_search_property(const RegistryEntry *entry, const char *name, bool recursive) {
  if (!entry || !name) return nullptr;
  const Tree &tree = *entry->tree;
  // Without recursive the range holds the entry alone. With it, the range runs to subtree_end, so
  // the entry's own property comes before a descendant's of the same name.
  int end = recursive ? tree.nodes[entry->index].subtree_end : entry->index + 1;
  for (int i = entry->index; i < end; i++) {
    for (const auto &[key, value] : tree.nodes[i].properties)
      if (key == name) return new (std::nothrow) RegistryValue(value);
  }
  return nullptr;
}

// The parent gets its own share of the tree, so the two entries can be released in either order.
RegistryEntry *registry_parent(const RegistryEntry *entry) {
  if (!entry) return nullptr;
  return make_entry(entry->tree, entry->tree->nodes[entry->index].parent);
}

// The pointer points into the tree and holds while an entry of that tree is kept. It is not to be
// freed.
const char *registry_entry_name(const RegistryEntry *entry) {
  return entry ? entry->tree->nodes[entry->index].name.c_str() : "";
}

bool registry_value_ascii(const RegistryValue *value, char *buffer, size_t size) {
  if (!value || value->kind != RegistryValueKind::Text || !buffer) return false;
  // The terminating NUL needs room too: a text of 5 bytes wants a size of at least 6. The checks
  // come before the copy, so on false the buffer is unchanged.
  if (value->text.size() + 1 > size) return false;
  for (unsigned char c : value->text)
    if (c > 0x7F) return false;
  memcpy(buffer, value->text.c_str(), value->text.size() + 1);
  return true;
}

void registry_release(RegistryEntry *entry) { delete entry; }
void registry_release(RegistryValue *value) { delete value; }
void registry_release(RegistryMatch *match) { delete match; }

// Replaces all of out, so earlier contents do not survive. An answer that no file gives is told by
// its has_ flag being false.
void registry_device_info(DeviceInfoAnswers *out) {
  *out = registry_detail::current_tree()->info;
}

// Entries already handed out keep the old tree through their shared pointer; later lookups get a
// new one.
void registry_read_again() { reading().forget(); }

// Also lets the kernel's controller be logged anew. The two locks are taken one after the other,
// not nested.
void registry_forget_reported() {
  {
    std::lock_guard<std::mutex> guard(said_lock);
    said_kernel_controller_record().clear();
  }
  std::lock_guard<std::mutex> guard(reported_files().lock);
  reported_files().versions.clear();
}
