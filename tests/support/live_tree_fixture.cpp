// SPDX-License-Identifier: Apache-2.0
#include "support/live_tree_fixture.h"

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

#ifdef TARNWICK_LAY_OUT_DTB_BIN
// The build machine's build of the routine below does it (its libfdt is not the target's).
std::string lay_out_dtb(const std::string &dtb_path, const std::string &root) {
  RunResult run = run_program(TARNWICK_LAY_OUT_DTB_BIN, {dtb_path, root});
  if (run.status != 0 && run.err.empty()) return TARNWICK_LAY_OUT_DTB_BIN ": exit status " + std::to_string(run.status);
  return run.err;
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
