// SPDX-License-Identifier: Apache-2.0
// Reads arbitrary bytes as an HCD file, record by record: every record fits the
// buffer and the reader never goes past the input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <sys/types.h>

#include "bcm/hcd.h"

namespace {

struct Input {
  const uint8_t *data;
  size_t size;
  size_t position;
};

ssize_t from_input(void *context, uint8_t *destination, size_t count) {
  Input *in = static_cast<Input *>(context);
  size_t left = in->size - in->position;
  size_t n = count < left ? count : left;
  memcpy(destination, in->data + in->position, n);
  in->position += n;
  return static_cast<ssize_t>(n);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  Input in = {data, size, 0};
  uint8_t buffer[kHcdRecordBufferSize];
  for (;;) {
    int length = hcd_read_record(from_input, &in, buffer);
    if (length <= 0) break;
    if (static_cast<size_t>(length) > kHcdMaxRecordLength) abort();
    if (buffer[0] != 0x01 || static_cast<size_t>(buffer[3]) + 4 != static_cast<size_t>(length)) abort();
  }
  return 0;
}
