// SPDX-License-Identifier: Apache-2.0
// The hci-user:<N> endpoint's packet handling, against a socketpair that
// plays the kernel's HCI user channel (one packet per read and write).
#include <gtest/gtest.h>

#include <cerrno>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "base/log.h"
#include "platform/driver_pipes.h"
#include "platform/registry.h"
#include "platform/registry_hci_user.h"
#include "support/driver_server.h"

using Bytes = std::vector<uint8_t>;

namespace {

class HciUserChannel : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds), 0);
    connection = hci_user_adopt(fds[0], 0, "hci-user:0");
    ASSERT_NE(connection, nullptr);
    hci_user_reset_sequence();
  }
  void TearDown() override {
    registry_driver_close(connection);
    if (fds[1] >= 0) close(fds[1]);
  }
  // One pipe call as the program makes it: descriptor, result, one segment.
  uint32_t pipe_call(uint32_t selector, uint8_t pipe, Bytes *segment, PipeResult *result, uint64_t bound_ms = 0,
                     bool *timed_out = nullptr) {
    uint8_t descriptor[kPipeDescriptorSize];
    pipe_descriptor_put(descriptor, {pipe, 1, pipe == kPipeEvents ? kPipeEventsSlot : kPipeHostToControllerSlot, 0});
    uint8_t out[kPipeResultSize] = {};
    size_t out_length = sizeof out;
    DriverSegment seg{selector == kKolvaBTHciWrite ? DriverSegmentDirection::ToDriver : DriverSegmentDirection::FromDriver,
                      segment->data(), static_cast<uint32_t>(segment->size()), 0};
    DriverCall call;
    call.structure_input = descriptor;
    call.structure_input_length = sizeof descriptor;
    call.structure_output = out;
    call.structure_output_length = &out_length;
    call.segments = &seg;
    call.segment_count = 1;
    call.reply_bound_ms = bound_ms;
    uint32_t code = registry_driver_call(connection, selector, &call);
    if (timed_out) *timed_out = call.timed_out;
    *result = pipe_result_get(out);
    segment->resize(seg.transferred ? seg.transferred : segment->size());
    return code;
  }
  void peer_send(const Bytes &packet) { ASSERT_EQ(send(fds[1], packet.data(), packet.size(), 0), static_cast<ssize_t>(packet.size())); }
  Bytes peer_receive() {
    Bytes buffer(2048);
    ssize_t n = recv(fds[1], buffer.data(), buffer.size(), MSG_DONTWAIT);
    buffer.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return buffer;
  }
  int fds[2] = {-1, -1};
  DriverConnection *connection = nullptr;
};

}  // namespace

// A pipe-0 packet goes onto the channel as exactly one H4 packet, type byte first.
TEST_F(HciUserChannel, WriteSendsTheH4Packet) {
  Bytes segment = {4, 0, 9, 0, 0x01, 0x03, 0x0C, 0x00};
  PipeResult result{};
  EXPECT_EQ(pipe_call(kKolvaBTHciWrite, kPipeHostToController, &segment, &result), 0u);
  EXPECT_EQ(result.status, 0u);
  EXPECT_EQ(result.transferred, 1);
  EXPECT_EQ(peer_receive(), (Bytes{0x01, 0x03, 0x0C, 0x00}));
  EXPECT_EQ(peer_receive(), Bytes{});
}

