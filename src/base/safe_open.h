// SPDX-License-Identifier: Apache-2.0
// Files the program writes on behalf of whoever set a path (traces, the log
// sink, captures, tarnwick-hcid's socket and registry entry), opened so that
// running as root cannot be turned against another file.
//
// The path is walked one component at a time from "/" (or the working
// directory). Every directory looked into is owned by root or the effective
// user and, unless its sticky bit is set, writable by no one else; every
// symbolic link on the way is owned by root or the effective user and is no
// /proc link to a process's files. A user's link or directory therefore never
// leads the walk into a place of root's, while root's own links
// (/var/run -> /run) still work. The last component is never followed.
//
// The file opened must be a regular file of one link owned by the effective
// user; no FIFO or device is ever waited on. A new file is created with mode
// 0600.
#pragma once

#include <string>
#include <sys/types.h>

enum class SafeOpenMode {
  Append,    // writes go to the end; what the file holds stays
  Truncate,  // emptied, but only once the checks have passed
};

// The directory holding path's last component, reached by the walk above:
// a descriptor for the *at calls (fchdir too), or -1 with errno set and
// *reason the text to report. The last component goes to *name, neither
// looked at nor followed. With make_mode, the directories missing on the way
// are made with exactly that mode.
int safe_open_parent(const char *path, mode_t make_mode, std::string *name, std::string *reason);

// A blocking descriptor of name in dir_fd (from safe_open_parent) opened for
// writing (read_too: reading as well), or -1 with errno set and *reason the
// text to report ("not a regular file", "a symbolic link", ... or the
// system's error text).
int safe_open_at(int dir_fd, const std::string &name, SafeOpenMode mode, bool read_too, std::string *reason);

// Both steps for a path.
int safe_open_for_writing(const char *path, SafeOpenMode mode, bool read_too, std::string *reason);
