// SPDX-License-Identifier: Apache-2.0
#include "base/sha1.h"

#include <cstring>

namespace {

// Hashes a byte string with SHA-1. Full 64-byte blocks are read straight from the input, the rest
// goes through a padded copy, and each block is folded in order into five state words that become
// the 20-byte digest.
constexpr size_t kBlockBytes = 64;

// bits must be 1 to 31; 0 would shift right by 32, which is undefined.
uint32_t rotate_left(uint32_t value, int bits) { return (value << bits) | (value >> (32 - bits)); }

void compress(uint32_t state[5], const uint8_t block[kBlockBytes]) {
  uint32_t w[80];
  for (int i = 0; i < 16; i++)
    w[i] = static_cast<uint32_t>(block[4 * i]) << 24 | static_cast<uint32_t>(block[4 * i + 1]) << 16 |
           static_cast<uint32_t>(block[4 * i + 2]) << 8 | block[4 * i + 3];
  for (int i = 16; i < 80; i++) w[i] = rotate_left(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
  uint32_t a = state[0], b = state[1], c = state[2], d = state[3], e = state[4];
  for (int i = 0; i < 80; i++) {
    uint32_t f, k;
    if (i < 20) {
      f = (b & c) | (~b & d);
      k = 0x5A827999;
    } else if (i < 40) {
      f = b ^ c ^ d;
      k = 0x6ED9EBA1;
    } else if (i < 60) {
      f = (b & c) | (b & d) | (c & d);
      k = 0x8F1BBCDC;
    } else {
      f = b ^ c ^ d;
      k = 0xCA62C1D6;
    }
    uint32_t next = rotate_left(a, 5) + f + e + k + w[i];
    e = d;
    d = c;
    c = rotate_left(b, 30);
    b = a;
    a = next;
  }
  // Adding to the old state, not replacing it, carries the earlier blocks into the result.
  state[0] += a;
  state[1] += b;
  state[2] += c;
  state[3] += d;
  state[4] += e;
}

}  // namespace

std::array<uint8_t, kSha1Bytes> sha1(std::string_view bytes) {
  uint32_t state[5] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};
  // Rounds down to full blocks: 130 bytes give 128, leaving 2 for the tail.
  size_t whole = bytes.size() / kBlockBytes * kBlockBytes;
  for (size_t at = 0; at < whole; at += kBlockBytes)
    compress(state, reinterpret_cast<const uint8_t *>(bytes.data()) + at);

  // The tail, a 0x80 byte, zeros and the length in bits (big-endian) fill one or two blocks.
  uint8_t tail[2 * kBlockBytes] = {};
  size_t rest = bytes.size() - whole;
  memcpy(tail, bytes.data() + whole, rest);
  tail[rest] = 0x80;
  // The 0x80 byte and the length need 9 bytes: a rest of 55 still fits one block, 56 takes two.
  size_t tail_length = rest + 1 + 8 <= kBlockBytes ? kBlockBytes : 2 * kBlockBytes;
  uint64_t bits = static_cast<uint64_t>(bytes.size()) * 8;
  // The lowest byte goes last: for a 3-byte input, 24 lands in the block's final byte.
  for (int i = 0; i < 8; i++) tail[tail_length - 1 - i] = static_cast<uint8_t>(bits >> (8 * i));
  for (size_t at = 0; at < tail_length; at += kBlockBytes) compress(state, tail + at);

  std::array<uint8_t, kSha1Bytes> digest{};
  for (int i = 0; i < 5; i++)
    for (int j = 0; j < 4; j++) digest[4 * i + j] = static_cast<uint8_t>(state[i] >> (24 - 8 * j));
  return digest;
}
