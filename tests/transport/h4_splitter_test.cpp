// SPDX-License-Identifier: Apache-2.0
// The H4 splitter: whole packets and noise bytes out of a stream, however it is cut.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "transport/h4.h"

namespace {

using Bytes = std::vector<uint8_t>;

// One thing the splitter gave: a whole packet, or one noise byte.
struct Piece {
  bool noise;
  Bytes bytes;
  bool operator==(const Piece &) const = default;
};

void PrintTo(const Piece &p, std::ostream *out) {
  *out << (p.noise ? "noise" : "packet") << testing::PrintToString(p.bytes);
}

Bytes join(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes &p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Bytes packet(uint8_t type, Bytes header, size_t payload, uint8_t fill = 0x5A) {
  Bytes out = {type};
  out.insert(out.end(), header.begin(), header.end());
  out.insert(out.end(), payload, fill);
  return out;
}
Bytes event(uint8_t code, uint8_t n) { return packet(kH4Event, {code, n}, n); }
Bytes command(uint16_t opcode, uint8_t n) {
  return packet(kH4Command, {static_cast<uint8_t>(opcode), static_cast<uint8_t>(opcode >> 8), n}, n);
}
Bytes acl(uint16_t n) { return packet(kH4Acl, {0x01, 0x20, static_cast<uint8_t>(n), static_cast<uint8_t>(n >> 8)}, n); }
Bytes sco(uint8_t n) { return packet(kH4Sco, {0x02, 0x00, n}, n); }

Piece whole(const Bytes &b) { return {false, b}; }
Piece noise(uint8_t byte) { return {true, {byte}}; }

// Feeds the bytes from..end to s; what it gave is added to out.
void feed(H4Splitter &s, const uint8_t *from, const uint8_t *end, std::vector<Piece> *out) {
  while (from < end) {
    size_t used = 0;
    H4Found found = h4_split_feed(s, from, static_cast<size_t>(end - from), &used);
    ASSERT_GT(used, 0u);
    from += used;
    const uint8_t *bytes = h4_split_bytes(s);
    if (found == H4Found::Noise) out->push_back(noise(bytes[0]));
    if (found == H4Found::Packet) out->push_back(whole(Bytes(bytes, bytes + h4_split_length(s))));
  }
}

std::vector<Piece> split_of(H4Splitter &s, const Bytes &stream) {
  std::vector<Piece> out;
  feed(s, stream.data(), stream.data() + stream.size(), &out);
  return out;
}

// Feeds stream in the pieces that cuts (ascending offsets) make of it.
std::vector<Piece> split(H4Sender sender, const Bytes &stream, const std::vector<size_t> &cuts) {
  H4Splitter s(sender);
  std::vector<Piece> out;
  size_t from = 0;
  std::vector<size_t> ends = cuts;
  ends.push_back(stream.size());
  for (size_t end : ends) {
    feed(s, stream.data() + from, stream.data() + end, &out);
    from = end;
  }
  EXPECT_EQ(h4_split_partial(s), 0u) << "a packet was left unfinished";
  return out;
}

struct SplitCase {
  const char *label;
  H4Sender sender;
  std::vector<Bytes> parts;      // the stream, in the order the pieces come
  std::vector<Piece> expected;
};

std::vector<SplitCase> split_cases() {
  return {
      {"several packets from a host", H4Sender::Host, {command(0x0C03, 0), acl(3), sco(2), command(0xFC4C, 7)},
       {whole(command(0x0C03, 0)), whole(acl(3)), whole(sco(2)), whole(command(0xFC4C, 7))}},
      {"several packets from a controller", H4Sender::Controller, {event(0x0E, 4), acl(1), sco(1), event(0xFF, 1)},
       {whole(event(0x0E, 4)), whole(acl(1)), whole(sco(1)), whole(event(0xFF, 1))}},
      // 0x0102 read the wrong way round would be 513 bytes.
      {"an ACL length of two bytes, low byte first", H4Sender::Controller, {acl(0x0102), event(0x0E, 1)},
       {whole(acl(0x0102)), whole(event(0x0E, 1))}},
      {"empty payloads end with their header", H4Sender::Controller, {event(0x0E, 0), acl(0), sco(0), event(0x0F, 0)},
       {whole(event(0x0E, 0)), whole(acl(0)), whole(sco(0)), whole(event(0x0F, 0))}},
      {"an empty command", H4Sender::Host, {command(0x0C03, 0), command(0x1001, 0)},
       {whole(command(0x0C03, 0)), whole(command(0x1001, 0))}},
      {"noise before, between and after", H4Sender::Controller, {{0x00, 0x01}, event(0x0E, 2), {0x05, 0xFF}, sco(1), {0x01}},
       {noise(0x00), noise(0x01), whole(event(0x0E, 2)), noise(0x05), noise(0xFF), whole(sco(1)), noise(0x01)}},
      {"a controller's event type from a host is noise", H4Sender::Host, {{0x04, 0x0E, 0x00}, command(0x0C03, 0)},
       {noise(0x04), noise(0x0E), noise(0x00), whole(command(0x0C03, 0))}},
      // Type bytes inside a payload are payload.
      {"type bytes inside a payload", H4Sender::Controller, {packet(kH4Event, {0xFF, 6}, 6, kH4Event), acl(2)},
       {whole(packet(kH4Event, {0xFF, 6}, 6, kH4Event)), whole(acl(2))}},
      {"the largest event and SCO packet", H4Sender::Controller, {event(0xFF, 255), sco(255)},
       {whole(event(0xFF, 255)), whole(sco(255))}},
      {"the largest command", H4Sender::Host, {command(0xFC4C, 255), sco(255)},
       {whole(command(0xFC4C, 255)), whole(sco(255))}},
  };
}

}  // namespace

// Every cut of the stream into two feeds, and a feed per byte, gives the same pieces.
TEST(H4Splitter, EveryCutGivesTheSamePieces) {
  for (const SplitCase &c : split_cases()) {
    SCOPED_TRACE(c.label);
    Bytes stream;
    for (const Bytes &p : c.parts) stream.insert(stream.end(), p.begin(), p.end());
    EXPECT_EQ(split(c.sender, stream, {}), c.expected);
    for (size_t cut = 1; cut < stream.size(); cut++) {
      SCOPED_TRACE("cut at " + std::to_string(cut));
      ASSERT_EQ(split(c.sender, stream, {cut}), c.expected);
    }
    std::vector<size_t> every_byte;
    for (size_t at = 1; at < stream.size(); at++) every_byte.push_back(at);
    EXPECT_EQ(split(c.sender, stream, every_byte), c.expected);
  }
}

// The largest ACL packet (65535 payload bytes) comes whole, cut near its header,
// in its payload and at its end.
TEST(H4Splitter, LargestAclPacket) {
  const Bytes largest = acl(0xFFFF);
  ASSERT_EQ(largest.size(), 1u + 4 + 65535);
  const Bytes stream = join({largest, event(0x0E, 1)});
  const std::vector<std::vector<size_t>> cuts = {
      {}, {1}, {3}, {4}, {5}, {6}, {1, 2, 3, 4, 5}, {4096, 8192}, {largest.size() - 1}, {largest.size()},
      {largest.size() + 1}};
  for (const std::vector<size_t> &c : cuts) {
    SCOPED_TRACE(testing::PrintToString(c));
    EXPECT_EQ(split(H4Sender::Controller, stream, c), (std::vector<Piece>{whole(largest), whole(event(0x0E, 1))}));
  }
}

// Which type bytes start a packet depends on who sends them.
TEST(H4Splitter, TheSenderDecidesWhatStartsAPacket) {
  struct Row {
    uint8_t type;
    bool from_controller;
    bool from_host;
  };
  const Row rows[] = {{0x00, false, false}, {kH4Command, false, true}, {kH4Acl, true, true},
                      {kH4Sco, true, true}, {kH4Event, true, false},   {0x05, false, false},
                      {0xFF, false, false}};
  for (const Row &r : rows) {
    SCOPED_TRACE(static_cast<int>(r.type));
    EXPECT_EQ(h4_framing(H4Sender::Controller, r.type) != nullptr, r.from_controller);
    EXPECT_EQ(h4_framing(H4Sender::Host, r.type) != nullptr, r.from_host);
  }
}

// A reader that asks for what the splitter wants reads each packet in its
// parts (type byte, header, payload) and never a byte of the next packet.
TEST(H4Splitter, WantedStopsAtEachPartOfAPacket) {
  struct Case {
    Bytes packet;
    std::vector<size_t> wanted;
    std::vector<H4Found> found;
  };
  const Case cases[] = {
      {event(0x0E, 4), {1, 2, 4}, {H4Found::Type, H4Found::Header, H4Found::Packet}},
      {acl(600), {1, 4, 600}, {H4Found::Type, H4Found::Header, H4Found::Packet}},
      {sco(9), {1, 3, 9}, {H4Found::Type, H4Found::Header, H4Found::Packet}},
      {event(0x0E, 0), {1, 2}, {H4Found::Type, H4Found::Packet}},
      {{0x01}, {1}, {H4Found::Noise}},
  };
  H4Splitter s(H4Sender::Controller);
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.packet));
    const Bytes stream = join({c.packet, event(0xFF, 1)});  // what the reader must leave alone
    size_t at = 0;
    std::vector<size_t> wanted;
    std::vector<H4Found> found;
    do {
      size_t want = h4_split_wanted(s);
      wanted.push_back(want);
      ASSERT_LE(at + want, c.packet.size());
      uint8_t *room = h4_split_room(s);
      std::copy(stream.begin() + static_cast<long>(at), stream.begin() + static_cast<long>(at + want), room);
      at += want;
      found.push_back(h4_split_took(s, want));
    } while (found.back() != H4Found::Packet && found.back() != H4Found::Noise);
    EXPECT_EQ(wanted, c.wanted);
    EXPECT_EQ(found, c.found);
    EXPECT_EQ(at, c.packet.size());
    EXPECT_EQ(Bytes(h4_split_bytes(s), h4_split_bytes(s) + h4_split_length(s)), c.packet);
  }
}

