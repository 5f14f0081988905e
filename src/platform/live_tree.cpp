// SPDX-License-Identifier: Apache-2.0
#include "platform/live_tree.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <dirent.h>
#include <sys/stat.h>

#include "base/bounded_file.h"
#include "base/paths.h"

namespace {

constexpr const char *kTreeBase = "/sys/firmware/devicetree/base";
// Property files are small; calibration data, the largest, stays below 64 KiB.
constexpr off_t kMaxPropertyBytes = 1024 * 1024;
// A real tree is a dozen levels deep and a few thousand nodes.
constexpr int kMaxDepth = 32;
constexpr size_t kMaxNodes = 100000;

bool is_directory(const std::string &path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Child folders in byte order of their names; links are no nodes.
std::vector<std::string> child_nodes(const std::string &node) {
  std::vector<std::string> names;
  DIR *dir = opendir(node.c_str());
  if (!dir) return names;
  while (struct dirent *entry = readdir(dir)) {
    std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    if (entry->d_type == DT_DIR || (entry->d_type == DT_UNKNOWN && is_directory(node + "/" + name)))
      names.push_back(name);
  }
  closedir(dir);
  std::sort(names.begin(), names.end());
  return names;
}

bool name_matches(const std::string &folder, const char *name) {
  std::string wanted = name;
  return folder == wanted || folder.rfind(wanted + "@", 0) == 0;
}

// The kernel's rule: no status, "okay" or "ok".
bool available(const std::string &node) {
  std::string status;
  if (!live_tree_text(node, "status", &status)) return true;
  return status == "okay" || status == "ok";
}

// Visits nodes depth first until visit answers true.
template <typename Visit>
bool walk(const std::string &node, int depth, size_t *seen, Visit &visit) {
  if (depth > kMaxDepth || ++*seen > kMaxNodes) return false;
  for (const std::string &child : child_nodes(node)) {
    std::string path = node + "/" + child;
    if (visit(path, child)) return true;
    if (walk(path, depth + 1, seen, visit)) return true;
  }
  return false;
}

std::string canonical(const std::string &path) {
  char resolved[PATH_MAX];
  return realpath(path.c_str(), resolved) ? std::string(resolved) : std::string();
}

std::string base_name(const std::string &path) {
  size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The entry of dir whose link "<entry>/<link>" leads to target (canonical); empty when none.
// Only entries whose names start with prefix are looked at.
std::string entry_linked_to(const std::string &dir, const std::string &link, const std::string &target,
                            const char *prefix = "") {
  if (target.empty()) return {};
  std::vector<std::string> names;
  if (DIR *d = opendir(dir.c_str())) {
    while (struct dirent *entry = readdir(d))
      if (entry->d_name[0] != '.' && std::string(entry->d_name).rfind(prefix, 0) == 0) names.push_back(entry->d_name);
    closedir(d);
  }
  std::sort(names.begin(), names.end());
  for (const std::string &name : names)
    if (canonical(dir + "/" + name + "/" + link) == target) return name;
  return {};
}

}  // namespace

std::string live_tree_base() { return root_path(kTreeBase); }

bool live_tree_property(const std::string &node, const char *name, std::vector<uint8_t> *out) {
  std::string bytes;
  if (!read_bounded_file(node + "/" + name, kMaxPropertyBytes, &bytes).empty()) return false;
  out->assign(bytes.begin(), bytes.end());
  return true;
}

bool live_tree_search(const std::string &node, const char *name, bool recursive, std::vector<uint8_t> *out,
                      std::string *where) {
  if (live_tree_property(node, name, out)) {
    *where = node;
    return true;
  }
  if (!recursive) return false;
  size_t seen = 0;
  auto visit = [&](const std::string &path, const std::string &) {
    if (!live_tree_property(path, name, out)) return false;
    *where = path;
    return true;
  };
  return walk(node, 0, &seen, visit);
}

bool live_tree_text(const std::string &node, const char *name, std::string *out) {
  std::vector<uint8_t> bytes;
  if (!live_tree_property(node, name, &bytes)) return false;
  auto end = std::find(bytes.begin(), bytes.end(), 0);
  out->assign(bytes.begin(), end);
  return true;
}

bool live_tree_cell(const std::vector<uint8_t> &bytes, size_t i, uint32_t *cell) {
  if (bytes.size() < 4 * (i + 1)) return false;
  const uint8_t *p = bytes.data() + 4 * i;
  *cell = static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 | p[3];
  return true;
}

bool live_tree_find_node(const char *name, std::string *node) {
  size_t seen = 0;
  auto visit = [&](const std::string &path, const std::string &folder) {
    if (!name_matches(folder, name) || !available(path)) return false;
    *node = path;
    return true;
  };
  return walk(live_tree_base(), 0, &seen, visit);
}

bool live_tree_find_phandle(uint32_t phandle, std::string *node) {
  size_t seen = 0;
  auto visit = [&](const std::string &path, const std::string &) {
    std::vector<uint8_t> bytes;
    uint32_t value = 0;
    if (!live_tree_property(path, "phandle", &bytes) && !live_tree_property(path, "linux,phandle", &bytes))
      return false;
    if (!live_tree_cell(bytes, 0, &value) || value != phandle) return false;
    *node = path;
    return true;
  };
  return phandle != 0 && walk(live_tree_base(), 0, &seen, visit);
}

bool live_tree_board_compatible(std::string *out) {
  return live_tree_text(live_tree_base(), "compatible", out) && !out->empty();
}

std::string live_tree_node_name(const std::string &node) {
  std::string base = live_tree_base();
  if (node.compare(0, base.size(), base) == 0) {
    std::string rest = node.substr(base.size());
    return rest.empty() ? "/" : rest;
  }
  return node;
}

bool live_tree_uart(const std::string &bluetooth_node, LiveTreeUart *out) {
  std::string port = bluetooth_node.substr(0, bluetooth_node.find_last_of('/'));
  out->tty = entry_linked_to(root_path("/sys/class/tty"), "device/of_node", canonical(port));
  if (!out->tty.empty()) return true;
  std::string devices = root_path("/sys/bus/serial/devices");
  out->serdev = entry_linked_to(devices, "of_node", canonical(bluetooth_node));
  if (out->serdev.empty()) return false;
  std::string driver = canonical(devices + "/" + out->serdev + "/driver");
  out->driver = driver.empty() ? std::string() : base_name(driver);
  return true;
}

bool live_tree_gpio_chip(const std::string &controller_node, std::string *chip_path) {
  std::string chip = entry_linked_to(root_path("/sys/bus/gpio/devices"), "of_node", canonical(controller_node), "gpiochip");
  if (chip.empty()) return false;
  *chip_path = root_path("/dev/" + chip);
  return true;
}
