// SPDX-License-Identifier: Apache-2.0
// H4 framing: one packet-type byte in front of every HCI packet on a UART.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/numbers.h"

inline constexpr uint8_t kH4Command = 0x01;
inline constexpr uint8_t kH4Acl = 0x02;
inline constexpr uint8_t kH4Sco = 0x03;
inline constexpr uint8_t kH4Event = 0x04;

// How a packet of one type is framed after its type byte: the header, and
// where in it the payload length sits.
struct H4Framing {
  uint8_t type;
  uint8_t header_length;
  uint8_t length_offset;
  uint8_t length_size;  // 1 or 2 bytes, little-endian
};

inline constexpr H4Framing kH4Framings[] = {
    {kH4Command, 3, 2, 1},
    {kH4Acl, 4, 2, 2},
    {kH4Sco, 3, 2, 1},
    {kH4Event, 2, 1, 1},
};

// The framing of a type byte, or null for a byte that starts no packet.
inline const H4Framing *h4_framing(uint8_t type) {
  for (const H4Framing &f : kH4Framings)
    if (f.type == type) return &f;
  return nullptr;
}

// The payload length a complete header announces.
inline size_t h4_payload_length(const H4Framing &f, const uint8_t *header) {
  const uint8_t *at = header + f.length_offset;
  return f.length_size == 2 ? get_le16(at) : at[0];
}
