// SPDX-License-Identifier: Apache-2.0
// tarnwick-lay-out-dtb BLOB ROOT: testsupport::lay_out_dtb as a program, for
// the tests of a cross build (built for the build machine with its libfdt).
// What went wrong goes to stderr, with exit status 1.
#include <cstdio>
#include <string>

#include "support/live_tree_fixture.h"

int main(int argc, char **argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: tarnwick-lay-out-dtb BLOB ROOT\n");
    return 2;
  }
  std::string error = testsupport::lay_out_dtb(argv[1], argv[2]);
  if (error.empty()) return 0;
  fprintf(stderr, "%s", error.c_str());
  return 1;
}
