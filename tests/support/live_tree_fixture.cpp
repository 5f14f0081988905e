// SPDX-License-Identifier: Apache-2.0
#include "support/live_tree_fixture.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#ifdef TARNWICK_LAY_OUT_DTB_BIN
#include "support/process.h"
#else
extern "C" {
#include <libfdt.h>
}
#endif

namespace fs = std::filesystem;

namespace testsupport {

namespace {

// Deeper than any real tree; a blob that claims more is broken.
constexpr int kMaxDepth = 64;

void link(const fs::path &at, const fs::path &target) {
  fs::create_directories(at.parent_path());
  fs::remove(at);
  fs::create_directory_symlink(target, at);
}

}  // namespace

std::string shared_dtb_dir() {
  const char *dir = getenv("TARNWICK_SHARED_DIR");
  return std::string(dir && *dir ? dir : TARNWICK_SHARED_DIR) + "/fixtures/dtb";
}

namespace {

void put_u32(std::string *out, uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out->push_back(static_cast<char>((value >> shift) & 0xFF));
}

void pad4(std::string *out) {
  while (out->size() % 4) out->push_back('\0');
}

}  // namespace

// Written here rather than with libfdt, whose -dev package a cross build lacks;
// the layouts read it back with libfdt all the same.
std::string make_blob(const std::vector<BlobNode> &nodes) {
  enum : uint32_t { kBeginNode = 1, kEndNode = 2, kProp = 3, kEnd = 9 };
  std::string structure, strings;
  std::vector<std::string> open;  // the open nodes below the root
  for (const BlobNode &n : nodes) {
    std::vector<std::string> parts;
    for (size_t at = 0; at < n.path.size();) {
      size_t next = n.path.find('/', at);
      if (next == std::string::npos) next = n.path.size();
      if (next > at) parts.push_back(n.path.substr(at, next - at));
      at = next + 1;
    }
    if (!parts.empty()) {
      std::vector<std::string> parent(parts.begin(), parts.end() - 1);
      while (open.size() > parent.size() || !std::equal(open.begin(), open.end(), parent.begin())) {
        put_u32(&structure, kEndNode);
        open.pop_back();
      }
      open.push_back(parts.back());
    }
    put_u32(&structure, kBeginNode);
    structure += parts.empty() ? std::string() : parts.back();
    structure.push_back('\0');
    pad4(&structure);
    for (const auto &[name, bytes] : n.properties) {
      put_u32(&structure, kProp);
      put_u32(&structure, static_cast<uint32_t>(bytes.size()));
      put_u32(&structure, static_cast<uint32_t>(strings.size()));
      strings += name;
      strings.push_back('\0');
      structure += bytes;
      pad4(&structure);
    }
  }
  for (; !open.empty(); open.pop_back()) put_u32(&structure, kEndNode);
  put_u32(&structure, kEndNode);  // the root
  put_u32(&structure, kEnd);
  const uint32_t header_size = 40, reserve_map = 16;
  const uint32_t off_struct = header_size + reserve_map;
  const uint32_t off_strings = off_struct + static_cast<uint32_t>(structure.size());
  std::string blob;
  for (uint32_t field : {0xD00DFEEDu, off_strings + static_cast<uint32_t>(strings.size()), off_struct, off_strings,
                         header_size, 17u, 16u, 0u, static_cast<uint32_t>(strings.size()),
                         static_cast<uint32_t>(structure.size())})
    put_u32(&blob, field);
  blob.append(reserve_map, '\0');  // an empty reserve map: its terminating entry
  return blob + structure + strings;
}

#ifdef TARNWICK_LAY_OUT_DTB_BIN
// The build machine's build of the routine below does it (its libfdt is not the target's).
std::string lay_out_dtb(const std::string &dtb_path, const std::string &root) {
  RunResult run = run_program(TARNWICK_LAY_OUT_DTB_BIN, {dtb_path, root});
  if (run.status != 0 && run.err.empty()) return TARNWICK_LAY_OUT_DTB_BIN ": exit status " + std::to_string(run.status);
  return run.err;
}

// Through a file beside the root, for the same program.
std::string lay_out_blob(const std::string &blob, const std::string &dtb_path, const std::string &root) {
  std::string file = root + ".dtb";
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(blob.data(), static_cast<std::streamsize>(blob.size()));
    if (!out) return dtb_path + ": cannot write " + file;
  }
  std::string error = lay_out_dtb(file, root);
  fs::remove(file);
  return error;
}
#else
std::string lay_out_dtb(const std::string &dtb_path, const std::string &root) {
  std::ifstream in(dtb_path, std::ios::binary);
  std::string blob((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return lay_out_blob(blob, dtb_path, root);
}

std::string lay_out_blob(const std::string &blob, const std::string &dtb_path, const std::string &root) {
  const void *fdt = blob.data();
  if (blob.size() < sizeof(fdt_header) || fdt_check_header(fdt) != 0 || fdt_totalsize(fdt) > blob.size())
    return dtb_path + ": not a device tree blob";
  // Each node's folder is its parent's (the one a level up) and its name.
  std::vector<std::string> folders = {root + "/sys/firmware/devicetree/base"};
  // The kernel shows the blob it booted with beside the tree.
  fs::create_directories(root + "/sys/firmware");
  std::ofstream(root + "/sys/firmware/fdt", std::ios::binary).write(blob.data(), static_cast<std::streamsize>(blob.size()));
  int depth = 0;
  for (int node = 0; node >= 0 && depth >= 0; node = fdt_next_node(fdt, node, &depth)) {
    if (depth > kMaxDepth) return dtb_path + ": nodes nested too deep";
    const char *name = fdt_get_name(fdt, node, nullptr);
    if (!name) return dtb_path + ": a node has no name";
    folders.resize(static_cast<size_t>(depth) + 1);
    if (depth > 0) folders[depth] = folders[depth - 1] + "/" + name;
    fs::path folder = folders[depth];
    fs::create_directories(folder);
    int property;
    fdt_for_each_property_offset(property, fdt, node) {
      const char *name = nullptr;
      int length = 0;
      const void *value = fdt_getprop_by_offset(fdt, property, &name, &length);
      if (!value || length < 0) return dtb_path + ": a property cannot be read";
      std::ofstream(folder / name, std::ios::binary).write(static_cast<const char *>(value), length);
    }
  }
  return {};
}
#endif

std::string live_node(const std::string &root, const std::string &tree_path) {
  return root + "/sys/firmware/devicetree/base" + (tree_path == "/" ? "" : tree_path);
}

void link_tty(const std::string &root, const std::string &tty, const std::string &tree_path) {
  link(root + "/sys/class/tty/" + tty + "/device/of_node", live_node(root, tree_path));
}

void link_serdev(const std::string &root, const std::string &name, const std::string &tree_path,
                 const std::string &driver) {
  std::string device = root + "/sys/bus/serial/devices/" + name;
  link(device + "/of_node", live_node(root, tree_path));
  if (driver.empty()) return;
  fs::create_directories(root + "/sys/bus/serial/drivers/" + driver);
  link(device + "/driver", root + "/sys/bus/serial/drivers/" + driver);
}

void add_serdev_controller(const std::string &root, const std::string &name, const std::string &hci) {
  fs::create_directories(root + "/sys/bus/serial/devices/" + name + "/bluetooth/" + hci);
}

void link_gpio_chip(const std::string &root, const std::string &chip, const std::string &tree_path) {
  link(root + "/sys/bus/gpio/devices/" + chip + "/of_node", live_node(root, tree_path));
}

}  // namespace testsupport
