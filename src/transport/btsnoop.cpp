// SPDX-License-Identifier: Apache-2.0
#include "transport/btsnoop.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "base/numbers.h"
#include "base/safe_open.h"
#include "base/terminal_writer.h"
#include "transport/h4.h"

namespace {

constexpr uint8_t kMagic[8] = {'b', 't', 's', 'n', 'o', 'o', 'p', 0};
constexpr uint32_t kVersion = 1;
constexpr uint32_t kDatalinkH4 = 1002;
constexpr size_t kFileHeaderSize = 16;
constexpr size_t kRecordHeaderSize = 24;
// Timestamps count microseconds from midnight, 1 January of year 0.
constexpr uint64_t kUnixEpochUs = 0x00DCDDB30F2F8000ULL;
// Record flags: bit 0 the direction, bit 1 set for commands and events.
constexpr uint32_t kFlagReceived = 1u << 0;
constexpr uint32_t kFlagCommandOrEvent = 1u << 1;

struct Trace {
  bool checked = false;  // TARNWICK_BTSNOOP read
  int fd = -1;
  std::string path;
  // Each direction of a UART split as the UART frames it: what the host
  // sends, what the controller sends.
  H4Splitter streams[2] = {H4Splitter(H4Sender::Host), H4Splitter(H4Sender::Controller)};
};

Trace &trace() {
  static Trace t;
  return t;
}

H4Splitter &stream_of(BtsnoopDirection direction) {
  return trace().streams[direction == BtsnoopDirection::Received ? 1 : 0];
}

void file_header(uint8_t *out) {
  memcpy(out, kMagic, sizeof kMagic);
  put_be32(out + 8, kVersion);
  put_be32(out + 12, kDatalinkH4);
}

// An existing file is kept only when it already is an H4 trace.
bool holds_h4_trace(int fd) {
  uint8_t expected[kFileHeaderSize], found[kFileHeaderSize];
  file_header(expected);
  return pread(fd, found, sizeof found, 0) == static_cast<ssize_t>(sizeof found) &&
         memcmp(found, expected, sizeof found) == 0;
}

void stop_tracing(Trace &t, const char *why, const char *reason) {
  term_printf(stderr, "tarnwick: %s %s: %s; no HCI trace is written\n", why, t.path.c_str(), reason);
  if (t.fd >= 0) close(t.fd);
  t.fd = -1;
}

void stop_tracing(Trace &t, const char *why, int err) { stop_tracing(t, why, strerror(err)); }

int open_trace(Trace &t) {
  std::string reason;
  t.fd = safe_open_for_writing(t.path.c_str(), SafeOpenMode::Append, true, &reason);
  if (t.fd < 0) {
    stop_tracing(t, "cannot open trace", reason.c_str());
    return -1;
  }
  struct stat info;
  if (fstat(t.fd, &info) < 0) {
    stop_tracing(t, "cannot open trace", errno);
    return -1;
  }
  if (info.st_size > 0) {
    if (holds_h4_trace(t.fd)) return 0;
    stop_tracing(t, "will not overwrite", EEXIST);
    return -1;
  }
  uint8_t header[kFileHeaderSize];
  file_header(header);
  if (write(t.fd, header, sizeof header) != static_cast<ssize_t>(sizeof header)) {
    stop_tracing(t, "cannot write trace", errno ? errno : EIO);
    return -1;
  }
  return 0;
}

// The trace file, opened at the first packet; -1 when not tracing.
int trace_fd() {
  Trace &t = trace();
  if (!t.checked) {
    t.checked = true;
    const char *path = getenv("TARNWICK_BTSNOOP");
    if (path && *path) {
      t.path = path;
      open_trace(t);
    }
  }
  return t.fd;
}

uint64_t now_us() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1000000u + static_cast<uint64_t>(now.tv_nsec) / 1000u;
}

uint32_t record_flags(BtsnoopDirection direction, const uint8_t *bytes) {
  uint32_t flags = direction == BtsnoopDirection::Received ? kFlagReceived : 0;
  if (bytes[0] == kH4Command || bytes[0] == kH4Event) flags |= kFlagCommandOrEvent;
  return flags;
}

// One record, written whole. Original and included lengths are both what was
// seen: readers take the original length as the size of the data that follows.
void write_record(BtsnoopDirection direction, const uint8_t *bytes, size_t length) {
  if (length == 0) return;
  int fd = trace_fd();
  if (fd < 0) return;
  std::vector<uint8_t> record(kRecordHeaderSize + length);
  put_be32(record.data(), static_cast<uint32_t>(length));
  put_be32(record.data() + 4, static_cast<uint32_t>(length));
  put_be32(record.data() + 8, record_flags(direction, bytes));
  put_be32(record.data() + 12, 0);  // no drops
  put_be64(record.data() + 16, now_us() + kUnixEpochUs);
  memcpy(record.data() + kRecordHeaderSize, bytes, length);
  if (write(fd, record.data(), record.size()) != static_cast<ssize_t>(record.size()))
    stop_tracing(trace(), "cannot write trace", errno ? errno : EIO);
}

// The packet in progress as far as it got: a short record.
void flush_stream(BtsnoopDirection direction) {
  H4Splitter &s = stream_of(direction);
  write_record(direction, h4_split_bytes(s), h4_split_partial(s));
  h4_split_reset(s);
}

bool line_failed(ssize_t result) {
  return result == 0 || (result < 0 && errno != EINTR && errno != EAGAIN);
}

}  // namespace

void btsnoop_packet(BtsnoopDirection direction, const uint8_t *bytes, size_t length) {
  write_record(direction, bytes, length);
}

void btsnoop_stream(BtsnoopDirection direction, const uint8_t *bytes, ssize_t result) {
  if (result <= 0) {
    int saved_errno = errno;  // the caller reports why the line failed
    if (line_failed(result)) flush_stream(direction);
    errno = saved_errno;
    return;
  }
  if (trace_fd() < 0) return;
  int saved_errno = errno;
  H4Splitter &s = stream_of(direction);
  size_t count = static_cast<size_t>(result);
  size_t noise_from = 0, noise_length = 0;
  for (size_t at = 0; at < count;) {
    size_t used = 0;
    H4Found found = h4_split_feed(s, bytes + at, count - at, &used);
    if (found == H4Found::Noise) {
      if (noise_length == 0) noise_from = at;
      noise_length++;
    } else {
      // Noise ends where a packet begins, and is recorded before it.
      write_record(direction, bytes + noise_from, noise_length);
      noise_length = 0;
      if (found == H4Found::Packet) write_record(direction, h4_split_bytes(s), h4_split_length(s));
    }
    at += used;
  }
  write_record(direction, bytes + noise_from, noise_length);
  errno = saved_errno;
}

void btsnoop_stream_end() {
  flush_stream(BtsnoopDirection::Sent);
  flush_stream(BtsnoopDirection::Received);
}

void btsnoop_reset() {
  Trace &t = trace();
  if (t.fd >= 0) close(t.fd);
  t.fd = -1;
  t.checked = false;
  t.path.clear();
  for (H4Splitter &s : t.streams) h4_split_reset(s);
}
