// SPDX-License-Identifier: Apache-2.0
// Access decisions kept per caller connection. The bus daemon records a
// connection's user and groups when it connects and never changes them, and
// never hands a unique name out twice, so one answer per name holds for the
// connection's life.
#pragma once

#include <cstddef>
#include <sys/types.h>
#include <vector>

#include <systemd/sd-bus.h>

struct CallerDecision {
  bool allowed = false;
  uid_t uid = 0;
  std::vector<gid_t> groups;  // for opening the files a request names as the caller
};

// Asks who sender is: 0 with the decision, or -errno when it could not be told.
using CallerLookup = int (*)(const char *sender, void *context, CallerDecision *decision);

// Names kept at most; the least recently used goes first.
inline constexpr size_t kCallerTableLimit = 1024;

// The decision kept for sender, else the lookup's, which is then kept (a lookup
// that fails is not). 0, or the lookup's -errno.
int service_caller_decision(const char *sender, CallerLookup lookup, void *context, CallerDecision *decision);

// Subscribes bus to the departures of connections, which forget their names. 0 or -errno.
int service_callers_watch(sd_bus *bus);

// Drops a name whose connection has gone.
void service_callers_forget(const char *name);

size_t service_callers_count();
void service_callers_clear();
