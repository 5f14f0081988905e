// SPDX-License-Identifier: Apache-2.0
#include "transport/kolvabt_hci.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <cstdio>

#include "base/deadline.h"
#include "base/log.h"
#include "base/numbers.h"
#include "platform/driver_connection.h"
#include "transport/btsnoop.h"
#include "transport/h4.h"

// Carries HCI packets over a driver connection that is found through the registry, and offers it
// to the rest of the program as a transport. Opening waits for the service, connects, calls the
// driver's open method and then binds the operations table. Outgoing packets get a pipe header
// with a sequence number and go down through kolvabt_hci_write; events come up through
// kolvabt_hci_read and are checked before they are delivered. Both directions share one pipe call,
// and the connection, the opened flag and the two sequence counters are state of the whole file,
// so there is one such device at a time.
#define hci_log_default(...) log_message(kLogKolvabtHci, LogLevel::Default, __VA_ARGS__)
#define hci_log_error(...) log_message(kLogKolvabtHci, LogLevel::Error, __VA_ARGS__)

namespace {

constexpr uint32_t kConnectionType = 0;
constexpr const char *kRecordName = "KolvaBT HCI device";
// The name the log lines give the registry's method-call function.
constexpr const char *kMethodCall = "registry_driver_call";
// An event's own header: its code and its parameter length.
constexpr size_t kEventHeader = 2;

// Connection state; all zero at program start.
RegistryEntry *hci_service = nullptr;
DriverConnection *hci_connection = nullptr;
// Set once the driver's open method has succeeded and cleared by close or reset; reads and writes
// are refused without it. A connection can exist while this is false.
bool hci_opened = false;
// Never reset by open or close.
uint8_t write_sequence = 0;
// The number expected in the next event packet. It wraps from 255 to 0, and after a mismatch it
// follows the driver's numbering.
uint8_t read_sequence = 0;

// What DeviceFoundCB is given: the loop to stop, and whether it was called,
// so that a loop that ends for any other reason is not waited on again.
struct WaitContext {
  RunLoop *loop;
  bool woken;
};

void release_service() {
  registry_release(hci_service);
  hci_service = nullptr;
}

// Waits on the iterator until the service is there. A driver return code.
uint32_t wait_for_service(RunLoop *loop, RegistryIterator *iterator, WaitContext *context) {
  // The iterator is asked before any waiting, so a service that is already present is found
  // without running the loop. After a wake-up it is asked again, and if it still has nothing the
  // wait starts over. woken is cleared before each run; a value left from an earlier round would
  // hide that the loop ended by itself.
  for (;;) {
    hci_service = registry_iterator_next(iterator);
    if (hci_service) return kDriverSuccess;
    hci_log_default("kolvabt_hci_connect: Couldn't find %s service, waiting for first match\n", kKolvaBTHciService);
    context->woken = false;
    run_loop_run(loop);
    if (!context->woken) {
      hci_log_error("kolvabt_hci_connect: the registry watch ended while waiting for %s\n", kKolvaBTHciService);
      return kDriverError;
    }
  }
}

// The pipe calls and the driver's open and close methods all go through here. The latter two carry
// no data and pass a null call.
uint32_t call_method(uint32_t selector, DriverCall *call) {
  return registry_driver_call(hci_connection, selector, call);
}

// A read call: when its answer must have come (0: no deadline), and what it
// brought besides its results.
struct ReadOutcome {
  uint64_t deadline_ms = 0;
  bool timed_out = false;  // the answer did not come by the deadline
  size_t transferred = 0;  // segment bytes the driver returned
};

// What is left of a read's deadline, as the call's bound; a deadline that has
// just passed still bounds the call (0 would lift the bound).
uint64_t reply_bound(uint64_t deadline_ms) { return deadline_ms ? std::max<uint64_t>(ms_left(deadline_ms), 1) : 0; }

// The pipe call of selectors 2 and 3: descriptors in, results out, one segment.
// A read's answer is held to read's deadline; *read (optional) says how it went.
uint32_t pipe_call(uint32_t selector, uint32_t count, const PipeDescriptor *descriptors, PipeResult *results,
                   uint8_t *segment, size_t segment_length, size_t *results_received, ReadOutcome *read = nullptr) {
  uint8_t in[kPipeDescriptorSize * 8] = {0};
  uint8_t out[kPipeResultSize * 8] = {0};
  // The arrays above hold eight entries, so the count is checked before anything is copied into
  // them. This return leaves results, results_received and read untouched, which is why callers
  // set their own starting values.
  if (count == 0 || count > 8) return kDriverBadArgument;
  for (uint32_t i = 0; i < count; i++) pipe_descriptor_put(in + i * kPipeDescriptorSize, descriptors[i]);
  // Goes in as the room for results and comes back as the number of bytes the driver filled, so it
  // is read again after the call.
  size_t out_length = kPipeResultSize * count;
  DriverSegment seg{selector == kKolvaBTHciWrite ? DriverSegmentDirection::ToDriver
                                                 : DriverSegmentDirection::FromDriver,
                    segment, static_cast<uint32_t>(segment_length), 0};
  DriverCall call;
  call.structure_input = in;
  call.structure_input_length = kPipeDescriptorSize * count;
  call.structure_output = out;
  call.structure_output_length = &out_length;
  call.segments = &seg;
  call.segment_count = 1;
  // The bound is worked out anew for each call from an absolute deadline: with 800 ms left it is
  // 800, with none left it is 1. Writes get no bound.
  if (selector == kKolvaBTHciRead && read) call.reply_bound_ms = reply_bound(read->deadline_ms);
  uint32_t code = call_method(selector, &call);
  // The struct is replaced as a whole, so the deadline is put back in; the retry loop in
  // kolvabt_hci_read passes the same struct again.
  if (read) *read = {read->deadline_ms, call.timed_out, seg.transferred};
  // A result counts only when all of its bytes came. If the driver returns one and a half results
  // for two descriptors, the first is decoded, the second is left blank and results_received is 1.
  // The count, not the blank entry, tells a caller that an answer is missing.
  for (uint32_t i = 0; i < count; i++)
    results[i] = (i + 1) * kPipeResultSize <= out_length ? pipe_result_get(out + i * kPipeResultSize) : PipeResult{};
  *results_received = out_length / kPipeResultSize;
  return code;
}

// A pipe-5 packet is one whole event: it lies inside the slot, the driver
// handed over all of it, and its H4 length is the event's own (type byte,
// code, parameter length and the N parameters). Anything else would be
// delivered with zeros where bytes are missing. Logs why not.
bool event_packet_whole(const uint8_t *packet, size_t packet_length, size_t transferred) {
  // Three bytes are the type byte, the event code and the parameter length, the least an event can
  // have. This check has to come first, because the last one reads the parameter length from the
  // slot.
  if (packet_length < 3 || kPipePacketHeader + packet_length > kPipeEventsSlot) {
    tlog_error("kolvabt_io_get_hci_event: packet length %zu does not fit pipe %d's slot of %u bytes\n", packet_length,
               kPipeEvents, kPipeEventsSlot);
    return false;
  }
  // transferred includes the pipe header, so the header is added to the packet length before the
  // two are compared.
  if (kPipePacketHeader + packet_length > transferred) {
    tlog_error("kolvabt_io_get_hci_event: packet length %zu but the driver handed over %zu of its bytes\n",
               packet_length, transferred > kPipePacketHeader ? transferred - kPipePacketHeader : 0);
    return false;
  }
  // Skips the type byte, so event[0] is the code and event[1] the parameter length. An event with
  // 4 parameters announces 2 + 4 = 6 bytes and needs a packet length of 7.
  const uint8_t *event = packet + kPipePacketHeader + 1;
  size_t announced = kEventHeader + event[1];
  if (packet_length - 1 != announced) {
    tlog_error("kolvabt_io_get_hci_event: packet length %zu does not match event 0x%02X of %zu bytes\n",
               packet_length, event[0], announced);
    return false;
  }
  return true;
}

// These entries do not reach the driver: bytewise writing and speed changes fail with -1, polling
// and flushing answer 0, and the last does nothing.
int kolvabt_write_bytewise(int, const uint8_t *, size_t) { return -1; }
int kolvabt_poll_readable(int) { return 0; }
int kolvabt_set_speed(int, uint32_t) { return -1; }
int kolvabt_flush(int) { return 0; }
void kolvabt_spam(int) {}
// Both refusals of kolvabt_write_packet, 1 for an oversized packet and -1 for a driver failure,
// become -1 here. Success reports the full length, since a packet is handed over in one piece.
ssize_t kolvabt_write_once(int handle, const uint8_t *bytes, size_t length) {
  return kolvabt_write_packet(handle, bytes, length) == 0 ? static_cast<ssize_t>(length) : -1;
}
// The driver hands over whole packets only: there is no byte stream to read.
ssize_t kolvabt_read_raw(int, uint8_t *, size_t, uint64_t) {
  errno = EOPNOTSUPP;
  return -1;
}

}  // namespace

