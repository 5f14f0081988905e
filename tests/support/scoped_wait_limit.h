// SPDX-License-Identifier: Apache-2.0
// TARNWICK_WAIT_MS for one test, read as the program reads it at start-up.
#pragma once

#include <cstdlib>
#include <string>

#include "transport/wait_limit.h"

namespace testsupport {

class ScopedWaitLimit {
 public:
  explicit ScopedWaitLimit(const std::string &value) {
    setenv("TARNWICK_WAIT_MS", value.c_str(), 1);
    wait_limit_load();
  }
  ~ScopedWaitLimit() {
    unsetenv("TARNWICK_WAIT_MS");
    wait_limit_load();
  }
  ScopedWaitLimit(const ScopedWaitLimit &) = delete;
  ScopedWaitLimit &operator=(const ScopedWaitLimit &) = delete;
};

}  // namespace testsupport
