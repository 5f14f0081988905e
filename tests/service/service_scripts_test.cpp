// SPDX-License-Identifier: Apache-2.0
// Callers other than root run only regular files beneath the script
// directories; anything else is refused with a log line and nothing is read.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "service/bus_fixture.h"
#include "service/service_scripts.h"

using servicetest::CallResult;
using servicetest::ServiceBus;

namespace {

// A root with both script directories and, beside them, files no caller may run.
class ScriptDirs : public ServiceBus {
 protected:
  void SetUp() override {
    ServiceBus::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    secret_ = dir_.write("secret", "secret-line\n");
    dir_.write("root/etc/tarnwick/setup.script", "echo etc\n");
    dir_.write("root/usr/share/tarnwick/scripts/fenwick.script", "echo share\n");
    // Board and registry files are no scripts: run as one, each line would be logged as a command.
    dir_.write("root/usr/share/tarnwick/boards/fenwick.json", "{\"comment\": \"SECRET-board\"}\n");
    dir_.write("root/etc/tarnwick/boards/fenwick.json", "{\"comment\": \"SECRET-board\"}\n");
    dir_.write("root/etc/tarnwick/registry/10-board.json", "{\"device-info\": {\"device-identifier\": \"SECRET\"}}\n");
    dir_.write("root/etc/tarnwick-other/setup.script", "echo other\n");
    dir_.make_dir("root/etc/tarnwick/subdir");
    std::filesystem::create_symlink(secret_, root_ + "/etc/tarnwick/secret.script");
    std::filesystem::create_symlink(dir_.path(), root_ + "/etc/tarnwick/outside");
    std::filesystem::create_symlink("setup.script", root_ + "/etc/tarnwick/inside.script");
    mkfifo((root_ + "/etc/tarnwick/fifo.script").c_str(), 0600);
  }

  // busctl as a caller other than root: nobody in the allowed group when we are
  // root, else the test's own user through its own group.
  std::vector<std::string> caller_prefix() {
    if (geteuid() != 0) {
      caller_uid_ = geteuid();
      return {};
    }
    if (!servicetest::have_program("setpriv")) return {"no setpriv"};
    group *nogroup = getgrgid(65534);
    if (!nogroup) return {"missing"};
    extra_env_["TARNWICK_ALLOWED_GROUP"] = nogroup->gr_name;
    caller_uid_ = 65534;
    return {testsupport::find_program("setpriv"), "--reuid", "65534", "--regid", "65534", "--groups", "65534"};
  }

  CallResult run_as(const std::vector<std::string> &prefix, const std::string &path) {
    return busctl_request({"2", "kMsgId", "s", "RunExternalScript", "kMsgArgs", "a{sv}", "1", "script", "s", path},
                          prefix);
  }

  std::string secret_;
  uid_t caller_uid_ = 0;
};

}  // namespace

// Each path a caller other than root asks for: run when it is a regular file in a script directory,
// else result 3, the refusal and its reason in the log, and not a line of the file read.
TEST_F(ScriptDirs, CallersOtherThanRootRunOnlyScriptsInTheScriptDirectories) {
  std::vector<std::string> prefix = caller_prefix();
  REQUIRE_INPUT(prefix != std::vector<std::string>{"no setpriv"}, "setpriv not found (Debian package util-linux)");
  if (prefix == std::vector<std::string>{"missing"}) GTEST_SKIP() << "needs group 65534";
  ASSERT_NO_FATAL_FAILURE(start_service());
  struct Row {
    std::string path;
    const char *reason;  // null: the script runs
    const char *ran;     // what it writes when it runs
  };
  const std::string etc = root_ + "/etc/tarnwick";
  const Row rows[] = {
      {etc + "/setup.script", nullptr, " etc\n"},
      {root_ + "/usr/share/tarnwick/scripts/fenwick.script", nullptr, " share\n"},
      {etc + "/registry/10-board.json", "a registry or board file, not a script", nullptr},
      {etc + "/./registry/10-board.json", "a registry or board file, not a script", nullptr},
      {etc + "/boards/fenwick.json", "a registry or board file, not a script", nullptr},
      {root_ + "/usr/share/tarnwick/boards/fenwick.json", "a registry or board file, not a script", nullptr},
      {etc + "//setup.script", nullptr, " etc\n"},
      {etc + "/./setup.script", nullptr, " etc\n"},
      {secret_, "not in a script directory", nullptr},
      {"/etc/shadow", "not in a script directory", nullptr},
      {"setup.script", "not in a script directory", nullptr},
      {root_ + "/etc/tarnwick-other/setup.script", "not in a script directory", nullptr},
      {etc, "not in a script directory", nullptr},
      {etc + "/../../secret", "\"..\" in the path", nullptr},
      {etc + "/secret.script", "reached through a symbolic link", nullptr},
      {etc + "/outside/secret", "reached through a symbolic link", nullptr},
      {etc + "/inside.script", "reached through a symbolic link", nullptr},
      {etc + "/fifo.script", "not a regular file", nullptr},
      {etc + "/subdir", "not a regular file", nullptr},
      {etc + "/absent.script", "No such file or directory", nullptr},
      {etc + "/bad\nerror Tarnwick: forged", "No such file or directory", nullptr},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.path);
    size_t log_before = log().size();
    size_t err_before = testsupport::read_file(service_err()).size();
    CallResult call = run_as(prefix, row.path);
    ASSERT_TRUE(call.ok) << call.error;
    std::string logged = log().substr(log_before);
    std::string written = testsupport::read_file(service_err()).substr(err_before);
    if (row.reason) {
      std::string shown = row.path;
      for (char &c : shown)
        if (c == '\n') c = '?';
      EXPECT_EQ(call.reply["result"], 3);
      EXPECT_EQ(logged, "error Tarnwick: RunExternalScript refused for uid " + std::to_string(caller_uid_) + ": " +
                            shown + ": " + row.reason + "\n");
      EXPECT_EQ(written, "");
    } else {
      EXPECT_EQ(call.reply["result"], 0);
      EXPECT_EQ(logged, "");
      EXPECT_EQ(written, "Running " + row.path + ".\n" + row.ran);
    }
  }
  EXPECT_TRUE(service_->running());
}

