// SPDX-License-Identifier: Apache-2.0
// Reads arbitrary bytes as a Ulx record file: every record the reader hands
// out is a whole record of the input, in order, and fits the buffer.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ulx/ulx_records.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) return 0;
  ulx_firmware_file = fmemopen(const_cast<uint8_t *>(data), size, "rb");
  if (!ulx_firmware_file) return 0;
  uint8_t buffer[kUlxRecordSize + 16];
  memset(buffer, 0xA5, sizeof buffer);
  size_t consumed = 0;
  for (;;) {
    int length = ulx_read_file_record(buffer);
    if (length <= 0) break;
    if (static_cast<size_t>(length) > kUlxRecordSize) abort();
    if (static_cast<size_t>(buffer[3]) + 4 != static_cast<size_t>(length)) abort();
    if (consumed + static_cast<size_t>(length) > size) abort();
    if (memcmp(buffer, data + consumed, static_cast<size_t>(length)) != 0) abort();
    consumed += static_cast<size_t>(length);
  }
  // Nothing was written past the record buffer.
  for (size_t i = kUlxRecordSize; i < sizeof buffer; i++)
    if (buffer[i] != 0xA5) abort();
  ulx_records_reset();
  return 0;
}
