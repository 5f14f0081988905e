// SPDX-License-Identifier: Apache-2.0
// A service request from a caller other than root may name files and devices
// (device -d, bcm -w, ulx -w). Each is opened with the caller's file-system
// identity, so the service's root gives the caller nothing it could not open
// itself; what the service owns (its configured UART, the control lines, its
// own files under /etc/tarnwick) is opened as the service.
#pragma once

#include <sys/types.h>
#include <vector>

// Who opens a file a command is given.
enum class OpenFor { Service, Caller };

struct FileIdentity {
  uid_t uid = 0;
  std::vector<gid_t> groups;  // as the bus daemon recorded them, the primary group among them
};

// For the length of one request; caller_files_end goes back to the service's own identity.
void caller_files_begin(const FileIdentity &caller);
void caller_files_end();

// open(2) of a file a command is given: as the service, or, during a request
// of a caller other than root, with the caller's identity on this thread only.
// A failure as the caller is logged once with the uid.
int caller_open(const char *path, int flags, OpenFor who);

// stat(2) with the same rule; the open that follows it logs a refusal.
int caller_stat(const char *path, struct stat *info, OpenFor who);

// Whether caller_open would open for who with the caller's identity now.
bool caller_files_as_caller(OpenFor who);
