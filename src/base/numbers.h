// SPDX-License-Identifier: Apache-2.0
// Numbers typed in commands: automatic base (decimal, 0x hex, leading 0 octal).
#pragma once

#include <cstdint>
#include <vector>

// strtoul with base 0: stops at the first character that does not fit; a
// word that does not start with a number gives 0.
unsigned long parse_auto_ulong(const char *word);
long parse_auto_long(const char *word);

// Little-endian byte fields.
inline uint16_t get_le16(const uint8_t *p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
inline uint32_t get_le32(const uint8_t *p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
inline uint64_t get_le64(const uint8_t *p) {
  return static_cast<uint64_t>(get_le32(p)) | (static_cast<uint64_t>(get_le32(p + 4)) << 32);
}
inline void put_le16(uint8_t *p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
inline void put_le32(uint8_t *p, uint32_t v) {
  for (int i = 0; i < 4; i++) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline void put_le64(uint8_t *p, uint64_t v) {
  put_le32(p, static_cast<uint32_t>(v));
  put_le32(p + 4, static_cast<uint32_t>(v >> 32));
}
// The same fields appended to a byte vector.
inline void append_le32(std::vector<uint8_t> *out, uint32_t v) {
  uint8_t bytes[4];
  put_le32(bytes, v);
  out->insert(out->end(), bytes, bytes + 4);
}
inline void append_le64(std::vector<uint8_t> *out, uint64_t v) {
  uint8_t bytes[8];
  put_le64(bytes, v);
  out->insert(out->end(), bytes, bytes + 8);
}

// The value of one hex digit, either case; -1 for any other character.
int hex_digit_value(char c);

// Big-endian byte fields (btsnoop traces).
inline void put_be32(uint8_t *p, uint32_t v) {
  for (int i = 0; i < 4; i++) p[i] = static_cast<uint8_t>(v >> (8 * (3 - i)));
}
inline void put_be64(uint8_t *p, uint64_t v) {
  for (int i = 0; i < 8; i++) p[i] = static_cast<uint8_t>(v >> (8 * (7 - i)));
}