// The order must follow the members of TransportOps. Several functions have the same signature, so
// two swapped entries, such as the packet and command writers, would still compile.
const TransportOps kKolvabtOps = {
    kolvabt_write_bytewise,   kolvabt_write_packet, kolvabt_poll_readable,
    kolvabt_send_command,     kolvabt_io_get_hci_event, kolvabt_set_speed,
    kolvabt_device_close,     kolvabt_flush,        kolvabt_spam,
    kolvabt_write_once,       kolvabt_read_raw,
};

// Ends the run_loop_run in wait_for_service, which then takes the service from the iterator
// itself; that is why the iterator is ignored here. The context lives on the stack of
// kolvabt_hci_connect, so the watch must be gone before that function returns.
void DeviceFoundCB(void *context, RegistryIterator *) {
  auto *wait = static_cast<WaitContext *>(context);
  hci_log_default("DeviceFoundCB: releasing waiting thread\n");
  wait->woken = true;
  run_loop_stop(wait->loop);
}

// Finds the service and opens a connection to it, blocking until the service appears or the watch
// ends. With a connection already in place it returns at once. The driver's own open method is not
// called here but in kolvabt_hci_open.
uint32_t kolvabt_hci_connect() {
  if (hci_connection) return kDriverSuccess;

  RegistryNotifyPort *port = registry_notify_port_create();
  if (!port) {
    hci_log_error("kolvabt_hci_connect: registry_notify_port_create failed: %s\n", strerror(errno));
    return kDriverError;
  }
  RunLoop *loop = run_loop_current();
  registry_notify_port_attach(port, loop);

  WaitContext context{loop, false};
  RegistryIterator *iterator = nullptr;
  uint32_t result;
  RegistryMatch *match = registry_name_match(kKolvaBTHciService);
  if (!match) {
    result = kDriverNoMemory;
    hci_log_error("kolvabt_hci_connect: registry_name_match returned 0x%08X\n", result);
  } else {
    result = registry_add_first_match_notification(port, match, DeviceFoundCB, &context, &iterator);
    // Released whether or not the notification was added, since the match is not used after this
    // point.
    registry_release(match);
    if (result != kDriverSuccess)
      hci_log_error("kolvabt_hci_connect: registry_add_first_match_notification returned 0x%08X\n", result);
  }
  // Each step runs only if the one before it succeeded, and every outcome falls through to the
  // clean-up below.
  if (result == kDriverSuccess) result = wait_for_service(loop, iterator, &context);
  if (result == kDriverSuccess) {
    result = registry_driver_open(hci_service, kConnectionType, &hci_connection);
    if (result != kDriverSuccess) {
      hci_log_error("kolvabt_hci_connect: registry_driver_open returned 0x%08X\n", result);
      // A null connection is what lets the next attempt start afresh; the guard at the top would
      // take anything else for a working connection.
      hci_connection = nullptr;
      release_service();
    }
  }

  // Reached on success and failure alike. The port is detached from the loop while it still
  // exists, and iterator is still null here if no match could be made.
  registry_notify_port_detach(port, loop);
  registry_notify_port_destroy(port);
  registry_iterator_release(iterator);
  if (result == kDriverSuccess) hci_log_default("kolvabt_hci_connect: Service %s connected!\n", kKolvaBTHciService);
  return result;
}

