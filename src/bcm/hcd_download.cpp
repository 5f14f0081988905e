// SPDX-License-Identifier: Apache-2.0
// The stop-and-wait download of HCD records, from a file or a built-in image.
#include "bcm/hcd.h"
#include "bcm/firmware_folder.h"
#include "bcm/hcd_progress.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <memory>
#include <unistd.h>

#include "base/deadline.h"
#include "base/log.h"
#include "base/numbers.h"
#include "base/sleep.h"
#include "hci/bcm_vendor.h"
#include "hci/hci.h"
#include "identify/catalogue.h"
#include "identify/firmware_name.h"
#include "identify/identify.h"
#include "transport/h4.h"
#include "transport/transport.h"
#include "transport/wait_limit.h"

int hcd_source_fd = -1;

namespace {

// The minidriver needs a moment after its Command Complete before the first record.
constexpr uint64_t kMinidriverSettleUs = 50000;
// One log line per this many records keeps a long download visible but quiet.
constexpr int kSegmentLogInterval = 50;

// Chips whose minidriver announces itself with two ASCII digits.
constexpr const char *kLaunchAnnouncementChips[] = {"BCM4325", "BCM4329B1", "BCM4329C0", "BCM20710"};

bool sends_launch_announcement(const char *chip) {
  for (const char *name : kLaunchAnnouncementChips)
    if (strcmp(chip, name) == 0) return true;
  return false;
}

// The file is read whole in one read where it fits a block sized to it, so
// that a record costs no system call of its own; a file larger than the cap
// (or a pipe) is read a block at a time.
constexpr size_t kFileBlockMin = 4096;
constexpr size_t kFileBlockCap = 16 << 20;
// The block is left unfilled until the read: zeroing a whole file's worth
// first would only be written over.
struct FileBlock {
  std::unique_ptr<uint8_t[]> bytes;
  size_t size = 0;
  size_t start = 0;
  size_t end = 0;
  size_t file_size = 0;  // of a regular file, 0 when not known
  bool whole = false;    // the first read took the whole file
  bool filled = false;
};
FileBlock file_block;

size_t regular_file_size(int fd) {
  struct stat st;
  if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0) return 0;
  return static_cast<size_t>(st.st_size);
}

size_t block_size_for(size_t file_size) {
  return file_size < kFileBlockMin ? kFileBlockMin : file_size > kFileBlockCap ? kFileBlockCap : file_size;
}

ssize_t fd_source(void *context, uint8_t *destination, size_t count) {
  int fd = *static_cast<int *>(context);
  if (file_block.start == file_block.end) {
    ssize_t got;
    do got = read(fd, file_block.bytes.get(), file_block.size);
    while (got < 0 && errno == EINTR);
    if (got <= 0) return got;
    file_block.whole = !file_block.filled && file_block.file_size != 0 && static_cast<size_t>(got) == file_block.file_size;
    file_block.filled = true;
    file_block.start = 0;
    file_block.end = static_cast<size_t>(got);
  }
  size_t take = file_block.end - file_block.start;
  if (take > count) take = count;
  memcpy(destination, file_block.bytes.get() + file_block.start, take);
  file_block.start += take;
  return static_cast<ssize_t>(take);
}

ssize_t image_source(void *, uint8_t *destination, size_t count) {
  int32_t got = firmware_image_read(static_cast<uint32_t>(count), destination);
  if (got < 0) errno = ENOENT;
  return got;
}

}  // namespace

void hcd_file_reader_begin(int fd) {
  hcd_source_fd = fd;
  file_block.start = file_block.end = 0;
  file_block.file_size = regular_file_size(fd);
  file_block.whole = file_block.filled = false;
  size_t size = block_size_for(file_block.file_size);
  if (size != file_block.size) {
    file_block.bytes.reset(new uint8_t[size]);
    file_block.size = size;
  }
}

bool hcd_file_bytes(const uint8_t **data, size_t *length) {
  if (!file_block.whole) return false;
  *data = file_block.bytes.get();
  *length = file_block.end;
  return true;
}

uint64_t hcd_announcement_second_digit_ms = kAnnouncementSecondDigitMs;

void hcd_download_reset() {
  hcd_file_reader_begin(-1);
  hcd_announcement_second_digit_ms = kAnnouncementSecondDigitMs;
}

int hcd_file_reader(uint8_t *buffer) { return hcd_read_record(fd_source, &hcd_source_fd, buffer); }

int hcd_image_reader(uint8_t *buffer) {
  if (!buffer) return 0;
  return hcd_read_record(image_source, nullptr, buffer);
}

ssize_t bcm_write_packet(int, const uint8_t *bytes, size_t length) {
  if (!transport.is_open) {
    errno = ENODEV;
    return -1;
  }
  return transport.ops.write_once(transport.handle, bytes, length);
}

int bcm_wait_complete(uint16_t opcode) {
  uint8_t event[kEventBufferSize];
  return hci_wait_complete(CompleteWait::Vendor, opcode, event, nullptr);
}

