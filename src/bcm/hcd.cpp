/*
 * Sends Broadcom firmware to the controller as a strict stop-and-wait exchange: the minidriver
 * command, a pause, for some chips a two-digit announcement, then records that must each be
 * acknowledged before the next is read. Records reach the send loop through a reader function,
 * over either an open file or the built-in image, and both readers share one parser that brings
 * records into H4 form. The loading functions choose the source, an override file coming before
 * the built-in image. The read-ahead block, source descriptor, firmware name and override path are
 * single shared variables, so two file downloads cannot overlap, and the file reader must be begun
 * before its first record.
 */
#include "bcm/hcd.h"
#include "bcm/hcd_progress.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <unistd.h>

#include "base/log.h"
#include "base/paths.h"
#include "hci/hci.h"
#include "platform/catalogue.h"
#include "platform/device_info.h"
#include "platform/identify.h"
#include "transport/transport.h"
#include "transport/h4.h"
#include "transport/uart_io.h"

int hcd_source_fd = -1;

namespace {

constexpr uint8_t kVendorOgfByte = 0xFC;
constexpr uint16_t kOpDownloadMinidriver = 0xFC2E;
// The minidriver needs a moment after its Command Complete before the first record.
constexpr useconds_t kMinidriverSettleUs = 50000;
// One log line per this many records keeps a long download visible but quiet.
constexpr int kSegmentLogInterval = 50;
constexpr size_t kTextBufferSize = 1024;

char firmware_name[kTextBufferSize];
char override_path[kTextBufferSize];
// Tells whether override_path is a hit; the buffer alone does not, since it also receives
// candidates that then fail the access check. Once true, later searches return the same path
// without opening the directory.
bool override_found = false;

// Chips whose minidriver announces itself with two ASCII digits.
constexpr const char *kLaunchAnnouncementChips[] = {"BCM4325", "BCM4329B1", "BCM4329C0", "BCM20710"};

bool sends_launch_announcement(const char *chip) {
  // The whole name must match: "BCM4329B1" is on the list, but a plain "BCM4329" would not be
  // recognised.
  for (const char *name : kLaunchAnnouncementChips)
    if (strcmp(chip, name) == 0) return true;
  return false;
}

// Reads until count bytes came, the source ended or failed.
ssize_t read_full(HcdByteSource source, void *context, uint8_t *destination, size_t count) {
  size_t done = 0;
  while (done < count) {
    ssize_t got = source(context, destination + done, count - done);
    // An error after some bytes is reported as a short count, so -1 means that nothing was read.
    if (got < 0) return done ? static_cast<ssize_t>(done) : -1;
    if (got == 0) break;
    done += static_cast<size_t>(got);
  }
  return static_cast<ssize_t>(done);
}

// The file is read in blocks so that a record costs no system call of its own.
struct FileBlock {
  // Unread bytes lie in [start, end); the block is empty when the two are equal.
  uint8_t bytes[4096];
  size_t start = 0;
  size_t end = 0;
};
FileBlock file_block;

// Hands out what is left in the block and refills only once it is empty, so it may return less
// than asked. With 2 bytes left and 4 wanted it gives 2, and read_full calls again for the rest.
ssize_t fd_source(void *context, uint8_t *destination, size_t count) {
  int fd = *static_cast<int *>(context);
  if (file_block.start == file_block.end) {
    ssize_t got;
    do got = read(fd, file_block.bytes, sizeof file_block.bytes);
    while (got < 0 && errno == EINTR);
    if (got <= 0) return got;
    file_block.start = 0;
    file_block.end = static_cast<size_t>(got);
  }
  size_t take = file_block.end - file_block.start;
  if (take > count) take = count;
  memcpy(destination, file_block.bytes + file_block.start, take);
  file_block.start += take;
  return static_cast<ssize_t>(take);
}

ssize_t image_source(void *, uint8_t *destination, size_t count) {
  int32_t got = firmware_image_read(static_cast<uint32_t>(count), destination);
  if (got < 0) errno = ENOENT;
  return got;
}

// errno for a short read: the read's own error, else a malformed record.
void set_short_read_errno(ssize_t got) {
  if (got >= 0) errno = EBADMSG;
}

}  // namespace

