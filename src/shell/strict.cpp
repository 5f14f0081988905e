// SPDX-License-Identifier: Apache-2.0
#include "shell/strict.h"

#include <cstdlib>
#include <cstring>

namespace {
constexpr int kExitStatusMax = 255;
}  // namespace

bool strict_statuses() {
  const char *value = getenv("TARNWICK_STRICT");
  return value && strcmp(value, "1") == 0;
}

int strict_exit_status(int status) {
  if (status == 0) return 0;
  return status > 0 && status <= kExitStatusMax ? status : kExitStatusMax;
}
