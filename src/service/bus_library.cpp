// SPDX-License-Identifier: Apache-2.0
// The bus library is loaded when the service first uses it, so the other
// modes start without it (and without the libraries it pulls in). These are
// the sd-bus calls the service makes, under their own names, each resolved
// from libsystemd on its first call; the variadic ones go through the
// library's va_list forms.
#include "service/bus_library.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <dlfcn.h>
#include <mutex>

namespace {

constexpr const char kBusLibrary[] = "libsystemd.so.0";

// Gives the handle, or null, that the first call obtained. A failed load is not tried again, and
// the handle is never closed, because the forwards below keep addresses that point into the
// library.
void *bus_library() {
  static void *handle = nullptr;
  static std::once_flag once;
  // Threads that arrive during the load wait for it to finish, and call_once makes the stored
  // handle visible to them, so the return below needs no lock.
  std::call_once(once, [] {
    // RTLD_NOW binds the library's undefined symbols during the load, so one that cannot be
    // resolved gives null here instead of ending the process in some later call. RTLD_LOCAL keeps
    // its names from serving objects loaded afterwards.
    handle = dlopen(kBusLibrary, RTLD_NOW | RTLD_LOCAL);
    if (!handle) fprintf(stderr, "tarnwick: cannot load the bus library: %s\n", dlerror());
  });
  return handle;
}

}  // namespace

// Null has two causes but each prints its line in one place: a failed load is reported once by
// bus_library, and a missing function is reported here.
void *bus_library_symbol(const char *name) {
  void *handle = bus_library();
  if (!handle) return nullptr;
  // A lookup through this handle searches the library and its dependencies, not the program. That
  // is why asking for sd_bus_new yields the library's function and not the forward of the same
  // name defined below, which would otherwise call itself.
  void *symbol = dlsym(handle, name);
  if (!symbol) fprintf(stderr, "tarnwick: %s has no %s\n", kBusLibrary, name);
  return symbol;
}

// Versioned format tag the vtable macros point at; the library only reads it.
const unsigned sd_bus_object_vtable_format = 242;

// Each forward keeps its address, or null, in its own static, so a function that could not be had
// stays failed for the life of the process. The third argument is what callers then get: -ELIBACC
// fits their r < 0 tests and strerror(-r), while forwards that return pointers give nullptr. The
// parameter list must match the declaration in sd-bus.h, since the pointer type is taken from the
// name.
BUS_FORWARD(int, sd_bus_new, -ELIBACC, (sd_bus * *ret), (ret))
BUS_FORWARD(int, sd_bus_open_system, -ELIBACC, (sd_bus * *ret), (ret))
BUS_FORWARD(int, sd_bus_open_user, -ELIBACC, (sd_bus * *ret), (ret))
BUS_FORWARD(int, sd_bus_set_address, -ELIBACC, (sd_bus * bus, const char *address), (bus, address))
BUS_FORWARD(int, sd_bus_set_bus_client, -ELIBACC, (sd_bus * bus, int b), (bus, b))
BUS_FORWARD(int, sd_bus_start, -ELIBACC, (sd_bus * bus), (bus))
BUS_FORWARD(sd_bus *, sd_bus_unref, nullptr, (sd_bus * bus), (bus))
BUS_FORWARD(sd_bus *, sd_bus_flush_close_unref, nullptr, (sd_bus * bus), (bus))
BUS_FORWARD(int, sd_bus_process, -ELIBACC, (sd_bus * bus, sd_bus_message **r), (bus, r))
BUS_FORWARD(int, sd_bus_wait, -ELIBACC, (sd_bus * bus, uint64_t timeout_usec), (bus, timeout_usec))
BUS_FORWARD(int, sd_bus_get_fd, -ELIBACC, (sd_bus * bus), (bus))
BUS_FORWARD(int, sd_bus_get_events, -ELIBACC, (sd_bus * bus), (bus))
BUS_FORWARD(int, sd_bus_get_timeout, -ELIBACC, (sd_bus * bus, uint64_t *timeout_usec), (bus, timeout_usec))
BUS_FORWARD(int, sd_bus_request_name, -ELIBACC, (sd_bus * bus, const char *name, uint64_t flags),
            (bus, name, flags))
BUS_FORWARD(int, sd_bus_send, -ELIBACC, (sd_bus * bus, sd_bus_message *m, uint64_t *cookie), (bus, m, cookie))
BUS_FORWARD(int, sd_bus_add_match, -ELIBACC,
            (sd_bus * bus, sd_bus_slot **slot, const char *match, sd_bus_message_handler_t callback,
             void *userdata),
            (bus, slot, match, callback, userdata))
