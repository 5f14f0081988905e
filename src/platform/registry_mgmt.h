// SPDX-License-Identifier: Apache-2.0
// The mgmt:<N> driver endpoint: the kernel's Bluetooth management interface.
#pragma once

#include <cstdint>

#include "base/log.h"

// Selectors of the endpoint: power the controller on, power it off.
inline constexpr uint32_t kMgmtSelectorPowerOn = 0;
inline constexpr uint32_t kMgmtSelectorPowerOff = 1;

// Sends Set Powered for controller index on an open management socket and
// waits for its answer (other events on the socket are skipped). Returns a
// driver return code; endpoint names the connection in log lines, which go
// under log_category.
uint32_t mgmt_set_powered(int fd, uint16_t index, bool powered, const char *endpoint,
                          const char *log_category = kLogTarnwick);
