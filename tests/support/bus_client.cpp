// SPDX-License-Identifier: Apache-2.0
// The client calls the tests make that the service itself never does, loaded
// the way the service loads its own, so the suite links no bus library and
// each of its processes starts without one.
#include <cerrno>

#include "service/bus_library.h"

BUS_FORWARD(int, sd_bus_flush, -ELIBACC, (sd_bus * bus), (bus))
BUS_FORWARD(int, sd_bus_get_unique_name, -ELIBACC, (sd_bus * bus, const char **unique), (bus, unique))
BUS_FORWARD(int, sd_bus_message_new_method_call, -ELIBACC,
            (sd_bus * bus, sd_bus_message **m, const char *destination, const char *path, const char *interface,
             const char *member),
            (bus, m, destination, path, interface, member))
