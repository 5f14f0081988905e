// SPDX-License-Identifier: Apache-2.0
#include "base/paths.h"

#include <cstdlib>

// Joins a path to the root folder and splits a path into its names; with TARNWICK_ROOT=/tmp/t/ the
// path "/etc/x" becomes "/tmp/t/etc/x".
std::string root_path(std::string_view absolute) {
  const char *root = getenv("TARNWICK_ROOT");
  std::string out = root ? root : "";
  while (!out.empty() && out.back() == '/') out.pop_back();
  if (absolute.empty() || absolute.front() != '/') out += '/';
  out += absolute;
  return out;
}

std::vector<std::string> path_components(std::string_view path) {
  std::vector<std::string> parts;
  for (size_t start = 0; start <= path.size();) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    if (end > start) parts.emplace_back(path.substr(start, end - start));
    // Steps over the slash; once no slash is left this is size + 1, which ends the loop.
    start = end + 1;
  }
  return parts;
}