namespace {

int send_minidriver() {
  uint8_t command[kCommandPacketHeader];
  size_t size = hci_build_command(command, kBcmOpDownloadMinidriver, nullptr, 0);
  ssize_t put = bcm_write_packet(transport.handle, command, size);
  if (put != static_cast<ssize_t>(size)) {
    if (put >= 0) errno = EIO;
    tlog_error("Unable to setup device for config");
    return -1;
  }
  int status = bcm_wait_complete(kBcmOpDownloadMinidriver);
  if (status != 0) tlog_error("*** Command failed!");
  return status;
}

bool is_digit(uint8_t c) { return c >= '0' && c <= '9'; }

int read_launch_announcement() {
  uint8_t digits[2];
  size_t done = 0;
  ssize_t got = 0;
  // A UART may hand the two bytes over one at a time; the first is awaited
  // within the wait limit (as long as it takes without one), the second only
  // within a bound of the first.
  uint64_t deadline_ms = wait_limit_deadline_ms();
  while (done < sizeof digits) {
    got = transport.ops.read_raw(transport.handle, digits + done, sizeof digits - done, deadline_ms);
    // A transport without a byte stream hands the announcement to nobody.
    if (got < 0 && errno == EOPNOTSUPP && done == 0) return 0;
    if (got <= 0) break;
    if (done == 0) deadline_ms = deadline_after_ms(hcd_announcement_second_digit_ms);
    done += static_cast<size_t>(got);
  }
  if (done != sizeof digits) {
    if (got < 0 && errno == ETIMEDOUT && done == 0) wait_limit_say("launch announcement");
    // A wait that ran out is a short announcement, as a line that closed is.
    if (got >= 0 || errno == ETIMEDOUT) errno = EIO;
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

// The progress line counts the file or image a reader of this file reads.
HcdProgressSource progress_source(HcdRecordReader reader) {
  if (reader == hcd_file_reader) return {hcd_source_fd, false};
  if (reader == hcd_image_reader) return {-1, true};
  return {};
}

int send_records(HcdRecordReader reader) {
  uint8_t record[kHcdRecordBufferSize];
  for (int counter = 1;; counter++) {
    int length = reader(record);
    if (counter % kSegmentLogInterval == 0) tlog_default("Loading segment %d", counter);
    if (length <= 0) return length;
    if (record[0] != kH4Command || record[2] != kBcmHcdOpcodeHigh) {
      errno = EBADMSG;
      return -1;
    }
    if (transport.ops.write_raw(transport.handle, record, static_cast<size_t>(length)) == -1) {
      tlog_error("FAILED");
      return -1;
    }
    if (bcm_wait_complete(static_cast<uint16_t>(record[1] | (record[2] << 8))) != 0) {
      tlog_error("Command result code was hosed!");
      return -1;
    }
    hcd_progress_record(progress_source(reader), length);
  }
}

}  // namespace

int hcd_download_for_chip(int, HcdRecordReader reader, const char *chip) {
  if (!chip) chip = "";
  if (send_minidriver() != 0) return -1;
  sleep_us(kMinidriverSettleUs);
  if (sends_launch_announcement(chip) && read_launch_announcement() != 0) return -1;
  int status = send_records(reader);
  hcd_progress_end();
  return status;
}

int hcd_download(int handle, HcdRecordReader reader) {
  return hcd_download_for_chip(handle, reader, platform_identify_chip());
}

namespace {

// Downloads the file at path, recorded under name; who opens it: base/caller_files.h.
int load_hcd_path(int handle, const char *path, const char *name, OpenFor who) {
  int fd = caller_open(path, O_RDONLY | O_CLOEXEC, who);
  if (fd < 0) {
    tlog_error("Unable to load HCD file %s: %s", log_printable(path).c_str(), strerror(errno));
    return -1;
  }
  set_firmware_name(name);
  hcd_file_reader_begin(fd);
  int status = hcd_download(handle, hcd_file_reader);
  close(fd);
  hcd_source_fd = -1;
  return status;
}

// A row without a built-in image, or with a stand-in nobody asked for, has
// nothing to send: the user is told what to install.
int refuse_download(const FirmwareEntry *row) {
  std::string hint = firmware_install_hint(row);
  tlog_error("%s", hint.c_str());
  fprintf(stderr, "%s\n", hint.c_str());
  errno = ENOENT;
  return -1;
}

}  // namespace

int bcm_load_hcd_file(int handle, const char *argument, OpenFor who) {
  const char *path = select_hcd_path(argument);
  if (!path) {
    tlog_error("Unable to load HCD file %s: no entry for the controller's LMP subversion",
               argument ? log_printable(argument).c_str() : "(none)");
    errno = ENOENT;
    return -1;
  }
  return load_hcd_path(handle, path, argument, who);
}

int bcm_download_default(int handle) {
  if (const char *path = find_override_firmware()) {
    tlog_error("Using non-default firmware %s", log_printable(path).c_str());
    return bcm_load_hcd_file(handle, path, OpenFor::Service);
  }
  // The distribution's file first, then the built-in image.
  const FirmwareEntry *row = platform_firmware_row();
  std::string path;
  if (row && firmware_folder_find(row, &path)) {
    tlog_info("Using firmware %s from the firmware folder", log_printable(path).c_str());
    return load_hcd_path(handle, path.c_str(), path.c_str(), OpenFor::Service);
  }
  if (row && (!row->image_data || (catalogue_image_is_standin(row) && !standin_firmware_allowed())))
    return refuse_download(row);
  if (const char *name = default_firmware_name()) set_firmware_name(name);
  return hcd_download(handle, hcd_image_reader);
}
