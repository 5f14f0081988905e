// SPDX-License-Identifier: Apache-2.0
// Test data kept outside the repository (real HCD files whose licence allows
// no copy here). A plain clone skips the tests that need them; under CI a
// missing file is a failure, so a broken path cannot turn those tests off.
#pragma once

#include <cstdlib>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "support/process.h"

namespace testsupport {

// The build's shared directory, or TARNWICK_SHARED_DIR from the environment.
inline std::string shared_hcd_dir() {
  const char *dir = getenv("TARNWICK_SHARED_DIR");
  return std::string(dir && *dir ? dir : TARNWICK_SHARED_DIR) + "/fixtures/hcd";
}

// CI says so by setting CI (to anything but empty, "0" or "false").
inline bool fixtures_required() {
  const char *ci = getenv("CI");
  return ci && *ci && strcmp(ci, "0") != 0 && strcmp(ci, "false") != 0;
}

}  // namespace testsupport

// Skips the test when the file is missing, or fails it under CI.
#define REQUIRE_SHARED_FIXTURE(path)                                                          \
  do {                                                                                        \
    const std::string fixture_path_ = (path);                                                 \
    if (!testsupport::file_exists(fixture_path_)) {                                           \
      if (testsupport::fixtures_required())                                                   \
        FAIL() << "shared fixture missing (CI is set): " << fixture_path_;                    \
      else                                                                                    \
        GTEST_SKIP() << "shared fixture not found: " << fixture_path_;                        \
    }                                                                                         \
  } while (0)
