// SPDX-License-Identifier: Apache-2.0
// The paths root writes for others are walked so that no link of another
// user and no directory another user may change is crossed; root's own links
// still work. The traps are made by a real unprivileged user.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <filesystem>
#include <map>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "base/safe_open.h"
#include "sim/sim.h"
#include "support/other_user.h"
#include "support/process.h"
#include "support/unsafe_paths.h"

namespace {

using testsupport::kUnprivilegedUid;

// base/ (0755): shared/ (1777, as /tmp), private/ (0700, with a trace of
// root's), run/ and varrun -> run (root's), open/ (0777), group/ (0775, a
// group of others), rootlink -> shared/mt (root's link to the user's); the
// user's own: shared/mt -> private, shared/mine/.
class SafeOpenWalk : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_OTHER_USER();
    ASSERT_EQ(chmod(base().c_str(), 0755), 0);
    make("shared", 01777);
    make("private", 0700);
    secret = dir.write("private/secret.cap", "root's own\n");
    make("run", 0755);
    make("open", 0777);
    make("group", 0775);
    ASSERT_EQ(chown(at("group").c_str(), 0, kUnprivilegedUid), 0);
    ASSERT_EQ(symlink("run", at("varrun").c_str()), 0);
    ASSERT_EQ(symlink("shared/mt", at("rootlink").c_str()), 0);
    std::string err;
    ASSERT_EQ(testsupport::run_as_unprivileged("ln -s '" + at("private") + "' '" + at("shared/mt") + "' && mkdir '" +
                                                   at("shared/mine") + "'",
                                               &err),
              0)
        << err;
  }

  std::string base() const { return dir.path(); }
  std::string at(const std::string &relative) const { return base() + "/" + relative; }
  void make(const std::string &relative, mode_t mode) {
    dir.make_dir(relative);
    ASSERT_EQ(chmod(at(relative).c_str(), mode), 0);
  }
  // What every directory of the layout holds.
  std::map<std::string, std::map<std::string, std::string>> everything() const {
    std::map<std::string, std::map<std::string, std::string>> seen;
    for (const char *d : {"", "shared", "shared/mine", "private", "run", "open", "group"})
      seen[d] = testsupport::snapshot(at(d));
    return seen;
  }

  testsupport::TempDir dir;
  std::string secret;
};

// A path through a trap is refused with the trap named, for a new file and an existing one alike,
// and nothing anywhere is made, emptied or written.
TEST_F(SafeOpenWalk, TrapsOnTheWayAreRefused) {
  struct Case {
    const char *label;
    std::string path;
    std::string reason;
  };
  const std::string user = "(uid " + std::to_string(kUnprivilegedUid) + ")";
  const std::string users_link = at("shared/mt") + " is a symbolic link of another user " + user;
  const Case cases[] = {
      {"the user's link to a root-only directory, a new file", at("shared/mt/new.cap"), users_link},
      {"the user's link to a root-only directory, root's file", at("shared/mt/secret.cap"), users_link},
      {"root's link to the user's link", at("rootlink/new.cap"), users_link},
      {"the user's directory", at("shared/mine/new.cap"),
       "the directory " + at("shared/mine") + " belongs to another user " + user},
      {"a directory all may write, without the sticky bit", at("open/new.cap"),
       "the directory " + at("open") + " is writable by other users"},
      {"a directory a group of others may write", at("group/new.cap"),
       "the directory " + at("group") + " is writable by other users"},
      {"a link of /proc to a process's working directory", "/proc/self/cwd/new.cap",
       "/proc/" + std::to_string(getpid()) + "/cwd is a link to a process's files"},
  };
  for (const Case &c : cases) {
    for (SafeOpenMode mode : {SafeOpenMode::Append, SafeOpenMode::Truncate}) {
      SCOPED_TRACE(std::string(c.label) + (mode == SafeOpenMode::Append ? ", append" : ", truncate"));
      auto before = everything();
      std::string reason;
      errno = 0;
      int fd = safe_open_for_writing(c.path.c_str(), mode, true, &reason);
      EXPECT_EQ(fd, -1);
      EXPECT_EQ(errno, EPERM);
      EXPECT_EQ(reason, c.reason);
      if (fd >= 0) close(fd);
      EXPECT_EQ(everything(), before);
      EXPECT_EQ(testsupport::read_file(secret), "root's own\n");
    }
  }
}

// Root's own link and a sticky directory all may write are crossed; the file is made there, 0600.
TEST_F(SafeOpenWalk, RootsLinksAndStickyDirectoriesAreCrossed) {
  struct Case {
    const char *label;
    std::string path;
    std::string made;  // where the file lands
  };
  const Case cases[] = {
      {"root's link", at("varrun/new.cap"), at("run/new.cap")},
      {"a sticky directory all may write", at("shared/new.cap"), at("shared/new.cap")},
      {"a way back up", at("run/../varrun/../shared/up.cap"), at("shared/up.cap")},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    std::string reason;
    int fd = safe_open_for_writing(c.path.c_str(), SafeOpenMode::Append, false, &reason);
    ASSERT_GE(fd, 0) << reason;
    EXPECT_EQ(write(fd, "x", 1), 1);
    close(fd);
    struct stat info;
    ASSERT_EQ(lstat(c.made.c_str(), &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode));
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    EXPECT_EQ(testsupport::read_file(c.made), "x");
    unlink(c.made.c_str());
  }
}

// The case from the field: a user's /tmp/mt -> a root-only directory given as TARNWICK_BTSNOOP or
// TARNWICK_LOG to a root tarnwick. The program says why and goes on; root's directory is untouched.
TEST_F(SafeOpenWalk, TraceAndLogThroughAUsersLinkAreRefused) {
  const std::string reason =
      at("shared/mt") + " is a symbolic link of another user (uid " + std::to_string(kUnprivilegedUid) + ")";
  Sim sim;
  ASSERT_EQ(sim.start(), 0);
  for (const char *file : {"new.cap", "secret.cap"}) {
    SCOPED_TRACE(file);
    const std::string path = at("shared/mt/") + file;
    auto before = everything();
    // A trace is opened at the first packet.
    auto trace = testsupport::run_tarnwick({"-c", "device -d " + sim.path() + "\nhci reset"},
                                           {.env = {{"TARNWICK_BTSNOOP", path}, {"TARNWICK_ROOT", base()}}});
    EXPECT_EQ(trace.status, 0);
    EXPECT_NE(trace.err.find("tarnwick: cannot open trace " + path + ": " + reason + "; no HCI trace is written\n"),
              std::string::npos)
        << trace.err;
    EXPECT_NE(trace.out.find("Issued HCI Reset\n"), std::string::npos) << trace.out;
    auto log = testsupport::run_tarnwick({"-c", "echo x"}, {.env = {{"TARNWICK_LOG", path}, {"TARNWICK_ROOT", base()}}});
    EXPECT_EQ(log.status, 0);
    EXPECT_EQ(log.err, "tarnwick: cannot open log file " + path + ": " + reason + "\n x\n");
    EXPECT_EQ(everything(), before);
    EXPECT_EQ(testsupport::read_file(secret), "root's own\n");
  }
}

}  // namespace