uint32_t kolvabt_hci_open() {
  if (hci_opened) return kDriverSuccess;
  uint32_t code = kolvabt_hci_connect();
  if (code != kDriverSuccess) {
    hci_log_error("kolvabt_hci_open: kolvabt_hci_connect returned 0x%08X\n", code);
    return code;
  }
  code = call_method(kKolvaBTHciOpen, nullptr);
  // The connection is kept when the method fails, so a later open passes straight through
  // kolvabt_hci_connect and repeats just this call.
  if (code != kDriverSuccess) {
    hci_log_error("kolvabt_hci_open: %s returned (0x%08X, %s)\n", kMethodCall, code, driver_return_name(code));
    return code;
  }
  hci_log_default("kolvabt_hci_open: Service %s opened!\n", kKolvaBTHciService);
  hci_opened = true;
  return kDriverSuccess;
}

uint32_t kolvabt_hci_close() {
  if (!hci_opened) {
    hci_log_error("kolvabt_hci_close: Not opened\n");
    return kKolvabtGeneralFailure;
  }
  // Cleared before the driver is asked. Even if its close method fails, the connection and the
  // service are given up below, and the returned code only reports how that method went.
  hci_opened = false;
  uint32_t code = call_method(kKolvaBTHciClose, nullptr);
  if (code != kDriverSuccess)
    hci_log_error("kolvabt_hci_close: %s returned (0x%08X, %s), closing connection\n", kMethodCall, code,
                  driver_return_name(code));
  registry_driver_close(hci_connection);
  hci_connection = nullptr;
  release_service();
  hci_log_default("kolvabt_hci_close: Service %s closed and disconnected!\n", kKolvaBTHciService);
  return code;
}

