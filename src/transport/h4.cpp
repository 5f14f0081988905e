// SPDX-License-Identifier: Apache-2.0
#include "transport/h4.h"

#include <algorithm>
#include <cstring>

#include "base/numbers.h"

namespace {

// Cuts a byte stream into H4 packets step by step: the type byte picks the framing, the header
// gives the payload length, and the payload completes the packet. A caller asks how much is
// wanted, fills the room and reports the count, which moves the splitter on; the feed function
// runs that cycle over a buffer. The stage is derived from framing, total and whole, not stored,
// so these fields have to change together.
size_t header_end(const H4Framing &f) { return 1u + f.header_length; }

// The payload length a complete header announces.
size_t announced_payload(const H4Framing &f, const uint8_t *packet) {
  // The offset counts from after the type byte: for ACL bytes 02 40 00 05 00 it is 2, so the
  // length is read from 05 00 and is 5.
  const uint8_t *at = packet + 1 + f.length_offset;
  return f.length_size == 2 ? get_le16(at) : at[0];
}

void make_room(H4Splitter &s, size_t length) {
  if (s.bytes.size() < length) s.bytes.resize(length);
}

H4Found took_type(H4Splitter &s) {
  s.framing = h4_framing(s.sender, s.bytes[0]);
  if (!s.framing) {
    s.whole = true;
    return H4Found::Noise;
  }
  make_room(s, header_end(*s.framing));
  return H4Found::Type;
}

H4Found took_header(H4Splitter &s) {
  const H4Framing &f = *s.framing;
  if (s.have < header_end(f)) return H4Found::More;
  size_t payload = announced_payload(f, s.bytes.data());
  s.total = header_end(f) + payload;
  // Without this exit an empty payload would leave 0 bytes wanted, and h4_split_feed would loop
  // without taking input.
  if (payload == 0) {
    s.whole = true;
    return H4Found::Packet;
  }
  make_room(s, s.total);
  return H4Found::Header;
}

H4Found took_payload(H4Splitter &s) {
  if (s.have < s.total) return H4Found::More;
  s.whole = true;
  return H4Found::Packet;
}

}  // namespace

const H4Framing *h4_framing(H4Sender sender, uint8_t type) {
  for (const H4Framing &f : kH4Framings)
    if (f.type == type && (f.senders & static_cast<uint8_t>(sender))) return &f;
  return nullptr;
}

void h4_split_reset(H4Splitter &s) {
  s.framing = nullptr;
  s.total = 0;
  s.have = 0;
  s.whole = false;
}

H4Stage h4_split_stage(const H4Splitter &s) {
  if (s.whole || !s.framing) return H4Stage::Type;
  return s.total == 0 ? H4Stage::Header : H4Stage::Payload;
}

size_t h4_split_wanted(const H4Splitter &s) {
  switch (h4_split_stage(s)) {
    case H4Stage::Type:
      return 1;
    case H4Stage::Header:
      return header_end(*s.framing) - s.have;
    case H4Stage::Payload:
      return s.total - s.have;
  }
  return 1;
}

uint8_t *h4_split_room(H4Splitter &s) {
  // A finished packet stays readable until here, where room for the next one is asked for.
  if (s.whole) h4_split_reset(s);
  make_room(s, s.have + h4_split_wanted(s));
  return s.bytes.data() + s.have;
}

H4Found h4_split_took(H4Splitter &s, size_t count) {
  if (count == 0) return H4Found::More;
  H4Stage stage = h4_split_stage(s);
  s.have += count;
  switch (stage) {
    case H4Stage::Type:
      return took_type(s);
    case H4Stage::Header:
      return took_header(s);
    case H4Stage::Payload:
      return took_payload(s);
  }
  return H4Found::More;
}

// Stops at each finding, so callers loop: 04 0E 01 00 from a controller takes three calls, giving
// Type (1 byte), Header (2) and Packet (1).
H4Found h4_split_feed(H4Splitter &s, const uint8_t *input, size_t length, size_t *used) {
  H4Found found = H4Found::More;
  *used = 0;
  while (*used < length) {
    size_t take = std::min(h4_split_wanted(s), length - *used);
    memcpy(h4_split_room(s), input + *used, take);
    *used += take;
    found = h4_split_took(s, take);
    if (found != H4Found::More) break;
  }
  return found;
}

const H4Framing *h4_split_framing(const H4Splitter &s) { return s.framing; }

size_t h4_split_payload_length(const H4Splitter &s) {
  return s.total ? s.total - header_end(*s.framing) : 0;
}

const uint8_t *h4_split_bytes(const H4Splitter &s) { return s.bytes.data(); }
size_t h4_split_length(const H4Splitter &s) { return s.have; }
size_t h4_split_partial(const H4Splitter &s) { return s.whole ? 0 : s.have; }
