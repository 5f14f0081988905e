// SPDX-License-Identifier: Apache-2.0
// Every fixed absolute path of the program is resolved under TARNWICK_ROOT.
#pragma once

#include <string>
#include <string_view>

// TARNWICK_ROOT (empty or unset meaning "/") joined with an absolute path.
// Read on each call so that a test can point a running program elsewhere.
std::string root_path(std::string_view absolute);
