// SPDX-License-Identifier: Apache-2.0
// Whole small files read with a size limit, without blocking on a FIFO.
#pragma once

#include <fcntl.h>
#include <string>
#include <sys/types.h>

// O_NONBLOCK: a FIFO left where a file is expected must not hang the reader.
inline constexpr int kBoundedReadFlags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;

// Reads the whole regular file open on fd, of at most limit bytes, and
// closes it; path names it in the reason. Empty text on success.
std::string read_bounded_fd(int fd, const std::string &path, off_t limit, std::string *out);
// The same for a path; a symbolic link as the last component is refused.
std::string read_bounded_file(const std::string &path, off_t limit, std::string *out);
