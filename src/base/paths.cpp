// SPDX-License-Identifier: Apache-2.0
#include "base/paths.h"

#include <cstdlib>

std::string root_path(std::string_view absolute) {
  const char *root = getenv("TARNWICK_ROOT");
  std::string out = root ? root : "";
  while (!out.empty() && out.back() == '/') out.pop_back();
  if (absolute.empty() || absolute.front() != '/') out += '/';
  out += absolute;
  return out;
}
