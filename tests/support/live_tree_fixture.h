// SPDX-License-Identifier: Apache-2.0
// Real device trees (shared/fixtures/dtb/) laid out under a test root as the
// kernel shows its live tree, /sys/firmware/devicetree/base, with the few
// sysfs links the program follows from there (tty, serial device, GPIO chip).
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace testsupport {

// shared/fixtures/dtb, from the build's shared directory or TARNWICK_SHARED_DIR.
std::string shared_dtb_dir();

// Lays the blob out under root: one folder per node, one file per property
// (read with libfdt). Empty text, or what went wrong.
// The blob itself goes to <root>/sys/firmware/fdt, as the kernel shows it.
std::string lay_out_dtb(const std::string &dtb_path, const std::string &root);
// The same for a blob in memory; dtb_path names it in the messages.
std::string lay_out_blob(const std::string &blob, const std::string &dtb_path, const std::string &root);

// A small blob built node by node, in the order given: each node a path and
// its properties (name, bytes). The first node is the root; each later one's
// parent came before it.
struct BlobNode {
  std::string path;
  std::vector<std::pair<std::string, std::string>> properties;
};
std::string make_blob(const std::vector<BlobNode> &nodes);

// The folder of a node given by its tree path ("/soc/serial@7e201000").
std::string live_node(const std::string &root, const std::string &tree_path);

// <root>/sys/class/tty/<tty>/device/of_node -> the node's folder.
void link_tty(const std::string &root, const std::string &tty, const std::string &tree_path);
// <root>/sys/bus/serial/devices/<name>/of_node -> the node, driver -> <root>/sys/bus/serial/drivers/<driver>
// (no driver link for an empty driver).
void link_serdev(const std::string &root, const std::string &name, const std::string &tree_path,
                 const std::string &driver);
// The controller the kernel's driver made of the serial device: <name>/bluetooth/<hci> ("hci0").
void add_serdev_controller(const std::string &root, const std::string &name, const std::string &hci);
// <root>/sys/bus/gpio/devices/<chip>/of_node -> the controller node.
void link_gpio_chip(const std::string &root, const std::string &chip, const std::string &tree_path);

}  // namespace testsupport
