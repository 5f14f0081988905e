// SPDX-License-Identifier: Apache-2.0
#include "ulx/ulx_records.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/log.h"
#include "base/numbers.h"
#include "base/progress.h"
#include "base/terminal_writer.h"
#include "hci/ulx.h"
#include "identify/catalogue.h"
#include "identify/firmware_name.h"
#include "identify/identify.h"
#include "transport/h4.h"
#include "transport/transport.h"

FILE *ulx_firmware_file = nullptr;

namespace {

constexpr size_t kRecordHeader = 4;
// The controller needs this long after a record it does not answer.
constexpr unsigned kNoAnswerPauseUs = 3000;

// Reads length bytes of the open file: 1 all read, 0 cut by the end, -1 error.
int read_part(uint8_t *into, size_t length, const char *error_text) {
  if (fread(into, 1, length, ulx_firmware_file) == length) return 1;
  if (ferror(ulx_firmware_file)) {
    term_perror(error_text);
    return -1;
  }
  return 0;
}

int image_failed(int32_t count) {
  if (count >= 0) errno = EBADMSG;
  tlog_error("Packet read FAILED");
  return -1;
}

int send_record(const uint8_t *record, int length) {
  if (transport.ops.write_raw(transport.handle, record, static_cast<size_t>(length)) == -1) {
    tlog_error("FAILED to send Raw Bytes to Device IO");
    return -1;
  }
  uint16_t opcode = get_le16(record + 1);
  if (opcode == kUlxOpNoAnswer) {
    ulx_sleep(kNoAnswerPauseUs);
    return 0;
  }
  int waited = ulx_wait_complete(opcode);
  if (waited < 0) tlog_error("Command result code was hosed!");
  return waited < 0 ? waited : 0;
}

}  // namespace

namespace {

// Sends every record; totals of 0 are unknown to the progress line.
int send_counted_records(RecordReader reader, size_t total_records, size_t total_bytes) {
  // A download starts by identifying the controller; an unknown one gets nothing.
  if (!platform_identify_chip()) {
    errno = EBADMSG;
    return -1;
  }
  progress_begin("Downloading", total_records, total_bytes);
  uint8_t record[kUlxRecordSize];
  int result = 0;
  for (;;) {
    int length = reader(record);
    if (length <= 0) {
      result = length;
      break;
    }
    if (record[0] != kH4Command) {
      errno = EBADMSG;
      tlog_error("No HCI command at first byte-0x01, first byte=0x%x", record[0]);
      result = -1;
      break;
    }
    result = send_record(record, length);
    if (result != 0) break;
    progress_record(static_cast<size_t>(length));
  }
  int saved = errno;
  progress_end();
  errno = saved;
  return result;
}

// The whole records of an open record file and their bytes, for the progress
// line; read with pread, so the reader's position does not move.
void count_file_records(FILE *file, size_t *records, size_t *bytes) {
  *records = *bytes = 0;
  struct stat st;
  int fd = fileno(file);
  if (fstat(fd, &st) != 0) return;
  off_t at = 0;
  uint8_t header[kRecordHeader];
  while (pread(fd, header, sizeof header, at) == static_cast<ssize_t>(sizeof header)) {
    off_t next = at + static_cast<off_t>(sizeof header) + header[3];
    if (next > st.st_size) break;
    ++*records;
    *bytes += static_cast<size_t>(next - at);
    at = next;
  }
}

}  // namespace

int ulx_send_records(RecordReader reader) { return send_counted_records(reader, 0, 0); }

int ulx_read_file_record(uint8_t *buffer) {
  int got = read_part(buffer, kRecordHeader, "Error reading command header file");
  if (got <= 0) return got;
  size_t length = buffer[3];
  got = read_part(buffer + kRecordHeader, length, "Error reading command payload from file");
  if (got <= 0) return got;
  return static_cast<int>(length + kRecordHeader);
}

int ulx_read_image_record(uint8_t *buffer) {
  int32_t count = firmware_image_read(kRecordHeader, buffer);
  if (count == 0) return 0;
  if (count != static_cast<int32_t>(kRecordHeader)) {
    if (count >= 0) errno = EBADMSG;
    tlog_error("Can't read HCI command header 4 bytes, from HCD file!!! result=%zd",
               static_cast<ssize_t>(count));
    return -1;
  }
  size_t held = kRecordHeader;
  if (buffer[0] != kH4Command) {
    // No type byte: the four bytes are the header and the first parameter.
    memmove(buffer + 1, buffer, kRecordHeader);
    buffer[0] = kH4Command;
    held++;
  }
  size_t total = buffer[3] + kRecordHeader;
  // A record without the type byte and no parameters cannot hold the byte read past it.
  if (total < held) return image_failed(0);
  if (total > held) {
    uint32_t rest = static_cast<uint32_t>(total - held);
    count = firmware_image_read(rest, buffer + held);
    if (count != static_cast<int32_t>(rest)) return image_failed(count);
  }
  return static_cast<int>(total);
}

namespace {

// stat with its two log lines; *error gets stat's errno.
int stat_logged(const char *path, int *error, OpenFor who) {
  struct stat info;
  int result = caller_stat(path, &info, who);
  *error = errno;
  tlog_info("stat_result=%d file path=%s", result, log_printable(path).c_str());
  if (result == 0) {
    // ctime's text ends in a line end, which would split the log line.
    char changed[32] = "";
    if (ctime_r(&info.st_ctime, changed)) changed[strcspn(changed, "\n")] = '\0';
    tlog_info("File last changed:%s File size=%lld Bytes", changed, static_cast<long long>(info.st_size));
  }
  return result;
}

}  // namespace

int ulx_log_file_info(const char *path) {
  int error = 0;
  return stat_logged(path, &error, OpenFor::Service);
}

int ulx_load_file(const char *path, OpenFor who) {
  int error = 0;
  if (stat_logged(path, &error, who) != 0) {
    errno = error;
    perror("stat ");
  }
  int fd = caller_open(path, O_RDONLY | O_CLOEXEC, who);
  ulx_firmware_file = fd >= 0 ? fdopen(fd, "rb") : nullptr;
  if (fd >= 0 && !ulx_firmware_file) close(fd);
  if (!ulx_firmware_file) {
    tlog_error("Unable to load HCD, file path=%s", log_printable(path).c_str());
    return -1;
  }
  set_firmware_name(path);
  size_t records = 0, bytes = 0;
  count_file_records(ulx_firmware_file, &records, &bytes);
  int result = send_counted_records(ulx_read_file_record, records, bytes);
  ulx_records_reset();
  return result;
}

void ulx_records_reset() {
  if (ulx_firmware_file) fclose(ulx_firmware_file);
  ulx_firmware_file = nullptr;
}
