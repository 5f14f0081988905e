// SPDX-License-Identifier: Apache-2.0
#include "service/service_access.h"

#include <cerrno>
#include <cstdlib>
#include <grp.h>
#include <vector>

#include "tarnwick_settings.h"

namespace {

// Looks the group up for every new caller so that a change to /etc/group
// applies to the connections made after it.
bool allowed_gid(gid_t *gid) {
  std::vector<char> buffer(4096);
  group entry;
  group *found = nullptr;
  for (;;) {
    int error = getgrnam_r(service_allowed_group_name(), &entry, buffer.data(), buffer.size(), &found);
    if (error != ERANGE || buffer.size() >= (1U << 20)) break;
    buffer.resize(buffer.size() * 2);
  }
  if (!found) return false;
  *gid = found->gr_gid;
  return true;
}

}  // namespace

const char *service_allowed_group_name() {
  const char *name = getenv("TARNWICK_ALLOWED_GROUP");
  return name && *name ? name : settings::kAllowedGroup;
}

bool service_caller_allowed(const CallerIdentity &caller) {
  if (caller.uid == 0) return true;
  gid_t gid;
  if (!allowed_gid(&gid)) return false;
  for (size_t i = 0; i < caller.group_count; i++)
    if (caller.groups[i] == gid) return true;
  return false;
}