BUS_FORWARD(int, sd_bus_add_object_vtable, -ELIBACC,
            (sd_bus * bus, sd_bus_slot **slot, const char *path, const char *interface,
             const sd_bus_vtable *vtable, void *userdata),
            (bus, slot, path, interface, vtable, userdata))
BUS_FORWARD(int, sd_bus_call_methodv, -ELIBACC,
            (sd_bus * bus, const char *destination, const char *path, const char *interface,
             const char *member, sd_bus_error *ret_error, sd_bus_message **reply, const char *types,
             va_list ap),
            (bus, destination, path, interface, member, ret_error, reply, types, ap))
BUS_FORWARD(void, sd_bus_error_free, void(), (sd_bus_error * e), (e))
BUS_FORWARD(int, sd_bus_error_setfv, -ELIBACC, (sd_bus_error * e, const char *name, const char *format, va_list ap),
            (e, name, format, ap))
BUS_FORWARD(sd_bus *, sd_bus_message_get_bus, nullptr, (sd_bus_message * m), (m))
BUS_FORWARD(const char *, sd_bus_message_get_sender, nullptr, (sd_bus_message * m), (m))
BUS_FORWARD(sd_bus_message *, sd_bus_message_unref, nullptr, (sd_bus_message * m), (m))
BUS_FORWARD(int, sd_bus_message_new_method_return, -ELIBACC, (sd_bus_message * call, sd_bus_message **m),
            (call, m))
BUS_FORWARD(int, sd_bus_message_appendv, -ELIBACC, (sd_bus_message * m, const char *types, va_list ap),
            (m, types, ap))
BUS_FORWARD(int, sd_bus_message_append_basic, -ELIBACC, (sd_bus_message * m, char type, const void *p),
            (m, type, p))
BUS_FORWARD(int, sd_bus_message_open_container, -ELIBACC, (sd_bus_message * m, char type, const char *contents),
            (m, type, contents))
BUS_FORWARD(int, sd_bus_message_close_container, -ELIBACC, (sd_bus_message * m), (m))
BUS_FORWARD(int, sd_bus_message_enter_container, -ELIBACC, (sd_bus_message * m, char type, const char *contents),
            (m, type, contents))
BUS_FORWARD(int, sd_bus_message_exit_container, -ELIBACC, (sd_bus_message * m), (m))
BUS_FORWARD(int, sd_bus_message_peek_type, -ELIBACC, (sd_bus_message * m, char *type, const char **contents),
            (m, type, contents))
BUS_FORWARD(int, sd_bus_message_readv, -ELIBACC, (sd_bus_message * m, const char *types, va_list ap),
            (m, types, ap))
BUS_FORWARD(int, sd_bus_message_read_array, -ELIBACC,
            (sd_bus_message * m, char type, const void **ptr, size_t *size), (m, type, ptr, size))
BUS_FORWARD(int, sd_bus_message_skip, -ELIBACC, (sd_bus_message * m, const char *types), (m, types))

int sd_bus_call_method(sd_bus *bus, const char *destination, const char *path, const char *interface,
                       const char *member, sd_bus_error *ret_error, sd_bus_message **reply, const char *types,
                       ...) {
  va_list ap;
  va_start(ap, types);
  // When the library cannot be had, this returns -ELIBACC with ret_error and reply left as the
  // caller set them, so both need a starting value, as lookup_caller gives them.
  int r = sd_bus_call_methodv(bus, destination, path, interface, member, ret_error, reply, types, ap);
  va_end(ap);
  return r;
}

// The result is normally a negative errno that matches the error name, not 0, which lets a method
// handler such as on_request return it directly to refuse a call.
int sd_bus_error_setf(sd_bus_error *e, const char *name, const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  int r = sd_bus_error_setfv(e, name, format, ap);
  va_end(ap);
  return r;
}

// The types string alone decides how many arguments are taken and how wide each is, so they must
// agree exactly: "s" takes one const char pointer, "x" one 64-bit integer.
int sd_bus_message_append(sd_bus_message *m, const char *types, ...) {
  va_list ap;
  va_start(ap, types);
  int r = sd_bus_message_appendv(m, types, ap);
  va_end(ap);
  return r;
}

// Here the arguments are places to store into. A variant takes its content signature first: "v",
// "s", &text opens the variant, reads one string and leaves it again. The string stored belongs to
// the message and is valid only as long as the message is.
int sd_bus_message_read(sd_bus_message *m, const char *types, ...) {
  va_list ap;
  va_start(ap, types);
  int r = sd_bus_message_readv(m, types, ap);
  va_end(ap);
  return r;
}
