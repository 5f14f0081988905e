// SPDX-License-Identifier: Apache-2.0
// Fixed paths land under TARNWICK_ROOT, whatever form the root is written in.
#include <gtest/gtest.h>

#include <cstdlib>

#include "base/paths.h"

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
