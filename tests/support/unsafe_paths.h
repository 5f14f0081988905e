// SPDX-License-Identifier: Apache-2.0
// Paths a program running as root must not write through: each row puts one
// kind of trap at a path, and a snapshot of its directory shows whether the
// program touched anything there.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "support/process.h"

namespace testsupport {

// A user id that owns nothing here (tests run as root, which may chown to it).
inline constexpr uid_t kOtherUid = 4242;

struct UnsafePath {
  const char *kind;
  const char *reason;  // what the program says about it
  void (*make)(const std::string &dir, const std::string &path);
};

inline std::string write_mode(const std::string &path, const std::string &content, mode_t mode) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd >= 0) {
    (void)!write(fd, content.data(), content.size());
    fchmod(fd, mode);
    close(fd);
  }
  return path;
}

inline const UnsafePath kUnsafePaths[] = {
    {"link to a root-only file", "a symbolic link",
     [](const std::string &dir, const std::string &path) {
       (void)!symlink(write_mode(dir + "/secret", "root only\n", 0600).c_str(), path.c_str());
     }},
    {"dangling link", "a symbolic link",
     [](const std::string &dir, const std::string &path) {
       (void)!symlink((dir + "/made-through-the-link").c_str(), path.c_str());
     }},
    // The files that are there hold text, so that one emptied before the checks shows in the snapshot.
    {"0666 file of another user", "owned by another user",
     [](const std::string &, const std::string &path) {
       (void)!chown(write_mode(path, "another user's\n", 0666).c_str(), kOtherUid, kOtherUid);
     }},
    {"FIFO", "not a regular file",
     [](const std::string &, const std::string &path) { mkfifo(path.c_str(), 0666); }},
    {"second link of a file", "a file with more than one link",
     [](const std::string &dir, const std::string &path) {
       (void)!link(write_mode(dir + "/original", "linked\n", 0600).c_str(), path.c_str());
     }},
};

// Every name in dir with what it is: a file's mode, owner and content, a link's target.
inline std::map<std::string, std::string> snapshot(const std::string &dir) {
  std::map<std::string, std::string> seen;
  DIR *d = opendir(dir.c_str());
  if (!d) return seen;
  while (dirent *entry = readdir(d)) {
    std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    std::string path = dir + "/" + name;
    struct stat info;
    if (lstat(path.c_str(), &info) != 0) continue;
    std::string what = std::to_string(info.st_mode) + " " + std::to_string(info.st_uid) + " ";
    if (S_ISREG(info.st_mode)) {
      what += read_file(path);
    } else if (S_ISLNK(info.st_mode)) {
      char target[4096] = {};
      (void)!readlink(path.c_str(), target, sizeof target - 1);
      what += target;
    }
    seen[name] = what;
  }
  closedir(d);
  return seen;
}

}  // namespace testsupport