// From the header on the payload length is known; the framing is the packet's.
TEST(H4Splitter, HeaderTellsThePayloadLength) {
  H4Splitter s(H4Sender::Controller);
  const Bytes bytes = acl(0x0203);
  size_t used = 0;
  EXPECT_EQ(h4_split_feed(s, bytes.data(), 1, &used), H4Found::Type);
  ASSERT_NE(h4_split_framing(s), nullptr);
  EXPECT_EQ(h4_split_framing(s)->type, kH4Acl);
  EXPECT_EQ(h4_split_feed(s, bytes.data() + 1, 3, &used), H4Found::More);
  EXPECT_EQ(h4_split_partial(s), 4u);
  EXPECT_EQ(h4_split_feed(s, bytes.data() + 4, 2, &used), H4Found::Header);
  EXPECT_EQ(used, 1u);  // the header's last byte; the payload's first waits
  EXPECT_EQ(h4_split_payload_length(s), 0x0203u);
  EXPECT_EQ(h4_split_wanted(s), 0x0203u);
}

// A reset forgets the packet begun, so its bytes are not glued to the next one.
TEST(H4Splitter, ResetForgetsAPacketBegun) {
  H4Splitter s(H4Sender::Controller);
  const Bytes begun = event(0x0E, 10);
  EXPECT_EQ(split_of(s, Bytes(begun.begin(), begun.begin() + 5)), std::vector<Piece>{});
  EXPECT_EQ(h4_split_partial(s), 5u);
  h4_split_reset(s);
  EXPECT_EQ(h4_split_partial(s), 0u);
  EXPECT_EQ(h4_split_stage(s), H4Stage::Type);
  const Bytes next = event(0x0F, 4);
  EXPECT_EQ(split_of(s, next), std::vector<Piece>{whole(next)});
}
