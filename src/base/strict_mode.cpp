// SPDX-License-Identifier: Apache-2.0
#include "base/strict_mode.h"

#include <cstdlib>
#include <cstring>

// Asks the environment on each call; unset or "01" gives false.
bool strict_statuses() {
  const char *value = getenv("TARNWICK_STRICT");
  return value && strcmp(value, "1") == 0;
}
