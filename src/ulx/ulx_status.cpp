// SPDX-License-Identifier: Apache-2.0
#include "ulx/ulx_status.h"

#include <cerrno>
#include <cstdio>
#include <algorithm>
#include <cstring>
#include <iterator>
#include <sys/random.h>
#include <unistd.h>

#include "base/log.h"
#include "base/paths.h"
#include "base/safe_open.h"
#include "hci/hci.h"
#include "hci/ulx.h"
#include "tarnwick_settings.h"
#include "transport/h4.h"
#include "transport/transport.h"
#include "transport/wait_limit.h"

namespace {

constexpr size_t kSeedLength = 24;
// Answers this long carry the fields after "ODP proccess".
constexpr uint8_t kLongStatusLength = 61;
// Between attempts at the first byte of the SCO capture.
constexpr unsigned kScoPollUs = 1000;
constexpr size_t kAclHeaderLength = 4;
constexpr size_t kScoHeaderLength = 3;
// What the captures wait for, as the wait limit's line names it.
constexpr const char *kAclWhat = "ACL data";
constexpr const char *kScoWhat = "SCO data";

// One line of the report: width bytes from P[k + first], printed most
// significant (last) byte first.
struct StatusField {
  const char *label;
  uint8_t first;
  uint8_t width;
};

constexpr StatusField kBaseFields[] = {
    {"Chip Revision:               ", 0, 1},
    {"Chip mode:                   ", 1, 1},
    {"ROOT Clock:                  ", 2, 2},
    {"Slow Clock used:             ", 4, 1},
    {"Process Type:                ", 5, 1},
    {"ODP proccess:                ", 6, 1},
};

constexpr StatusField kLongFields[] = {
    {"Deep Sleep Mode:             ", 7, 1},
    {"Whitening Mode:              ", 8, 1},
    {"CDC Mode:                    ", 9, 1},
    {"Hopping Mode:                ", 10, 1},
    {"HCI UART Baud Rate:          ", 11, 4},
    {"Temperature Index:           ", 15, 1},
    {"Detected Temperature:        ", 16, 1},
    {"FREF/TCXO Clock:             ", 17, 2},
    {"PLL Sharing Running Mode:    ", 19, 1},
    {"RF Type:                     ", 20, 1},
    {"RTL Version:                 ", 21, 2},
    {"FPGA User Code:              ", 23, 4},
    {"MAC bin id:                  ", 27, 4},
    {"PHY bin id:                  ", 31, 4},
};

// The variant lines by chip revision; a revision in no row prints the three
// version lines without a name.
struct StatusVariant {
  uint8_t revision;
  const char *name;
  bool internal_minor;
};

constexpr StatusVariant kVariants[] = {
    {0x0F, "CHIP is: NUVA", false},
    {0xFF, "CHIP is: FPGA", true},
    {0x20, "CHIP is: BGA", false},
};

void print_fields(const uint8_t *p, size_t k, const StatusField *fields, size_t count) {
  for (size_t i = 0; i < count; i++) {
    fputs(fields[i].label, stdout);
    for (size_t b = fields[i].width; b-- > 0;) printf("%02x", p[k + fields[i].first + b]);
    putchar('\n');
  }
}

void print_variant(const uint8_t *p, size_t k) {
  const StatusVariant *variant = nullptr;
  for (const StatusVariant &row : kVariants)
    if (row.revision == p[k]) variant = &row;
  if (variant) puts(variant->name);
  printf("SW Version (Major):          %02x\n", p[0]);
  printf("SW Version (Internal):       %02x\n", p[1]);
  if (!variant || variant->internal_minor) printf("SW Version (Internal minor): %02x\n", p[2]);
}

// -1 when the line went away before the answer.
int print_address() {
  uint8_t event[kEventBufferSize] = {};
  if (hci_send_no_params(kOpReadBdAddr) != 0) return -1;
  if (hci_wait_event(kEventCommandComplete, kAnyOpcode, event, nullptr) != 0) return -1;
  const uint8_t *p = event + kCompleteReturnOffset;
  printf("Bluetooth Address:           %02x:%02x:%02x:%02x:%02x:%02x\n", p[5], p[4], p[3], p[2],
         p[1], p[0]);
  return 0;
}

// Emptied only once it is known to be a file of ours: the capture directory
// may be writable by others, and a link there must not make root truncate its target.
FILE *create_capture(const char *file_name, const char *mode) {
  std::string path = ulx_capture_path(file_name);
  std::string reason;
  int fd = safe_open_for_writing(path.c_str(), SafeOpenMode::Truncate, true, &reason);
  FILE *file = fd >= 0 ? fdopen(fd, mode) : nullptr;
  if (fd >= 0 && !file) {
    reason = strerror(errno);
    close(fd);
  }
  if (!file) fprintf(stderr, "Unable to create %s: %s\n", path.c_str(), reason.c_str());
  return file;
}

bool line_gone(ssize_t result) {
  return result == 0 || (result < 0 && (errno == EIO || errno == ENXIO || errno == EBADF ||
                                         errno == ENODEV || errno == ENOTCONN));
}

// A capture waits for each field of a packet at most the wait limit, from
// the field's first read on (0: as long as it takes).
uint64_t field_deadline() { return wait_limit_deadline_ms(); }

// True when a read ended the capture's wait: a user's interrupt, or the wait
// limit, which is then said once, naming what was awaited.
bool wait_ended(ssize_t result, const char *what) {
  if (result >= 0 || (errno != EINTR && errno != ETIMEDOUT)) return false;
  if (errno == ETIMEDOUT) wait_limit_say(what);
  return true;
}

// Reads length bytes with as many read calls as it takes; the count read.
size_t read_whole(int fd, uint8_t *into, size_t length, const char *what) {
  uint64_t deadline = field_deadline();
  size_t done = 0;
  while (done < length) {
    ssize_t r = transport.ops.read_raw(fd, into + done, length - done, deadline);
    if (r > 0)
      done += static_cast<size_t>(r);
    else if (line_gone(r) || wait_ended(r, what))
      break;
  }
  return done;
}

// One field of the SCO capture, one byte per read call. A read error counts
// as an empty read. false when the field is still incomplete after the limit
// of calls, or when the wait for it ended.
bool read_sco_field(int fd, uint8_t *into, size_t length) {
  uint64_t deadline = field_deadline();
  size_t done = 0;
  for (int calls = 0; done < length; calls++) {
    if (calls == kUlxScoFieldReads) {
      uint8_t unused;
      (void)transport.ops.read_raw(fd, &unused, 1, deadline);
      return false;
    }
    ssize_t r = transport.ops.read_raw(fd, into + done, 1, deadline);
    if (r >= 1)
      done++;
    else if (wait_ended(r, kScoWhat))
      return false;
  }
  return true;
}

int capture_acl_into(FILE *file, int fd) {
  uint8_t buffer[kUlxCaptureBufferSize] = {};
  // A blocking line answers 0 only once it is gone; the first byte stays 0 then.
  uint8_t type = 0;
  ssize_t r = transport.ops.read_raw(fd, &type, 1, field_deadline());
  if (r != 1) {
    wait_ended(r, kAclWhat);
    type = 0;
  }
  if (type != kH4Acl) {
    fprintf(stderr, "No ACL data, first byte=%d\n", type);
    return 0;
  }
  size_t got = read_whole(fd, buffer, kAclHeaderLength, kAclWhat);
  fprintf(stderr, "ACL data header 4 bytes=0x%x, 0x%x, 0x%x, 0x%x\n", buffer[0], buffer[1],
          buffer[2], buffer[3]);
  if (got < kAclHeaderLength) {
    fprintf(stderr, "ACL data cut short: %zu of %zu bytes\n", got, kAclHeaderLength);
    return 0;
  }
  size_t length = buffer[2] + 256u * buffer[3];
  fprintf(stderr, "ACL data length=%d\n", static_cast<int>(length));
  // The payload comes in pieces that fit the buffer, over the header.
  for (size_t index = 0; index < length;) {
    size_t piece = std::min(length - index, sizeof buffer);
    got = read_whole(fd, buffer, piece, kAclWhat);
    for (size_t i = 0; i < got; i++, index++) {
      fprintf(stderr, "Data %d = 0x%x\n", static_cast<int>(index), buffer[i]);
      fprintf(file, "%d", buffer[i]);
    }
    if (got < piece) {
      fprintf(stderr, "ACL data cut short: %zu of %zu bytes\n", index, length);
      break;
    }
  }
  return 0;
}

// 0 when the stream ends with a packet of another type, 1 when a field stays incomplete.
int capture_sco_into(FILE *file, int fd, uint8_t type) {
  uint8_t buffer[kUlxCaptureBufferSize];
  uint16_t count = 0;
  for (bool first = true;; first = false) {
    if (!first && !read_sco_field(fd, &type, 1)) return 1;
    fprintf(stderr, "header=0x%x\n", type);
    if (type == kH4Event) {
      uint8_t header[2];
      if (!read_sco_field(fd, header, sizeof header)) return 1;
      fprintf(stderr, "Event opcode=0x%x, length=%d\n", header[0], header[1]);
      if (header[1] != 0 && !read_sco_field(fd, buffer, header[1])) return 1;
      for (size_t i = 0; i < header[1]; i++) fprintf(stderr, "R: 0x%02x\n", buffer[i]);
    } else if (type == kH4Sco) {
      uint8_t header[kScoHeaderLength];
      if (!read_sco_field(fd, header, sizeof header)) return 1;
      uint8_t length = header[2];
      if (length != 0 && !read_sco_field(fd, buffer, length)) return 1;
      count++;
      fprintf(stderr, "count = %d, length=%d\n", count, length);
      fwrite(buffer, 1, length, file);
    } else {
      fprintf(stderr, "No H4 data, first byte=%d, finish reading\n", type);
      return 0;
    }
  }
}

}  // namespace

