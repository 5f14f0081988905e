// SPDX-License-Identifier: Apache-2.0
// H4 framing: one packet-type byte in front of every HCI packet on a UART,
// and the one splitter that takes a byte stream apart into those packets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

inline constexpr uint8_t kH4Command = 0x01;
inline constexpr uint8_t kH4Acl = 0x02;
inline constexpr uint8_t kH4Sco = 0x03;
inline constexpr uint8_t kH4Event = 0x04;

// Who sends a stream: a controller sends events and data, a host commands
// and data. A type byte the sender never sends starts no packet.
enum class H4Sender : uint8_t { Controller = 1, Host = 2 };

// How a packet of one type is framed after its type byte: the header, where
// in it the payload length sits, and who sends it (H4Sender bits).
struct H4Framing {
  uint8_t type;
  uint8_t header_length;
  uint8_t length_offset;
  uint8_t length_size;  // 1 or 2 bytes, little-endian
  uint8_t senders;
};

inline constexpr uint8_t kH4FromController = static_cast<uint8_t>(H4Sender::Controller);
inline constexpr uint8_t kH4FromHost = static_cast<uint8_t>(H4Sender::Host);

inline constexpr H4Framing kH4Framings[] = {
    {kH4Command, 3, 2, 1, kH4FromHost},
    {kH4Acl, 4, 2, 2, kH4FromController | kH4FromHost},
    {kH4Sco, 3, 2, 1, kH4FromController | kH4FromHost},
    {kH4Event, 2, 1, 1, kH4FromController},
};

// The framing of a type byte from sender, or null for a byte that starts no
// packet of theirs.
const H4Framing *h4_framing(H4Sender sender, uint8_t type);

// What the bytes taken so far came to.
enum class H4Found : uint8_t {
  More,    // inside a header or a payload: more bytes are needed
  Noise,   // one byte that starts no packet; dropped, h4_split_bytes holds it
  Type,    // a type byte: a packet has begun (h4_split_framing)
  Header,  // the header is in and announces a payload (h4_split_payload_length)
  Packet,  // a whole packet, type byte first (h4_split_bytes); an empty payload
           // ends the packet with its header, so no Header is reported for it
};

// Where the packet in progress stands: what the next bytes are.
enum class H4Stage : uint8_t { Type, Header, Payload };

// An incremental H4 receiver: bytes in, whole packets out. It never takes a
// byte past the packet it is in (h4_split_wanted), so a reader that asks for
// what it wants leaves the next packet's bytes to whoever reads next. Each
// length is decoded once, from the complete header, and the packet's room
// is sized to it before a byte of the payload is taken.
struct H4Splitter {
  explicit H4Splitter(H4Sender from) : sender(from) {}

  H4Sender sender;
  const H4Framing *framing = nullptr;  // the packet in progress; null between packets
  size_t total = 0;                    // its whole length once the header is in, else 0
  size_t have = 0;                     // its bytes so far, type byte included
  bool whole = false;                  // the last byte taken ended a packet (or was noise)
  std::vector<uint8_t> bytes;          // the packet, type byte first
};

// Forgets a packet begun and not finished, so it is not glued to the next one.
void h4_split_reset(H4Splitter &s);

H4Stage h4_split_stage(const H4Splitter &s);
// The bytes the next step needs: 1 for a type byte, else what the header or
// the payload still misses. Never 0.
size_t h4_split_wanted(const H4Splitter &s);
// Where those bytes go: room for h4_split_wanted bytes.
uint8_t *h4_split_room(H4Splitter &s);
// count bytes (at most h4_split_wanted) were put into the room.
H4Found h4_split_took(H4Splitter &s, size_t count);

// Takes bytes from the input (copying them into the room) until something is
// found, or until the input is used up (More). *used: bytes taken.
H4Found h4_split_feed(H4Splitter &s, const uint8_t *input, size_t length, size_t *used);

// The packet in progress or just split (null between packets and after
// Noise) and, from Header on, its payload length.
const H4Framing *h4_split_framing(const H4Splitter &s);
size_t h4_split_payload_length(const H4Splitter &s);
// The packet's bytes so far, type byte first: the whole packet after Packet,
// the byte after Noise.
const uint8_t *h4_split_bytes(const H4Splitter &s);
size_t h4_split_length(const H4Splitter &s);
// Bytes of a packet begun and not finished (0 between packets).
size_t h4_split_partial(const H4Splitter &s);
