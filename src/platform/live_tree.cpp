// SPDX-License-Identifier: Apache-2.0
#include "platform/live_tree.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <map>
#include <memory>
#include <sys/stat.h>

#include "base/bounded_file.h"
#include "base/log.h"
#include "base/paths.h"
#include "platform/read_scope.h"

namespace {

constexpr const char *kTreeBase = "/sys/firmware/devicetree/base";
// The blob the kernel booted with: its order of nodes is the kernel's order.
constexpr const char *kBootBlob = "/sys/firmware/fdt";
constexpr off_t kMaxBlobBytes = 8 * 1024 * 1024;
// Property files are small; calibration data, the largest, stays below 64 KiB.
constexpr off_t kMaxPropertyBytes = 1024 * 1024;
// A real tree is a dozen levels deep and a few thousand nodes.
constexpr int kMaxDepth = 32;
constexpr size_t kMaxNodes = 100000;

bool is_directory(const std::string &path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

uint32_t be32(const std::string &bytes, size_t at) {
  const auto *p = reinterpret_cast<const uint8_t *>(bytes.data() + at);
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 | p[3];
}

// The position of every node of the boot blob, by its path ("/soc/serial@7e201000"),
// in the order the blob holds them: depth first, children in the order they
// were written, the order the kernel walks. Empty when there is no blob or
// it is not a well-formed one.
using NodeOrder = std::map<std::string, size_t>;
NodeOrder boot_blob_order(const std::string &blob_path) {
  enum : uint32_t { kMagic = 0xD00DFEED, kBeginNode = 1, kEndNode = 2, kProp = 3, kNop = 4, kEnd = 9 };
  NodeOrder order;
  std::string blob;
  if (!read_bounded_file(blob_path, kMaxBlobBytes, &blob).empty() || blob.size() < 40 ||
      be32(blob, 0) != kMagic)
    return order;
  // The structure block's size is in the header from version 17 on.
  constexpr uint32_t kSizedVersion = 17;
  size_t start = be32(blob, 8);
  size_t size = be32(blob, 20) >= kSizedVersion ? be32(blob, 36) : blob.size();
  size_t end = std::min(blob.size(), std::min<size_t>(be32(blob, 4), start + size));
  if (start > end) return {};
  std::vector<std::string> path;
  for (size_t at = start; at + 4 <= end;) {
    uint32_t token = be32(blob, at);
    at += 4;
    if (token == kBeginNode) {
      size_t nul = blob.find('\0', at);
      if (nul == std::string::npos || nul >= end || path.size() > static_cast<size_t>(kMaxDepth)) return {};
      path.push_back(blob.substr(at, nul - at));
      std::string joined;
      for (size_t i = 1; i < path.size(); i++) joined += "/" + path[i];
      order.emplace(joined.empty() ? "/" : joined, order.size());
      at = (nul + 4) & ~static_cast<size_t>(3);
    } else if (token == kEndNode) {
      if (path.empty()) return {};
      path.pop_back();
    } else if (token == kProp) {
      if (at + 8 > end) return {};
      size_t length = be32(blob, at);
      if (length > end - at - 8) return {};
      at = (at + 8 + length + 3) & ~static_cast<size_t>(3);
    } else if (token == kEnd) {
      return order;
    } else if (token != kNop) {
      return {};
    }
  }
  return {};
}

std::string tree_path(const std::string &folder) { return live_tree_node_name(folder); }

// Child folders in the kernel's order (the boot blob's); folders the blob
// does not hold (a tree without one, nodes added later) come after, in byte
// order of their names. Links are no nodes.
std::vector<std::string> child_nodes(const std::string &node, const NodeOrder &order) {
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
  std::string parent = tree_path(node);
  if (parent == "/") parent.clear();
  auto position = [&](const std::string &name) {
    auto found = order.find(parent + "/" + name);
    return found == order.end() ? order.size() : found->second;
  };
  std::sort(names.begin(), names.end(), [&](const std::string &a, const std::string &b) {
    size_t pa = position(a), pb = position(b);
    return pa != pb ? pa < pb : a < b;
  });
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

// Visits nodes depth first, in the kernel's order, until visit answers true.
template <typename Visit>
bool walk(const std::string &node, int depth, size_t *seen, const NodeOrder &order, Visit &visit) {
  if (depth > kMaxDepth || ++*seen > kMaxNodes) return false;
  for (const std::string &child : child_nodes(node, order)) {
    std::string path = node + "/" + child;
    if (visit(path, child)) return true;
    if (walk(path, depth + 1, seen, order, visit)) return true;
  }
  return false;
}

// The blob's order as read in this scope (platform/read_scope.h).
ScopeReading<std::shared_ptr<const NodeOrder>> &order_reading() {
  static ScopeReading<std::shared_ptr<const NodeOrder>> kept;  // made at first use, not at start-up
  return kept;
}

std::shared_ptr<const NodeOrder> current_order() {
  const std::string blob = root_path(kBootBlob);
  return order_reading().read(blob, [&] { return std::make_shared<const NodeOrder>(boot_blob_order(blob)); });
}

template <typename Visit>
bool walk_tree(const std::string &node, Visit &visit) {
  size_t seen = 0;
  const std::shared_ptr<const NodeOrder> order = current_order();
  return walk(node, 0, &seen, *order, visit);
}

// The node last said to be taken although disabled: said once, not per lookup.
std::string &said_disabled_node() {
  static std::string said;
  return said;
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
  auto visit = [&](const std::string &path, const std::string &) {
    if (!live_tree_property(path, name, out)) return false;
    *where = path;
    return true;
  };
  return walk_tree(node, visit);
}

bool live_tree_text(const std::string &node, const char *name, std::string *out) {
  std::vector<uint8_t> bytes;
  if (!live_tree_property(node, name, &bytes)) return false;
  auto end = std::find(bytes.begin(), bytes.end(), 0);
  out->assign(bytes.begin(), end);
  return true;
}

void live_tree_say_unusable(const std::string &node, const char *property, const std::string &wrong,
                            const std::string &instead) {
  tlog_error("Device tree %s: %s %s; %s", live_tree_node_name(node).c_str(), property, wrong.c_str(), instead.c_str());
}

bool live_tree_cell(const std::vector<uint8_t> &bytes, size_t i, uint32_t *cell) {
  if (bytes.size() < 4 * (i + 1)) return false;
  const uint8_t *p = bytes.data() + 4 * i;
  *cell = static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 | p[3];
  return true;
}

bool live_tree_find_node(const char *name, std::string *node) {
  // Pin groups and other descriptions share the name; only a node with a
  // compatible is a device.
  std::string disabled;
  auto visit = [&](const std::string &path, const std::string &folder) {
    std::vector<uint8_t> compatible;
    if (!name_matches(folder, name) || !live_tree_property(path, "compatible", &compatible)) return false;
    if (available(path)) {
      *node = path;
      return true;
    }
    // Disabled for user space to attach: usable only where its UART is enabled.
    std::string port = path.substr(0, path.find_last_of('/'));
    if (disabled.empty() && port != live_tree_base() && available(port)) disabled = path;
    return false;
  };
  if (walk_tree(live_tree_base(), visit)) return true;
  if (disabled.empty()) return false;
  if (said_disabled_node() != disabled) {
    std::string port = disabled.substr(0, disabled.find_last_of('/'));
    tlog_info("Taking the disabled node %s: no %s node is enabled, and its UART %s is enabled",
              live_tree_node_name(disabled).c_str(), name, live_tree_node_name(port).c_str());
    said_disabled_node() = disabled;
  }
  *node = disabled;
  return true;
}

void live_tree_reset() { said_disabled_node().clear(); }

bool live_tree_find_phandle(uint32_t phandle, std::string *node) {
  auto visit = [&](const std::string &path, const std::string &) {
    std::vector<uint8_t> bytes;
    uint32_t value = 0;
    if (!live_tree_property(path, "phandle", &bytes) && !live_tree_property(path, "linux,phandle", &bytes))
      return false;
    if (!live_tree_cell(bytes, 0, &value) || value != phandle) return false;
    *node = path;
    return true;
  };
  return phandle != 0 && walk_tree(live_tree_base(), visit);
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
  // The kernel's controller of the port is the serial device's child.
  if (DIR *d = opendir((devices + "/" + out->serdev + "/bluetooth").c_str())) {
    while (struct dirent *entry = readdir(d)) {
      unsigned index = 0;
      char tail = 0;
      if (sscanf(entry->d_name, "hci%u%c", &index, &tail) == 1 && index <= 0xFFFE &&
          (out->hci < 0 || static_cast<int>(index) < out->hci))
        out->hci = static_cast<int>(index);
    }
    closedir(d);
  }
  return true;
}

bool live_tree_gpio_chip(const std::string &controller_node, std::string *chip_path) {
  std::string chip = entry_linked_to(root_path("/sys/bus/gpio/devices"), "of_node", canonical(controller_node), "gpiochip");
  if (chip.empty()) return false;
  *chip_path = root_path("/dev/" + chip);
  return true;
}
