// SPDX-License-Identifier: Apache-2.0
#include "platform/driver_pipes.h"

#include <cstring>

#include "base/numbers.h"

// Converts pipe descriptors and results to fixed little-endian bytes and back, field by field; no
// buffer size is checked, so callers must provide the full size.
void pipe_descriptor_put(uint8_t *out, const PipeDescriptor &descriptor) {
  // Clears bytes 2, 3 and 12 to 15, which no field below fills.
  memset(out, 0, kPipeDescriptorSize);
  out[0] = descriptor.pipe;
  out[1] = descriptor.packets;
  put_le32(out + 4, descriptor.slot_size);
  put_le32(out + 8, descriptor.address);
}

PipeDescriptor pipe_descriptor_get(const uint8_t *in) {
  return PipeDescriptor{in[0], in[1], get_le32(in + 4), get_le32(in + 8)};
}

void pipe_result_put(uint8_t *out, const PipeResult &result) {
  memset(out, 0, kPipeResultSize);
  put_le32(out, result.status);
  out[4] = result.transferred;
}

PipeResult pipe_result_get(const uint8_t *in) { return PipeResult{get_le32(in), in[4]}; }

void pipe_packet_header_put(uint8_t *out, uint16_t length, uint8_t sequence) {
  // Low byte first: a length of 260 is stored as 04 01.
  put_le16(out, length);
  out[2] = sequence;
  out[3] = 0;
}
