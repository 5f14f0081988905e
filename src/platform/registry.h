// SPDX-License-Identifier: Apache-2.0
// The device registry: a tree of named entries with typed properties, read
// from the JSON files of <root>/etc/tarnwick/registry/ (docs/registry.md),
// plus first-match notification and driver connections.
//
// A lookup reads the directory, once for a whole read scope
// (platform/read_scope.h) while one is held. Every entry,
// value, match, iterator and connection obtained here is released by the
// caller with the matching registry_release / destroy / close call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/log.h"

// ---- Entries and properties -------------------------------------------------

// One entry of a loaded registry; opaque, keeps its tree alive until released.
struct RegistryEntry;

enum class RegistryValueKind { Data, Text };

// A property value. Data holds the bytes exactly as stored ({"u32": N} is four
// bytes in host byte order); Text holds the string as written (UTF-8).
struct RegistryValue {
  RegistryValueKind kind;
  std::vector<uint8_t> data;
  std::string text;
};

// A name match; null from registry_name_match when no match can be built
// (null, empty or over-long name, or no memory).
struct RegistryMatch;

RegistryMatch *registry_name_match(const char *name);
// First entry whose name the match takes: depth first, files in name order.
RegistryEntry *registry_find_match(const RegistryMatch *match);
// Both steps at once; null for no match and for a name that cannot match.
RegistryEntry *registry_find_service(const char *name);

// The property on entry alone, or with recursive also on its descendants
// (the entry first, then its children depth first); null when absent.
RegistryValue *registry_search_property(const RegistryEntry *entry, const char *name, bool recursive);

// The entry's parent; null for a top-level entry.
RegistryEntry *registry_parent(const RegistryEntry *entry);

// The entry's name as written in its file.
const char *registry_entry_name(const RegistryEntry *entry);

// Copies a text value as ASCII with a terminating NUL. False when the value
// is not text, holds a byte above 0x7F, or does not fit in size bytes.
bool registry_value_ascii(const RegistryValue *value, char *buffer, size_t size);

void registry_release(RegistryEntry *entry);
void registry_release(RegistryValue *value);
void registry_release(RegistryMatch *match);

// The device-information object of the registry files: for each answer the
// first file in name order that gives it wins. False when no file does.
struct DeviceInfoAnswers {
  bool has_product_hash = false;
  std::vector<uint8_t> product_hash;
  bool has_internal_build = false;
  bool internal_build = false;
  bool has_device_identifier = false;
  std::string device_identifier;
};
void registry_device_info(DeviceInfoAnswers *out);

// The directory the registry files are read from (under TARNWICK_ROOT).
std::string registry_directory();

// Forgets which malformed files were reported, so each is reported again.
void registry_forget_reported();
// The next lookup reads the files again, even within a read scope: for a
// wait that has been told the directory changed.
void registry_read_again();

// ---- Run loop and first-match notification ----------------------------------

// The calling thread's run loop: a poll loop over the sources attached to it.
struct RunLoop;

RunLoop *run_loop_current();
// Serves the attached sources until run_loop_stop; returns at once when no
// source is attached. Blocks without a time limit otherwise.
void run_loop_run(RunLoop *loop);
// Makes the running (or the next) run_loop_run on this loop return.
void run_loop_stop(RunLoop *loop);

// Watches the registry directory (inotify) for files that appear or change.
struct RegistryNotifyPort;
struct RegistryIterator;

// Called on the waiting thread, inside run_loop_run, once the first entry the
// match takes is there; the entry itself is then taken from the iterator.
using RegistryMatchCallback = void (*)(void *context, RegistryIterator *iterator);

// Null with errno set when the watch cannot be created.
RegistryNotifyPort *registry_notify_port_create();
void registry_notify_port_attach(RegistryNotifyPort *port, RunLoop *loop);
void registry_notify_port_detach(RegistryNotifyPort *port, RunLoop *loop);
void registry_notify_port_destroy(RegistryNotifyPort *port);

// Registers interest in the first appearance of an entry the match takes.
// The port's watch is already set, so an entry that appears after this call
// is never missed. Returns a driver return code; on 0 *iterator is set.
uint32_t registry_add_first_match_notification(RegistryNotifyPort *port, const RegistryMatch *match,
                                               RegistryMatchCallback callback, void *context,
                                               RegistryIterator **iterator);
// The matched entry once, then null; null while nothing matches yet.
RegistryEntry *registry_iterator_next(RegistryIterator *iterator);
void registry_iterator_release(RegistryIterator *iterator);

// ---- Driver connections -----------------------------------------------------

// Return codes of drivers and of the calls below. 5 is the general failure.
enum DriverReturn : uint32_t {
  kDriverSuccess = 0,
  kDriverError = 5,
  kDriverNoMemory = 0x10,
  kDriverBadArgument = 0x11,
  kDriverIoError = 0x12,
  kDriverNotOpen = 0x13,
  kDriverNotReadable = 0x14,
  kDriverNotWritable = 0x15,
  kDriverOffline = 0x16,
  kDriverNoSpace = 0x17,
  kDriverDeviceError = 0x18,
  kDriverAborted = 0x19,
  kDriverNotFound = 0x1A,
};

// A short symbolic name of a return code, "UNKNOWN" for any other value.
const char *driver_return_name(uint32_t code);

struct DriverConnection;

// Memory that a structure input refers to: ToDriver bytes travel with the
// call, FromDriver bytes come back into data (at most length; the count
// received is stored in transferred).
enum class DriverSegmentDirection : uint8_t { ToDriver = 0, FromDriver = 1 };
struct DriverSegment {
  DriverSegmentDirection direction;
  uint8_t *data;
  uint32_t length;
  uint32_t transferred;
};

// One method call. Outputs: the capacity goes in, the count that came back
// comes out. Any pointer may be null with a count of 0.
struct DriverCall {
  const uint64_t *scalar_input = nullptr;
  uint32_t scalar_input_count = 0;
  const uint8_t *structure_input = nullptr;
  size_t structure_input_length = 0;
  uint64_t *scalar_output = nullptr;
  uint32_t *scalar_output_count = nullptr;
  uint8_t *structure_output = nullptr;
  size_t *structure_output_length = nullptr;
  DriverSegment *segments = nullptr;
  size_t segment_count = 0;
  // How long the driver's answer may take, in milliseconds; 0 takes the
  // connection's reply limit (registry_driver_set_reply_limit_ms). A call past
  // it fails with kDriverIoError and timed_out set.
  uint64_t reply_bound_ms = 0;
  bool timed_out = false;
};

// Opens a connection of the given type to the driver named by the entry's
// "driver" endpoint. Returns a driver return code; on 0 *connection is set.
// The connection's failures, the open's included, are logged under
// log_category: the category of the code that uses the driver.
uint32_t registry_driver_open(const RegistryEntry *entry, uint32_t type, DriverConnection **connection,
                              const char *log_category = kLogTarnwick);
// How long any reply of a unix: driver connection may take where its call
// names no bound, the open's reply included, in milliseconds: the wait limit,
// which sets it. 0 (as at start-up) waits as long as it takes.
void registry_driver_set_reply_limit_ms(uint64_t milliseconds);

// Calls method selector; a null call means no inputs and no outputs.
uint32_t registry_driver_call(DriverConnection *connection, uint32_t selector, DriverCall *call);
void registry_driver_close(DriverConnection *connection);
