// SPDX-License-Identifier: Apache-2.0
// Files the program writes on behalf of whoever set a path (traces, the log
// sink, captures), opened so that running as root cannot be turned against
// another file: no link is followed, a FIFO or device is never waited on, and
// the file opened must be a regular file of one link owned by the effective
// user. A new file is created with mode 0600.
#pragma once

enum class SafeOpenMode {
  Append,    // writes go to the end; what the file holds stays
  Truncate,  // emptied, but only once the checks have passed
};

// A blocking descriptor opened for writing (read_too: reading as well), or -1
// with errno set and *reason the text to report ("not a regular file",
// "a symbolic link", ... or the system's error text).
int safe_open_for_writing(const char *path, SafeOpenMode mode, bool read_too, const char **reason);