// Accepts records with or without the leading type byte and leaves both in the same layout. For
// example 4C FC 02 AA becomes 01 4C FC 02 AA: five bytes are held, the full length is 2 + 4 = 6,
// and one more is read. The longest record is 255 + 4 = 259 bytes, which the caller's buffer must
// hold.
int hcd_read_record(HcdByteSource source, void *context, uint8_t *buffer) {
  ssize_t got = read_full(source, context, buffer, 4);
  // No byte at all is a regular end between records; one to three bytes mean the source stopped
  // inside a head.
  if (got == 0) return 0;
  if (got != 4) {
    set_short_read_errno(got);
    tlog_error("HCD file corrupt!");
    return -1;
  }

  size_t have = 4;
  if (buffer[0] != kH4Command) {
    // No type byte: the four bytes were opcode, length and the first parameter.
    memmove(buffer + 1, buffer, 4);
    buffer[0] = kH4Command;
    have = 5;
  }

  // Opcodes are little-endian, so after the shift above the high byte is at index 2 in both forms.
  if (buffer[2] != kVendorOgfByte) {
    errno = EBADMSG;
    tlog_error("HCI command is messed up: %d", EBADMSG);
    return -1;
  }
  // Only the form without a type byte can fail here: it holds 5 bytes, and a length of 0 allows 4.
  // With a type byte 4 are held, which never exceeds the length plus 4.
  if (have > static_cast<size_t>(buffer[3]) + 4) {
    // The fourth byte read belongs to the next record: the stream cannot be followed.
    errno = EBADMSG;
    tlog_error("HCD record without type byte has no parameters");
    return -1;
  }

  size_t length = static_cast<size_t>(buffer[3]) + 4;
  if (length > have) {
    got = read_full(source, context, buffer + have, length - have);
    if (got != static_cast<ssize_t>(length - have)) {
      set_short_read_errno(got);
      tlog_error("Packet read FAILED");
      return -1;
    }
  }
  return static_cast<int>(length);
}

void hcd_file_reader_begin(int fd) {
  hcd_source_fd = fd;
  // A download that stopped early can leave unread bytes in the block; without this they would be
  // taken as the start of the new file.
  file_block.start = file_block.end = 0;
}

int hcd_file_reader(uint8_t *buffer) { return hcd_read_record(fd_source, &hcd_source_fd, buffer); }

int hcd_image_reader(uint8_t *buffer) {
  if (!buffer) return 0;
  return hcd_read_record(image_source, nullptr, buffer);
}

bool bcm_direct_io(int handle) { return transport.is_open && handle > 0; }

ssize_t bcm_write_packet(int handle, const uint8_t *bytes, size_t length) {
  if (!transport.is_open) {
    errno = ENODEV;
    return -1;
  }
  // write_raw answers 0 for success, which is turned into the full length so that both paths
  // return a byte count.
  if (!bcm_direct_io(handle))
    return transport.ops.write_raw(transport.handle, bytes, length) == 0 ? static_cast<ssize_t>(length) : -1;
  for (;;) {
    // One write, repeated only when a signal interrupted it. A partial count goes back to the
    // caller, which has to compare it with the length.
    ssize_t put = uart_io_write(handle, bytes, length);
    if (put >= 0 || errno != EINTR) return put;
  }
}

// Skips other events until a Command Complete arrives, and that one decides: if it answers a
// different opcode the wait fails instead of going on.
int bcm_wait_complete(uint16_t opcode) {
  uint8_t event[kEventBufferSize];
  for (;;) {
    // Cleared for each event so that bytes of a skipped one cannot be read as part of the next.
    memset(event, 0, sizeof event);
    size_t n = 0;
    transport.ops.read_event(transport.handle, event, sizeof event, &n);
    if (n < 4) {
      errno = EIO;
      tlog_error("EVNT: Empty");
      return -1;
    }
    if (event[0] == kEventCommandComplete) break;
    tlog_error("EVNT: Previous command did not complete yet: %02X", event[0]);
  }
  // After event code and length come the command credit count, the opcode low byte first, and the
  // status. For opcode 0xFC2E the bytes from index 2 must be 01 2E FC 00.
  if (event[2] != 1 || event[3] != static_cast<uint8_t>(opcode) ||
      event[4] != static_cast<uint8_t>(opcode >> 8) || event[5] != 0) {
    errno = EBADMSG;
    tlog_error("EVNT: Invalid opcode Got:[0x%x 0x%x 0x%x 0x%x 0x%x 0x%x], waiting for [0x%x] !", event[0],
               event[1], event[2], event[3], event[4], event[5], opcode);
    return -1;
  }
  return 0;
}

