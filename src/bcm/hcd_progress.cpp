// SPDX-License-Identifier: Apache-2.0
#include "bcm/hcd_progress.h"

#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "base/progress.h"
#include "hci/bcm_vendor.h"
#include "identify/catalogue.h"
#include "transport/h4.h"

namespace {

// Enough for a head in either form: type byte, opcode and length, or opcode, length and one
// parameter.
constexpr size_t kPeekLength = 4;

struct Memory {
  const uint8_t *data;
  size_t length;
};

bool memory_peek(const void *context, size_t offset, uint8_t *out) {
  const Memory &m = *static_cast<const Memory *>(context);
  // Testing offset first keeps the subtraction from wrapping when a record's length leads past the
  // end.
  if (offset > m.length || m.length - offset < kPeekLength) return false;
  memcpy(out, m.data + offset, kPeekLength);
  return true;
}

bool file_peek(const void *context, size_t offset, uint8_t *out) {
  int fd = *static_cast<const int *>(context);
  // pread leaves the descriptor's position alone, so counting does not disturb the download
  // reading the same file.
  return pread(fd, out, kPeekLength, static_cast<off_t>(offset)) == static_cast<ssize_t>(kPeekLength);
}

// The row of this platform's built-in image, found by its file name.
const FirmwareEntry *image_row() {
  const char *name = default_firmware_name();
  if (!name) return nullptr;
  for (int i = 0; const FirmwareEntry *row = catalogue_row(i); i++)
    if (strcmp(row->file_name, name) == 0) return row;
  return nullptr;
}

void begin_for(HcdProgressSource source) {
  size_t records = 0, bytes = 0;
  struct stat info;
  const uint8_t *whole = nullptr;
  size_t whole_length = 0;
  // The block can be used only if it belongs to this descriptor and its first read took in the
  // whole file.
  if (source.fd >= 0 && source.fd == hcd_source_fd && hcd_file_bytes(&whole, &whole_length)) {
    // The reader has the file in memory already: no second pass over it.
    Memory file = {whole, whole_length};
    records = hcd_count_records(memory_peek, &file, &bytes);
  } else if (source.fd >= 0 && fstat(source.fd, &info) == 0 && S_ISREG(info.st_mode)) {
    records = hcd_count_records(file_peek, &source.fd, &bytes);
  } else if (const FirmwareEntry *row = source.image ? image_row() : nullptr) {
    Memory image = {row->image_data, row->image_length};
    records = hcd_count_records(memory_peek, &image, &bytes);
  }
  // With no usable source both totals are still 0.
  progress_begin("Downloading", records, bytes);
}

}  // namespace

size_t hcd_count_records(HcdPeek at, const void *context, size_t *wire_bytes) {
  size_t offset = 0, count = 0, wire = 0;
  uint8_t head[kPeekLength];
  while (at(context, offset, head)) {
    size_t type = head[0] == kH4Command ? 1 : 0;
    if (head[type + 1] != kBcmHcdOpcodeHigh) break;
    // offset follows the stream and wire adds the type byte where it is absent: with 5 parameters
    // and no type byte they grow by 8 and 9. A last record cut inside its parameters is still
    // counted.
    offset += type + 3 + head[type + 2];
    wire += 4 + head[type + 2];
    count++;
  }
  if (wire_bytes) *wire_bytes = wire;
  return count;
}

void hcd_progress_record(HcdProgressSource source, int length) {
  // Starting at the first acknowledged record means the file reader has already filled its block,
  // so begin_for can count from memory.
  if (!progress_running()) begin_for(source);
  progress_record(static_cast<size_t>(length));
}

void hcd_progress_end() { progress_end(); }
