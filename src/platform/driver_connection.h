// SPDX-License-Identifier: Apache-2.0
// A driver connection: the one record every endpoint kind (unix:, mgmt:,
// hci-user:) fills in, below the files that open and answer them.
#pragma once

#include <cstdint>
#include <string>

#include "base/log.h"
#include "platform/registry.h"

// Endpoint kinds of driver connections; each file implements one.
struct DriverConnection {
  struct Ops {
    uint32_t (*call)(DriverConnection *connection, uint32_t selector, DriverCall *call);
    void (*close)(DriverConnection *connection);
  };
  const Ops *ops = nullptr;
  std::string endpoint;
  int fd = -1;
  uint16_t index = 0;   // controller index of a kernel endpoint
  bool broken = false;  // the stream lost its framing; no more calls go out
  bool bound = false;   // hci-user: the user channel is bound
  const char *log_category = kLogTarnwick;  // where its failures are logged
};

// A new connection of ops on fd, or null without memory (fd stays the caller's then).
DriverConnection *driver_connection_new(const DriverConnection::Ops *ops, int fd, const std::string &endpoint,
                                        uint16_t index, const char *log_category);