namespace {

int send_minidriver(int handle) {
  const uint8_t command[] = {kH4Command, 0x2E, 0xFC, 0x00};
  ssize_t put = bcm_write_packet(handle, command, sizeof command);
  if (put != static_cast<ssize_t>(sizeof command)) {
    // A short write sets no errno of its own, so one is supplied here.
    if (put >= 0) errno = EIO;
    tlog_error("Unable to setup device for config");
    return -1;
  }
  int status = bcm_wait_complete(kOpDownloadMinidriver);
  if (status != 0) tlog_error("*** Command failed!");
  return status;
}

bool is_digit(uint8_t c) { return c >= '0' && c <= '9'; }

int read_launch_announcement(int handle) {
  uint8_t digits[2];
  size_t done = 0;
  ssize_t got = 0;
  // A UART may hand the two bytes over one at a time.
  while (done < sizeof digits) {
    got = uart_io_read(handle, digits + done, sizeof digits - done);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    done += static_cast<size_t>(got);
  }
  if (done != sizeof digits) {
    // The line closing early leaves no errno, so EIO is set; a failed read keeps its own.
    if (got >= 0) errno = EIO;
    tlog_error("Didn't receive enough data");
    return -1;
  }
  if (!is_digit(digits[0]) || !is_digit(digits[1])) {
    errno = EBADMSG;
    tlog_error("Bad response from launch anouncement");
    return -1;
  }
  return 0;
}

// Returns the reader's final result, 0 at the end of the source or -1 on an error. The counter
// counts reads, including the one that finds the end, so 49 records still log segment 50.
int send_records(int handle, HcdRecordReader reader) {
  uint8_t record[kHcdRecordBufferSize];
  for (int counter = 1;; counter++) {
    int length = reader(record);
    if (counter % kSegmentLogInterval == 0) tlog_default("Loading segment %d", counter);
    if (length <= 0) return length;
    // The reader is a caller's function pointer, so the layout is checked again before the opcode
    // bytes are used below.
    if (record[0] != kH4Command || record[2] != kVendorOgfByte) {
      errno = EBADMSG;
      return -1;
    }
    if (transport.ops.write_raw(transport.handle, record, static_cast<size_t>(length)) == -1) {
      tlog_error("FAILED");
      return -1;
    }
    // The acknowledgement must name the opcode just sent: record bytes 4C FC are put together as
    // 0xFC4C.
    if (bcm_wait_complete(static_cast<uint16_t>(record[1] | (record[2] << 8))) != 0) {
      tlog_error("Command result code was hosed!");
      return -1;
    }
    hcd_progress_record(reader, length);
  }
}

}  // namespace

int hcd_download_for_chip(int handle, HcdRecordReader reader, const char *chip) {
  // strcmp needs a string; the empty name matches no chip on the list, so no announcement is
  // awaited.
  if (!chip) chip = "";
  if (send_minidriver(handle) != 0) return -1;
  usleep(kMinidriverSettleUs);
  // Only a UART carries the announcement; the driver transport has no byte stream to read.
  if (sends_launch_announcement(chip) && bcm_direct_io(handle) && read_launch_announcement(handle) != 0)
    return -1;
  int status = send_records(handle, reader);
  // Reached whether the records succeeded or failed; the earlier returns happen before any
  // progress was recorded.
  hcd_progress_end();
  return status;
}

int hcd_download(int handle, HcdRecordReader reader) {
  return hcd_download_for_chip(handle, reader, platform_chip_name());
}

