// SPDX-License-Identifier: Apache-2.0
// A real unprivileged user, to lay traps for a program running as root: the
// links and directories it makes are its own, as an attacker's would be.
#pragma once

#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "support/fixtures.h"
#include "support/process.h"

namespace testsupport {

// nobody: owns nothing the tests make.
inline constexpr uid_t kUnprivilegedUid = 65534;

// Runs a shell script as that user; its status, its standard error in *err.
inline int run_as_unprivileged(const std::string &script, std::string *err = nullptr) {
  RunResult r = run_program(find_program("setpriv"),
                            {"--reuid", std::to_string(kUnprivilegedUid), "--regid", std::to_string(kUnprivilegedUid),
                             "--clear-groups", "/bin/sh", "-c", script});
  if (err) *err = r.err;
  return r.status;
}

}  // namespace testsupport

// The test needs root and setpriv to act as another user.
#define REQUIRE_OTHER_USER()                                                     \
  do {                                                                           \
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";     \
    REQUIRE_PROGRAM("setpriv", "util-linux");                                    \
  } while (0)
