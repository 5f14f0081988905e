// SPDX-License-Identifier: Apache-2.0
// The decoder of a request message, for the fuzz target.
#pragma once

#include <systemd/sd-bus.h>

#include "service/service_request.h"

// Reads the request dictionary a{sv} of message into request: "kMsgId" (s)
// and, inside "kMsgArgs" (a{sv}), "script" and "command". The first of
// repeated keys counts; a key of the wrong type counts as absent (or, for
// script and command, as not text). A negative errno when the message is not
// a dictionary of that shape.
int service_read_request(sd_bus_message *message, ServiceRequest *request);
