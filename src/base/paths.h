// SPDX-License-Identifier: Apache-2.0
// Every fixed absolute path of the program is resolved under TARNWICK_ROOT.
#pragma once

#include <string>
#include <string_view>
#include <vector>

// The configuration folder: board files, the registry, override firmware,
// alternate scripts, the Ulx files. A literal, so that the fixed paths in it
// are joined to it where they are named (TARNWICK_CONFIG_DIR "/registry").
#define TARNWICK_CONFIG_DIR "/etc/tarnwick"

// TARNWICK_ROOT (empty or unset meaning "/") joined with an absolute path.
// Read on each call so that a test can point a running program elsewhere.
std::string root_path(std::string_view absolute);

// The names between the slashes of a path, in order; empty names (a leading,
// doubled or trailing slash) are left out.
std::vector<std::string> path_components(std::string_view path);
