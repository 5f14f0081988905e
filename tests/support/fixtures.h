// SPDX-License-Identifier: Apache-2.0
// Inputs a test needs from outside its own code: the shared fixtures (real
// HCD files whose licence allows no copy here), the sample board, the outside
// programs it compares with (dbus-daemon, gdbus, hex2hcd, btmon, tshark,
// setpriv ...) and the simulator's own binary. A plain clone skips the tests
// whose inputs are missing; under CI a missing input is a failure, so a broken
// path or an uninstalled package cannot turn those tests off.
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

// Skips the test when present is false, or fails it under CI; what says what
// is missing (and, for a program, which Debian package brings it).
#define REQUIRE_INPUT(present, what)                                   \
  do {                                                                 \
    if (!(present)) {                                                  \
      const std::string missing_input_ = (what);                       \
      if (testsupport::fixtures_required())                            \
        FAIL() << "missing input (CI is set): " << missing_input_;     \
      else                                                             \
        GTEST_SKIP() << missing_input_;                                \
    }                                                                  \
  } while (0)

// A program the test runs, by name.
#define REQUIRE_PROGRAM(name, package) \
  REQUIRE_INPUT(!testsupport::find_program(name).empty(), std::string(name) + " not found (Debian package " package ")")

#define REQUIRE_SHARED_FIXTURE(path)                                                 \
  do {                                                                               \
    const std::string fixture_path_ = (path);                                        \
    REQUIRE_INPUT(testsupport::file_exists(fixture_path_), "shared fixture not found: " + fixture_path_); \
  } while (0)