uint16_t read_lmp_subversion() {
  const uint8_t command[] = {static_cast<uint8_t>(kOpReadLocalVersion), kOpReadLocalVersion >> 8, 0x00};
  hci_send(command, sizeof command);
  uint8_t event[kEventBufferSize] = {};
  // Its opcode and status are not checked: the next Command Complete is taken as the answer.
  if (hci_wait_event(kEventCommandComplete, kAnyOpcode, event, nullptr) != 0) return 0;
  tlog_info("LMP Subversion: 0x%02X%02x", event[13], event[12]);
  // The reply holds the subversion low byte first in its last two bytes: 09 22 gives 0x2209. A
  // failed wait also returns 0, so callers cannot tell it from a real 0.
  return static_cast<uint16_t>(event[12] | (event[13] << 8));
}

const char *select_hcd_path(const char *argument) {
  static std::string chosen;
  if (!argument) return nullptr;
  // Without both separators the argument is a plain path and the controller is not asked. A list
  // reads like "0x2209:a.hcd,0x410E:b.hcd"; a single pair needs a trailing comma to count as one.
  if (!strchr(argument, ':') || !strchr(argument, ',')) return argument;

  uint16_t subversion = read_lmp_subversion();
  std::string copy(argument);
  char *save = nullptr;
  // Both separators split alike, so tokens simply alternate between number and path, and a listed
  // path can contain neither character.
  for (char *number = strtok_r(copy.data(), ":,", &save); number;
       number = strtok_r(nullptr, ":,", &save)) {
    char *path = strtok_r(nullptr, ":,", &save);
    if (!path) break;
    // Base 0 accepts hexadecimal and decimal alike: 0x2209 and 8713 select the same entry.
    if (strtoul(number, nullptr, 0) == subversion) {
      tlog_info("Using HCD File: %s", path);
      // path points into the local copy, which is gone after the return; the static string keeps
      // it until the next match.
      chosen = path;
      return chosen.c_str();
    }
  }
  return nullptr;
}

int bcm_load_hcd_file(int handle, const char *argument) {
  const char *path = select_hcd_path(argument);
  int fd = path ? open(path, O_RDONLY | O_CLOEXEC) : -1;
  if (fd < 0) {
    if (!path) errno = ENOENT;
    tlog_error("Unable to load HCD file");
    return -1;
  }
  // Records the argument as given, so for a list the name is the whole list, not the path picked.
  set_firmware_name(argument);
  hcd_file_reader_begin(fd);
  int status = hcd_download(handle, hcd_file_reader);
  close(fd);
  hcd_source_fd = -1;
  return status;
}

int bcm_download_default(int handle) {
  if (const char *path = find_override_firmware()) {
    tlog_error("Using non-default firmware %s", path);
    return bcm_load_hcd_file(handle, path);
  }
  if (const char *name = default_firmware_name()) set_firmware_name(name);
  return hcd_download(handle, hcd_image_reader);
}

const char *find_override_firmware_for(const char *chip, bool internal_build) {
  if (override_found) return override_path;
  if (!chip || !internal_build) return nullptr;

  std::string directory = root_path("/etc/tarnwick");
  DIR *dir = opendir(directory.c_str());
  if (!dir) return nullptr;
  size_t chip_length = strlen(chip);
  while (struct dirent *entry = readdir(dir)) {
    tlog_error("Looking at file %s", entry->d_name);
    // A prefix match: chip "BCM4329" also accepts "BCM4329B1.hcd". readdir gives no fixed order,
    // so among several readable matches the first one met wins.
    if (strncmp(entry->d_name, chip, chip_length) != 0) continue;
    snprintf(override_path, sizeof override_path, "%s/%s", directory.c_str(), entry->d_name);
    tlog_error("Looking at file %s", override_path);
    if (access(override_path, R_OK) == 0) {
      tlog_error("Have access to file %s", entry->d_name);
      override_found = true;
      break;
    }
  }
  closedir(dir);
  return override_found ? override_path : nullptr;
}

const char *find_override_firmware() {
  if (override_found) return override_path;
  const char *chip = platform_chip_name();
  if (!chip) return nullptr;
  return find_override_firmware_for(chip, device_info_internal_build());
}

void set_firmware_name(const char *name) {
  // Names beyond 1023 characters are cut to fit, and null stores an empty name.
  snprintf(firmware_name, sizeof firmware_name, "%s", name ? name : "");
}

const char *get_firmware_name() { return firmware_name; }
