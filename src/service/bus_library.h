// SPDX-License-Identifier: Apache-2.0
// The bus library (libsystemd), loaded on first use so that the modes that
// never touch the bus start without it and the libraries it pulls in.
#pragma once

#include <systemd/sd-bus.h>

// A function of the bus library by name, or null (with one line on standard
// error) when the library or the function cannot be had.
void *bus_library_symbol(const char *name);

// Defines the sd-bus function `name` as a call of the library's function of
// that name, resolved on the first call; `failed` when it cannot be had.
#define BUS_FORWARD(result, name, failed, params, args)                                         \
  result name params {                                                                           \
    static const auto real = reinterpret_cast<decltype(&name)>(bus_library_symbol(#name));      \
    return real ? real args : failed;                                                            \
  }
