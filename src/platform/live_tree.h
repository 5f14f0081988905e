// SPDX-License-Identifier: Apache-2.0
// The kernel's live device tree, <root>/sys/firmware/devicetree/base: one
// folder per node, one file per property holding its bytes as the blob
// stores them (integers as big-endian 32-bit cells). Only the boot blob's
// order is kept, for a read scope (platform/read_scope.h); the folders are
// read at each lookup.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// <root>/sys/firmware/devicetree/base.
std::string live_tree_base();

// The folder of the first device node of that name (a unit address after '@'
// allowed; a node without compatible is none), in the kernel's order: depth
// first, children in the order of the boot blob (<root>/sys/firmware/fdt),
// in byte order of their names where there is none. A node whose status is
// neither "okay" nor "ok" is passed over; where no such node is available,
// the first disabled one whose parent (its UART) is available is taken, and
// the log says so once. False when none.
bool live_tree_find_node(const char *name, std::string *node);
// Forgets which disabled node the log named.
void live_tree_reset();

// A property's bytes; false when the node has no such property (or it is
// not a plain file of at most a megabyte).
bool live_tree_property(const std::string &node, const char *name, std::vector<uint8_t> *out);
// The property on the node, or with recursive also on its descendants (the
// node first, then depth first); where names the node it was found on.
bool live_tree_search(const std::string &node, const char *name, bool recursive, std::vector<uint8_t> *out,
                      std::string *where);
// A property's first text (up to its first NUL).
bool live_tree_text(const std::string &node, const char *name, std::string *out);

// The node whose phandle is given; false when none.
bool live_tree_find_phandle(uint32_t phandle, std::string *node);

// The root's first compatible text: the board's own name ("raspberrypi,4-model-b").
bool live_tree_board_compatible(std::string *out);

// The node's path in the tree ("/soc/serial@7e201000/bluetooth"), for messages.
std::string live_tree_node_name(const std::string &node);

// Logs, at error level, one line about a property of the node that cannot
// be used: "Device tree <node>: <property> <wrong>; <instead>".
void live_tree_say_unusable(const std::string &node, const char *property, const std::string &wrong,
                            const std::string &instead);

// The big-endian cell at index i of a property; false past its end.
bool live_tree_cell(const std::vector<uint8_t> &bytes, size_t i, uint32_t *cell);

// What holds the UART of the bluetooth node (the node's parent serial port).
struct LiveTreeUart {
  std::string tty;     // "ttyAMA0": the tty whose device's of_node is the port
  std::string serdev;  // "serial0-0": the kernel's serial device bound to the bluetooth node
  std::string driver;  // its driver ("hci_uart_bcm"), or empty
  int hci = -1;        // N of the controller the driver made of it (bluetooth/hciN), -1 when none
};
// False when neither a tty nor a kernel serial device is found.
bool live_tree_uart(const std::string &bluetooth_node, LiveTreeUart *out);

// <root>/dev/gpiochipN of the GPIO chip whose of_node is the controller node.
bool live_tree_gpio_chip(const std::string &controller_node, std::string *chip_path);
