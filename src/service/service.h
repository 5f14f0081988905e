// SPDX-License-Identifier: Apache-2.0
// Service mode: other processes run scripts and commands through the bus.
#pragma once

// Exit status when the bus cannot be reached, the name cannot be taken, or
// the connection is lost.
inline constexpr int kServiceListenerFailed = 4;

// Serves requests until the process ends; 4 when the listener cannot be created.
int service_main();
