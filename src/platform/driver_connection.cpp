// SPDX-License-Identifier: Apache-2.0
#include "platform/driver_connection.h"

#include <new>

// Fills a fresh heap record with the endpoint's call table and descriptor; broken and bound keep
// their false defaults until other code sets them.
DriverConnection *driver_connection_new(const DriverConnection::Ops *ops, int fd, const std::string &endpoint,
                                        uint16_t index, const char *log_category) {
  auto *c = new (std::nothrow) DriverConnection;
  if (!c) return nullptr;
  c->ops = ops;
  c->endpoint = endpoint;
  c->fd = fd;
  c->index = index;
  c->log_category = log_category;
  return c;
}