// Succeeds when the call itself and the results of its descriptors do. The loop does not stop at
// the first failed pipe, so each one gets its log line while overall remembers that something
// failed.
uint32_t kolvabt_hci_write(uint32_t count, const PipeDescriptor *descriptors, uint8_t *segment,
                           size_t segment_length) {
  if (!hci_opened) {
    hci_log_error("kolvabt_hci_write: Not opened\n");
    return kKolvabtGeneralFailure;
  }
  PipeResult results[8];
  size_t received = 0;
  uint32_t code = pipe_call(kKolvaBTHciWrite, count, descriptors, results, segment, segment_length, &received);
  if (code != kDriverSuccess) {
    hci_log_error("kolvabt_hci_write: %s returned (0x%08X, %s)\n", kMethodCall, code, driver_return_name(code));
    return code;
  }
  uint32_t overall = kDriverSuccess;
  for (uint32_t i = 0; i < count; i++) {
    const PipeDescriptor &d = descriptors[i];
    if (i >= received) {
      // No result for this descriptor: the packet cannot be counted as sent.
      hci_log_error("kolvabt_hci_write: no result for pipe %d\n", d.pipe);
      overall = kKolvabtGeneralFailure;
      continue;
    }
    const PipeResult &r = results[i];
    if (r.status == kDriverSuccess) continue;
    // A full discardable pipe may drop packets, so this is logged but leaves overall as it is: the
    // caller sees success.
    if (r.status == kDriverNoSpace) {
      hci_log_default("kolvabt_hci_write: write to discardable pipe %d failed with no space, written %d out of %d packets\n",
                      d.pipe, r.transferred, d.packets);
    } else if (r.status == kDriverIoError) {
      hci_log_error("kolvabt_hci_write: write to non-discardable pipe %d failed with no space, written %d out of %d packets\n",
                    d.pipe, r.transferred, d.packets);
      overall = kKolvabtGeneralFailure;
    } else {
      hci_log_error("kolvabt_hci_write: write to pipe %d failed with (0x%08X, %s)\n", d.pipe, r.status,
                    driver_return_name(r.status));
      overall = kKolvabtGeneralFailure;
    }
  }
  return overall;
}