std::string ulx_capture_path(const char *file_name) {
  return root_path(settings::kCaptureDir) + "/" + file_name;
}

int ulx_system_status() {
  uint8_t event[kEventBufferSize];
  if (ulx_request_version(event) != 0) return kUlxStatusFailed;
  printf("pktlen %lu\n", static_cast<unsigned long>(event[1]));
  if (ulx_check_complete(event, kUlxOpVersion) != 0) return kUlxStatusFailed;
  const uint8_t *p = event + kCompleteReturnOffset;
  int k = ulx_note_version(p, ulx_return_count(event));
  if (k < 0) {
    tlog_error("Version answer too short: %zu return bytes", ulx_return_count(event));
    errno = EBADMSG;
    return kUlxStatusFailed;
  }
  print_variant(p, static_cast<size_t>(k));
  print_fields(p, static_cast<size_t>(k), kBaseFields, std::size(kBaseFields));
  if (event[1] >= kLongStatusLength)
    print_fields(p, static_cast<size_t>(k), kLongFields, std::size(kLongFields));
  return print_address() == 0 ? 0 : kUlxStatusFailed;
}

int ulx_send_rand_seed() {
  uint8_t seed[kSeedLength];
  if (getrandom(seed, sizeof seed, 0) != static_cast<ssize_t>(sizeof seed)) {
    tlog_error("No random numbers: %s", strerror(errno));
    return kUlxStatusFailed;
  }
  int sent = ulx_send_command(kUlxOpRandSeed, seed, sizeof seed);
  explicit_bzero(seed, sizeof seed);
  if (sent == -1) {
    tlog_error("FAILED");
    return kUlxStatusFailed;
  }
  return ulx_wait_complete(kUlxOpRandSeed) == 0 ? 0 : kUlxStatusFailed;
}

int ulx_capture_acl() {
  transport.ops.flush(transport.handle);
  FILE *file = create_capture("acl_data.txt", "r+");
  if (!file) return 1;
  int result = capture_acl_into(file, transport.handle);
  fclose(file);
  return result;
}

int ulx_capture_sco() {
  transport.ops.flush(transport.handle);
  FILE *file = create_capture("sco_data.txt", "r+b");
  if (!file) return 1;
  int fd = transport.handle;
  uint8_t type = 0;
  uint64_t deadline = field_deadline();
  ssize_t r;
  // The first packet may be long in coming; a line that went away ends the
  // wait, as a user's interrupt does.
  while ((r = transport.ops.read_raw(fd, &type, 1, deadline)) < 1) {
    bool interrupted = r < 0 && errno == EINTR;
    bool ended = wait_ended(r, kScoWhat);
    if (!ended) ulx_sleep(kScoPollUs);
    if (ended || line_gone(r)) {
      if (!ended || interrupted) fputs("Lost the controller while waiting for SCO data.\n", stderr);
      fclose(file);
      return 1;
    }
  }
  ulx_sleep(kScoPollUs);
  int result = capture_sco_into(file, fd, type);
  fclose(file);
  return result;
}
