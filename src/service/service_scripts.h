// SPDX-License-Identifier: Apache-2.0
// Which script files a caller other than root may have the service run:
// regular files beneath the script directories, reached without a symbolic
// link or "..", and none of the registry/ and boards/ folders there. Root may
// run any path.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

// The script directories under TARNWICK_ROOT, from the build's setting.
std::vector<std::string> service_script_dirs();

// Opens path for reading when it names a regular file beneath one of dirs.
// The open file, or null with *reason saying why nothing was opened.
FILE *service_open_script(const char *path, const std::vector<std::string> &dirs, const char **reason);

// The open beneath a directory where the kernel lacks openat2: one component
// at a time, none of them a symbolic link. A descriptor, or -1 with errno.
int service_open_beneath_walk(int dir_fd, const char *relative);
