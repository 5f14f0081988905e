// SPDX-License-Identifier: Apache-2.0
// Who may call the service: root and the members of one group.
#pragma once

#include <cstddef>
#include <sys/types.h>

// As the bus daemon saw the caller when it connected.
struct CallerIdentity {
  uid_t uid;
  const gid_t *groups;
  size_t group_count;
};

// The allowed group's name: TARNWICK_ALLOWED_GROUP, else the build's setting.
const char *service_allowed_group_name();

// True for root and for a caller whose groups hold the allowed group. A group that does not exist admits nobody but root.
bool service_caller_allowed(const CallerIdentity &caller);
