// SPDX-License-Identifier: Apache-2.0
// Fixed paths land under TARNWICK_ROOT, whatever form the root is written in.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <string>
#include <utility>

#include "base/paths.h"
#include "platform/board_files.h"
#include "platform/registry.h"
#include "support/process.h"
#include "ulx/ulx_boot.h"

TEST(RootPath, JoinsRootAndAbsolutePath) {
  struct Case {
    const char *root;  // null: unset
    const char *path;
    const char *expected;
  };
  const Case cases[] = {
      {nullptr, "/dev/btwake", "/dev/btwake"},
      {"", "/etc/tarnwick/x.script", "/etc/tarnwick/x.script"},
      {"/", "/dev/btreset", "/dev/btreset"},
      {"/tmp/r", "/dev/btwake", "/tmp/r/dev/btwake"},
      {"/tmp/r//", "/etc/tarnwick", "/tmp/r/etc/tarnwick"},
      {"/tmp/r", "relative", "/tmp/r/relative"},
  };
  const char *saved = getenv("TARNWICK_ROOT");
  std::string keep = saved ? saved : "";
  for (const Case &c : cases) {
    SCOPED_TRACE(c.expected);
    if (c.root)
      setenv("TARNWICK_ROOT", c.root, 1);
    else
      unsetenv("TARNWICK_ROOT");
    EXPECT_EQ(root_path(c.path), c.expected);
  }
  if (saved)
    setenv("TARNWICK_ROOT", keep.c_str(), 1);
  else
    unsetenv("TARNWICK_ROOT");
}

// Every fixed file and folder the program reads of its configuration lies in
// <root>/etc/tarnwick, where users and the packaging put them.
TEST(ConfigFolder, FixedPathsLieInItUnderTheRoot) {
  testsupport::ScopedEnv env(std::map<std::string, std::string>{{"TARNWICK_ROOT", "/tmp/r"}});
  const std::pair<std::string, const char *> cases[] = {
      {root_path(TARNWICK_CONFIG_DIR), "/tmp/r/etc/tarnwick"},
      {registry_directory(), "/tmp/r/etc/tarnwick/registry"},
      {board_files_directory(), "/tmp/r/etc/tarnwick/boards"},
      {root_path(kUlxInitFile), "/tmp/r/etc/tarnwick/ulx_init.hcd"},
      {root_path(kUlxBootFile), "/tmp/r/etc/tarnwick/ulx_boot.hcd"},
      {root_path(kUlxBinIdFile), "/tmp/r/etc/tarnwick/bin_id.ulx"},
  };
  for (const auto &[path, expected] : cases) EXPECT_EQ(path, expected);
}
