// SPDX-License-Identifier: Apache-2.0
#include "hcid.h"

#include "base/numbers.h"
#include "platform/driver_pipes.h"

namespace {

// Turns a client's byte stream into Request values and builds the reply frames, with every 32-bit
// number little-endian behind a length prefix that does not count itself. FrameReader::next waits
// for a whole frame, removes it from the pending bytes and hands the body to decode, which reads
// it through a Cursor that checks each read against the body's end. Bytes past the first frame
// stay queued for the next call, so callers repeat it until it returns 0 or -1.
void put32(Bytes *out, uint32_t v) {
  for (int i = 0; i < 4; i++) out->push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// Bounded reader over one frame body.
struct Cursor {
  const Bytes &body;
  size_t at = 0;
  bool u32(uint32_t *v) {
    // at never passes the body's size, so this subtraction cannot wrap, whereas at + n could for a
    // huge n.
    if (body.size() - at < 4) return false;
    *v = get_le32(body.data() + at);
    at += 4;
    return true;
  }
  bool take(size_t n, Bytes *out) {
    if (body.size() - at < n) return false;
    out->assign(body.begin() + static_cast<long>(at), body.begin() + static_cast<long>(at + n));
    at += n;
    return true;
  }
  bool skip(size_t n) {
    if (body.size() - at < n) return false;
    at += n;
    return true;
  }
};

bool decode(const Bytes &body, Request *out) {
  Cursor c{body};
  if (!c.u32(&out->kind)) return false;
  if (out->kind == kFrameOpen) return c.u32(&out->open_type) && c.at == body.size();
  if (out->kind != kFrameCall) return false;
  uint32_t scalars, structure, scalar_capacity, segments;
  if (!c.u32(&out->selector) || !c.u32(&scalars) || !c.u32(&structure) || !c.u32(&scalar_capacity) ||
      !c.u32(&out->structure_output_capacity) || !c.u32(&segments))
    return false;
  // The division comes first because the 32-bit product can wrap: 0x20000001 scalars times 8 would
  // come out as 8.
  if (scalars > body.size() / 8 || !c.skip(8u * scalars)) return false;  // no method here takes scalars
  if (!c.take(structure, &out->structure)) return false;
  // Each segment takes at least five bytes, so a larger count cannot be genuine.
  if (segments > body.size()) return false;
  // The room a call asks back is what its descriptors' slots can fill; more
  // would have a small frame reserve any amount of memory.
  uint64_t room_left = uint64_t{out->structure.size() / kPipeDescriptorSize} * kPipeEventsSlot;
  for (uint32_t i = 0; i < segments; i++) {
    Bytes direction;
    CallSegment s{};
    if (!c.take(1, &direction) || direction[0] > 1 || !c.u32(&s.length)) return false;
    s.to_driver = direction[0] == 0;
    if (s.to_driver) {
      if (!c.take(s.length, &s.bytes)) return false;
    } else {
      // A from-driver segment carries only a length, so the total is charged against the room and
      // no bytes are read.
      if (s.length > room_left) return false;
      room_left -= s.length;
    }
    out->segments.push_back(std::move(s));
  }
  // Leftover bytes mean the counts and the body disagree, so the frame is refused.
  return c.at == body.size();
}

}  // namespace

int FrameReader::next(Request *out) {
  if (pending_.size() < 4) return 0;
  uint32_t length = get_le32(pending_.data());
  if (length > kMaxFrameBytes) return -1;
  if (pending_.size() - 4 < length) return 0;
  Bytes body(pending_.begin() + 4, pending_.begin() + 4 + length);
  pending_.erase(pending_.begin(), pending_.begin() + 4 + length);
  *out = Request{};
  return decode(body, out) ? 1 : -1;
}

Bytes encode_open_reply(uint32_t code) {
  Bytes out;
  put32(&out, 4);
  put32(&out, code);
  return out;
}

Bytes encode_call_reply(const Reply &reply) {
  Bytes body;
  put32(&body, reply.code);
  put32(&body, 0);  // no scalars
  put32(&body, static_cast<uint32_t>(reply.structure.size()));
  // The count must be 0 when segments are withheld, since it tells the reader how many follow the
  // structure.
  put32(&body, reply.with_segments ? static_cast<uint32_t>(reply.segments.size()) : 0);
  body.insert(body.end(), reply.structure.begin(), reply.structure.end());
  if (reply.with_segments) {
    for (const Bytes &s : reply.segments) {
      put32(&body, static_cast<uint32_t>(s.size()));
      body.insert(body.end(), s.begin(), s.end());
    }
  }
  Bytes out;
  // With no structure or segments the body is 16 bytes and the whole frame 20.
  put32(&out, static_cast<uint32_t>(body.size()));
  out.insert(out.end(), body.begin(), body.end());
  return out;
}
