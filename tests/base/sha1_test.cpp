// SPDX-License-Identifier: Apache-2.0
// SHA-1 agrees with coreutils' sha1sum at every length around the block and padding edges.
#include <gtest/gtest.h>

#include <string>

#include "base/sha1.h"
#include "platform/board_files.h"
#include "support/process.h"

TEST(Sha1, AgreesWithSha1sum) {
  for (size_t length : {0, 1, 3, 55, 56, 57, 63, 64, 65, 119, 120, 128, 1000}) {
    SCOPED_TRACE(length);
    std::string text;
    for (size_t i = 0; i < length; i++) text += static_cast<char>('a' + (i * 7) % 26);
    testsupport::TempDir dir;
    std::string path = dir.write("in", text);
    auto r = testsupport::run_program("/bin/sh", {"-c", "sha1sum < \"$0\"", path});
    ASSERT_EQ(r.status, 0);
    auto digest = sha1(text);
    EXPECT_EQ(hex_text(digest.data(), digest.size()) + "  -\n", r.out);
  }
}