// A write whose length runs past its segment, or on another pipe, is refused per packet and sends nothing.
TEST_F(HciUserChannel, MalformedWritesSendNothing) {
  struct Case {
    const char *label;
    uint8_t pipe;
    Bytes segment;
  };
  const Case cases[] = {
      {"length past the segment", kPipeHostToController, {9, 0, 0, 0, 0x01, 0x03}},
      {"empty packet", kPipeHostToController, {0, 0, 0, 0}},
      {"header cut", kPipeHostToController, {4, 0}},
      {"event pipe", kPipeEvents, {4, 0, 0, 0, 0x01, 0x03, 0x0C, 0x00}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    Bytes segment = c.segment;
    PipeResult result{};
    EXPECT_EQ(pipe_call(kKolvaBTHciWrite, c.pipe, &segment, &result), 0u);
    EXPECT_EQ(result.status, static_cast<uint32_t>(kDriverBadArgument));
    EXPECT_EQ(result.transferred, 0);
    EXPECT_EQ(peer_receive(), Bytes{});
  }
}

// A read skips data and malformed packets and returns the next event as a numbered pipe-5 packet.
TEST_F(HciUserChannel, ReadReturnsTheNextEvent) {
  peer_send({0x02, 0x01, 0x00, 0x02, 0x00, 0xAB, 0xCD});  // ACL: not this pipe's
  peer_send({0x04, 0x0E, 0x09, 0x01});                    // length says 9, 1 came
  peer_send({0x04, 0x0E, 0x04, 0x01, 0x03, 0x0C, 0x00});
  peer_send({0x04, 0xFF, 0x01, 0x77});
  log_capture_begin();
  for (uint8_t seq = 0; seq < 2; seq++) {
    SCOPED_TRACE(seq);
    Bytes segment(kPipeEventsSlot, 0);
    PipeResult result{};
    EXPECT_EQ(pipe_call(kKolvaBTHciRead, kPipeEvents, &segment, &result), 0u);
    EXPECT_EQ(result.status, 0u);
    EXPECT_EQ(result.transferred, 1);
    Bytes expected = seq == 0 ? Bytes{7, 0, 0, 0, 0x04, 0x0E, 0x04, 0x01, 0x03, 0x0C, 0x00}
                              : Bytes{4, 0, 1, 0, 0x04, 0xFF, 0x01, 0x77};
    EXPECT_EQ(segment, expected);
  }
  EXPECT_EQ(log_capture_end(), "error Tarnwick: Driver hci-user:0: dropped a malformed event of 4 bytes\n");
}

// A channel that closes during a read ends it with an I/O error and a line naming the endpoint.
// A read held to a bound ends when a silent controller lets it pass; the channel stays, and
// the event that comes later is the next read's.
TEST_F(HciUserChannel, BoundedReadEndsOnASilentChannel) {
  Bytes segment(kPipeEventsSlot, 0);
  PipeResult result{};
  bool timed_out = false;
  log_capture_begin();
  EXPECT_EQ(pipe_call(kKolvaBTHciRead, kPipeEvents, &segment, &result, 50, &timed_out),
            static_cast<uint32_t>(kDriverIoError));
  EXPECT_EQ(log_capture_end(), "error Tarnwick: Driver hci-user:0: no event within 50 ms\n");
  EXPECT_TRUE(timed_out);
  peer_send({0x04, 0x0E, 0x04, 0x01, 0x03, 0x0C, 0x00});
  segment.assign(kPipeEventsSlot, 0);
  EXPECT_EQ(pipe_call(kKolvaBTHciRead, kPipeEvents, &segment, &result, 0, &timed_out), 0u);
  EXPECT_FALSE(timed_out);
  EXPECT_EQ(segment, (Bytes{7, 0, 0, 0, 0x04, 0x0E, 0x04, 0x01, 0x03, 0x0C, 0x00}));
}

TEST_F(HciUserChannel, ClosedChannelEndsTheRead) {
  close(fds[1]);
  fds[1] = -1;
  Bytes segment(kPipeEventsSlot, 0);
  PipeResult result{};
  log_capture_begin();
  EXPECT_EQ(pipe_call(kKolvaBTHciRead, kPipeEvents, &segment, &result), static_cast<uint32_t>(kDriverIoError));
  EXPECT_EQ(log_capture_end(), "error Tarnwick: Driver hci-user:0: the HCI user channel is gone: end of stream\n");
}

// The kernel tells of a controller that went away to the send that meets it
// (EPIPE) and to nothing after; the read that follows ends at once instead of
// waiting on the dead channel (here until its bound).
TEST_F(HciUserChannel, SendToAGoneControllerEndsTheNextRead) {
  ASSERT_EQ(shutdown(fds[0], SHUT_WR), 0);
  Bytes packet = {4, 0, 0, 0, 0x01, 0x03, 0x0C, 0x00};
  PipeResult result{};
  log_capture_begin();
  EXPECT_EQ(pipe_call(kKolvaBTHciWrite, kPipeHostToController, &packet, &result), 0u);
  EXPECT_EQ(result.status, static_cast<uint32_t>(kDriverIoError));
  Bytes segment(kPipeEventsSlot, 0);
  bool timed_out = true;
  EXPECT_EQ(pipe_call(kKolvaBTHciRead, kPipeEvents, &segment, &result, 3000, &timed_out),
            static_cast<uint32_t>(kDriverIoError));
  EXPECT_FALSE(timed_out);
  EXPECT_EQ(log_capture_end(),
            "error Tarnwick: Driver hci-user:0: cannot send a packet: Broken pipe\n"
            "error Tarnwick: Driver hci-user:0: the HCI user channel is gone\n");
}

// After close (selector 1) the channel is released: pipe calls answer "not open".
TEST_F(HciUserChannel, CloseReleasesTheChannel) {
  EXPECT_EQ(registry_driver_call(connection, kKolvaBTHciClose, nullptr), 0u);
  Bytes segment = {4, 0, 0, 0, 0x01, 0x03, 0x0C, 0x00};
  PipeResult result{};
  EXPECT_EQ(pipe_call(kKolvaBTHciWrite, kPipeHostToController, &segment, &result), static_cast<uint32_t>(kDriverNotOpen));
  EXPECT_EQ(peer_receive(), Bytes{});
}

// Opening hci-user:<N> from the registry: without Bluetooth sockets the open fails with a line saying why.
TEST(HciUserEndpoint, OpenWithoutBluetoothSocketsSaysWhy) {
  int probe = socket(31 /* AF_BLUETOOTH */, SOCK_RAW | SOCK_CLOEXEC, 1 /* BTPROTO_HCI */);
  if (probe >= 0) {
    close(probe);
    GTEST_SKIP() << "this kernel has Bluetooth sockets";
  }
  std::string reason = strerror(errno);
  testsupport::ScopedRoot root;
  root.write_registry("hci.json", R"({"entries": [{"name": "KolvaBTHci", "driver": "hci-user:0"}]})");
  RegistryEntry *entry = registry_find_service("KolvaBTHci");
  ASSERT_NE(entry, nullptr);
  DriverConnection *c = nullptr;
  log_capture_begin();
  EXPECT_EQ(registry_driver_open(entry, 0, &c), static_cast<uint32_t>(kDriverError));
  EXPECT_EQ(log_capture_end(), "error Tarnwick: Driver hci-user:0: cannot open an HCI socket: " + reason + "\n");
  registry_release(entry);
}
