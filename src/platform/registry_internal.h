// SPDX-License-Identifier: Apache-2.0
// Shared by the registry's source files; not for other modules.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/driver_connection.h"
#include "platform/registry.h"

namespace registry_detail {

struct Node {
  std::string name;
  std::vector<std::pair<std::string, RegistryValue>> properties;
  std::string driver;  // endpoint text, empty when the entry names none
  int parent = -1;
  int subtree_end = 0;  // nodes are kept in depth-first order: the subtree is [index, subtree_end)
};

struct Tree {
  std::vector<Node> nodes;
  DeviceInfoAnswers info;
};

// Reads and merges every registry file now (malformed files are logged once).
std::shared_ptr<const Tree> load_tree();
// The tree of this read scope (platform/read_scope.h): read at its first use.
std::shared_ptr<const Tree> current_tree();

// Index of the first node with that name, or -1.
int find_node(const Tree &tree, const std::string &name);

// Opens relative beneath dir_fd component by component, following no
// symbolic link (ELOOP); where openat2 is missing. An fd, or -1 with errno.
int open_beneath_walk(int dir_fd, const std::string &relative, int flags);

}  // namespace registry_detail

struct RegistryEntry {
  std::shared_ptr<const registry_detail::Tree> tree;
  int index;
};

struct RegistryMatch {
  std::string name;
};

uint32_t driver_open_unix(const std::string &endpoint, const std::string &path, uint32_t type,
                          const char *log_category, DriverConnection **connection);
uint32_t driver_open_hci_user(const std::string &endpoint, uint16_t index, uint32_t type,
                              DriverConnection **connection);
uint32_t driver_open_mgmt(const std::string &endpoint, uint16_t index, uint32_t type,
                          const char *log_category, DriverConnection **connection);