// Reads one segment, repeating the call as long as it is aborted by a signal. Results are passed
// back as the driver gave them; judging the packets is left to the caller.
uint32_t kolvabt_hci_read(uint32_t count, const PipeDescriptor *descriptors, PipeResult *results,
                          uint8_t *segment, size_t segment_length, uint64_t deadline_ms, bool *timed_out,
                          size_t *transferred) {
  if (!hci_opened) {
    hci_log_error("kolvabt_hci_read: Not opened\n");
    return kKolvabtGeneralFailure;
  }
  size_t received = 0;
  ReadOutcome outcome;
  outcome.deadline_ms = deadline_ms;
  uint32_t code;
  // The deadline is a point in time, so repeated aborts do not extend it: each new attempt gets
  // what is left, and at least 1 ms.
  while ((code = pipe_call(kKolvaBTHciRead, count, descriptors, results, segment, segment_length, &received,
                           &outcome)) == kDriverAborted)
    hci_log_default("kolvabt_hci_read: method kKolvaBTHciRead was aborted by signal! Read again\n");
  // Filled in before the code is judged, so a failed read still tells whether it ran out of time.
  // The refusal for a closed device above leaves both untouched.
  if (timed_out) *timed_out = outcome.timed_out;
  if (transferred) *transferred = outcome.transferred;
  if (code == kDriverSuccess) return kDriverSuccess;
  hci_log_error("kolvabt_hci_read: %s returned (0x%08X, %s)\n", kMethodCall, code, driver_return_name(code));
  return code;
}

// Sends one packet that already starts with its H4 type byte. Returns 0 when sent, 1 when it is
// too long, and -1 with errno EIO when the driver did not take it.
int kolvabt_write_packet(int, const uint8_t *bytes, size_t length) {
  // Guards the fixed buffer below and has to precede the header, so a refused packet uses up no
  // sequence number.
  if (length > kKolvabtMaxPacket) return 1;
  uint8_t packet[kPipePacketHeader + kKolvabtMaxPacket];
  // The counter moves on before the outcome is known, so a failed write still uses up its number.
  pipe_packet_header_put(packet, static_cast<uint16_t>(length), write_sequence++);
  if (length) memcpy(packet + kPipePacketHeader, bytes, length);
  PipeDescriptor descriptor{kPipeHostToController, 1, kPipeHostToControllerSlot, 0};
  // The segment covers the header and the bytes in use, not the whole slot that the descriptor
  // names.
  if (kolvabt_hci_write(1, &descriptor, packet, kPipePacketHeader + length) != kDriverSuccess) {
    errno = EIO;
    return -1;
  }
  // Recorded after the write, so the trace holds no packet that was reported as failed.
  btsnoop_packet(BtsnoopDirection::Sent, bytes, length);
  return 0;
}

int kolvabt_send_command(int handle, const uint8_t *bytes, size_t length) {
  // The comparison includes the limit itself because the type byte needs a place: the longest
  // command is one byte short of the limit and fills the buffer exactly.
  if (length >= kKolvabtCommandLimit) return 1;
  uint8_t packet[kKolvabtCommandLimit] = {0};
  packet[0] = kH4Command;
  if (length) memcpy(packet + 1, bytes, length);
  return kolvabt_write_packet(handle, packet, length + 1);
}