// Root keeps any path, links and all, as before.
TEST_F(ScriptDirs, RootRunsAnyPath) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to call as root";
  ASSERT_NO_FATAL_FAILURE(start_service());
  for (const std::string &path : {secret_, root_ + "/etc/tarnwick/secret.script"}) {
    SCOPED_TRACE(path);
    size_t err_before = testsupport::read_file(service_err()).size();
    CallResult call = run_as({}, path);
    ASSERT_TRUE(call.ok) << call.error;
    EXPECT_EQ(call.reply["result"], 0);
    EXPECT_EQ(testsupport::read_file(service_err()).substr(err_before),
              "Running " + path + ".\nsecret-line - unknown command.\n");
  }
  EXPECT_EQ(log().find("refused"), std::string::npos) << log();
}

namespace {

// The same tree opened with openat2 and with the component walk used where the kernel lacks it.
class OpenBeneath : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = dir_.make_dir("scripts");
    dir_.write("scripts/a.script", "a\n");
    dir_.write("scripts/sub/b.script", "b\n");
    dir_.write("outside", "x\n");
    std::filesystem::create_symlink(dir_.path() + "/outside", base_ + "/file-link");
    std::filesystem::create_symlink(dir_.path(), base_ + "/dir-link");
  }
  testsupport::TempDir dir_;
  std::string base_;
};

}  // namespace

// Both ways open the same files and refuse the same links, so no kernel changes what a caller may run.
TEST_F(OpenBeneath, WalkAgreesWithOpenat2) {
  struct Row {
    const char *relative;
    const char *content;  // null: refused
    const char *reason;
  };
  const Row rows[] = {
      {"a.script", "a\n", nullptr},
      {"sub/b.script", "b\n", nullptr},
      {"sub//b.script", "b\n", nullptr},
      {"file-link", nullptr, "reached through a symbolic link"},
      {"dir-link/outside", nullptr, "reached through a symbolic link"},
      {"sub/../a.script", nullptr, "\"..\" in the path"},
      {"missing", nullptr, "No such file or directory"},
      {"a.script/x", nullptr, "Not a directory"},
  };
  int dir_fd = open(base_.c_str(), O_PATH | O_DIRECTORY);
  ASSERT_GE(dir_fd, 0);
  for (const Row &row : rows) {
    SCOPED_TRACE(row.relative);
    const char *reason = nullptr;
    FILE *file = service_open_script((base_ + "/" + row.relative).c_str(), {base_}, &reason);
    int walked = service_open_beneath_walk(dir_fd, row.relative);
    int walk_error = errno;
    if (row.content) {
      ASSERT_NE(file, nullptr) << reason;
      char line[16] = {};
      EXPECT_STREQ(fgets(line, sizeof line, file), row.content);
      fclose(file);
      ASSERT_GE(walked, 0) << strerror(walk_error);
      EXPECT_EQ(read(walked, line, sizeof line), static_cast<ssize_t>(strlen(row.content)));
      close(walked);
    } else {
      EXPECT_EQ(file, nullptr);
      if (file) fclose(file);
      EXPECT_STREQ(reason, row.reason);
      if (std::string(row.reason) != "\"..\" in the path") {
        EXPECT_LT(walked, 0);
        bool link = walk_error == ELOOP || walk_error == EXDEV;
        EXPECT_EQ(link ? "reached through a symbolic link" : strerror(walk_error), std::string(row.reason));
      }
      if (walked >= 0) close(walked);
    }
  }
  close(dir_fd);
}

// The build's two directories, under TARNWICK_ROOT.
TEST(ScriptDirList, DefaultsSitUnderTheRoot) {
  if (std::string(settings::kScriptDirs) != "/etc/tarnwick:/usr/share/tarnwick") GTEST_SKIP() << "built with other dirs";
  setenv("TARNWICK_ROOT", "/tmp/board/", 1);
  std::vector<std::string> dirs = service_script_dirs();
  unsetenv("TARNWICK_ROOT");
  EXPECT_EQ(dirs, (std::vector<std::string>{"/tmp/board/etc/tarnwick", "/tmp/board/usr/share/tarnwick"}));
  EXPECT_EQ(service_script_dirs(), (std::vector<std::string>{"/etc/tarnwick", "/usr/share/tarnwick"}));
}