// Delivers one event without its H4 type byte, starting at the event code. Failures return -1 with
// errno: ETIMEDOUT past the deadline, ENOTCONN when the read failed otherwise, EBADMSG when a
// packet came but was not acceptable.
int kolvabt_io_get_hci_event(int, uint8_t *buffer, size_t capacity, size_t *out_length, uint64_t deadline_ms) {
  uint8_t packet[kPipeEventsSlot] = {0};
  PipeDescriptor descriptor{kPipeEvents, 1, kPipeEventsSlot, 0};
  PipeResult result{};
  bool timed_out = false;
  size_t transferred = 0;
  if (kolvabt_hci_read(1, &descriptor, &result, packet, sizeof packet, deadline_ms, &timed_out, &transferred) !=
      kDriverSuccess) {
    // No packet came: nothing to compare, and no further read can succeed
    // until the transport is opened again. Past the deadline the wait
    // that asked says so.
    errno = timed_out ? ETIMEDOUT : ENOTCONN;
    return -1;
  }

  // Counted as soon as a read succeeds, so a packet refused further down still takes its number.
  uint8_t expected = read_sequence++;
  uint8_t got = packet[2];
  // A gap is logged but does not reject the packet. With 7 expected and 9 received, the next
  // expected number becomes 10, so one loss is reported once and not for every later event.
  if (got != expected) {
    tlog_error("kolvabt_io_get_hci_event: seq_num[pipe=%d] mismatch, expected %d received %d\n", kPipeEvents,
               expected, got);
    tlog_error("kolvabt_io_get_hci_event: resetting next seq_num to %d\n", static_cast<uint8_t>(got + 1));
    read_sequence = static_cast<uint8_t>(got + 1);
  }
  if (result.transferred != 1) {
    tlog_error("kolvabt_io_get_hci_event: num_items mismatch, expected 1 received %d\n", result.transferred);
    errno = EBADMSG;
    return -1;
  }

  size_t packet_length = get_le16(packet);
  // The trace shows what the driver handed over, as far as the slot holds it.
  size_t handed = transferred > kPipePacketHeader ? transferred - kPipePacketHeader : 0;
  // The length in the packet is the driver's claim and is checked only afterwards, so the smallest
  // of the three limits is used. If it claims 20 bytes but 12 were handed over, 12 are recorded
  // and the packet is then refused.
  btsnoop_packet(BtsnoopDirection::Received, packet + kPipePacketHeader,
                 std::min({packet_length, handed, sizeof packet - kPipePacketHeader}));
  if (!event_packet_whole(packet, packet_length, transferred)) {
    errno = EBADMSG;
    return -1;
  }
  size_t length = packet_length - 1;
  // Trimming is not a failure: an event of 6 bytes with room for 4 gives 4 bytes and a return of
  // 0. Its parameter length byte still names the full size, so a caller has to go by out_length.
  if (length > capacity) {
    tlog_error("kolvabt_io_get_hci_event: retlen %ld is bigger then maxsize %ld, triming...\n",
               static_cast<long>(length), static_cast<long>(capacity));
    length = capacity;
  }
  if (out_length) *out_length = length;
  memcpy(buffer, packet + kPipePacketHeader + 1, length);
  return 0;
}

// Binds the transport only after the driver is open, so a failed open leaves the current binding
// alone. On failure the driver's code is returned. The handle is a plain 0, as the functions in
// the table make no use of its value.
int kolvabt_device_open() {
  uint32_t code = kolvabt_hci_open();
  if (code != kDriverSuccess) return static_cast<int>(code);
  transport_bind(kRecordName, 0, kKolvabtOps, TransportBinding::Driver);
  return 0;
}

// The transport is marked closed whatever the driver answered, because kolvabt_hci_close drops the
// connection in any case.
void kolvabt_device_close(int) {
  kolvabt_hci_close();
  transport_mark_closed();
}

// Drops everything without calling the driver's close method, and unlike a close it sets both
// sequence counters back to 0.
void kolvabt_hci_reset_state() {
  registry_driver_close(hci_connection);
  hci_connection = nullptr;
  release_service();
  hci_opened = false;
  write_sequence = 0;
  read_sequence = 0;
}

// Both give the next number: the one the next write will carry and the one the next event should
// have.
uint8_t kolvabt_hci_write_sequence() { return write_sequence; }
uint8_t kolvabt_hci_read_sequence() { return read_sequence; }

// Gives the hci index when the open connection's endpoint starts with "hci-user:", else -1. rfind
// with position 0 tests just the start of the string.
int kolvabt_hci_kernel_index() {
  if (!hci_opened || !hci_connection || hci_connection->endpoint.rfind("hci-user:", 0) != 0) return -1;
  return hci_connection->index;
}

// Returns true when the change is refused and the user has been told, so the caller must stop;
// false means this check has no objection. what opens the message and names the refused action.
bool kolvabt_refuse_speed_change(const char *what) {
  int index = kolvabt_hci_kernel_index();
  if (index < 0 || !transport.is_open) return false;
  char text[320];
  snprintf(text, sizeof text,
           "%s refused: the kernel's driver holds the line of hci%d at a speed of its own (the device tree's "
           "max-speed), so a new speed on the controller would lose the line",
           what, index);
  fprintf(stderr, "%s\n", text);
  tlog_error("%s", text);
  return true;
}
