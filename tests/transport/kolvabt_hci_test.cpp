// SPDX-License-Identifier: Apache-2.0
// The kernel HCI driver transport against a scripted in-process driver: the
// pipe packets it sends, the events it delivers and every log line.
#include <gtest/gtest.h>

#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include "base/log.h"
#include "support/driver_server.h"
#include "support/sim_fixture.h"
#include "transport/kolvabt_hci.h"
#include "transport/transport.h"
#include "transport/wait_limit.h"

using testsupport::DriverReply;
using testsupport::DriverRequest;
using testsupport::hci_pipe_result;
using testsupport::hci_write_reply;
using Bytes = std::vector<uint8_t>;

namespace {

// A read answered with one pipe packet carrying the H4 event.
DriverReply event_reply(uint8_t sequence, const Bytes &h4, uint8_t transferred = 1) {
  DriverReply r;
  r.structure = hci_pipe_result(0, transferred);
  Bytes packet = {static_cast<uint8_t>(h4.size()), static_cast<uint8_t>(h4.size() >> 8), sequence, 0};
  packet.insert(packet.end(), h4.begin(), h4.end());
  r.segments = {packet};
  return r;
}

const Bytes kResetComplete = {0x04, 0x0E, 0x04, 0x01, 0x03, 0x0C, 0x00};
const uint8_t kReset[] = {0x03, 0x0C, 0x00};

class KolvabtHci : public ::testing::Test {
 protected:
  void SetUp() override {
    kolvabt_hci_reset_state();
    transport_reset();
    root.dir().make_dir("run");
    server = std::make_unique<testsupport::DriverServer>(root.path() + "/run/hci.sock");
    server->answer(kKolvaBTHciOpen, {});
    server->answer(kKolvaBTHciClose, {});
    server->answer(kKolvaBTHciWrite, hci_write_reply(0, 1));
    register_driver();
  }
  void TearDown() override {
    kolvabt_hci_reset_state();
    transport_reset();
    server.reset();
  }
  void register_driver() {
    root.write_registry("hci.json", R"({"entries": [{"name": "KolvaBTHci", "driver": "unix:/run/hci.sock"}]})");
  }
  // The pipe packets of the write calls, in order.
  std::vector<Bytes> written() const {
    std::vector<Bytes> out;
    for (const DriverRequest &r : server->calls())
      if (r.selector == kKolvaBTHciWrite && !r.segments.empty()) out.push_back(r.segments[0].bytes);
    return out;
  }
  int read_one(Bytes *event, size_t capacity = kEventBufferSize, size_t *length = nullptr) {
    event->assign(kEventBufferSize, 0xEE);
    size_t got = 0;
    int r = kolvabt_io_get_hci_event(0, event->data(), capacity, &got, wait_limit_deadline_ms());
    if (length) *length = got;
    return r;
  }
  testsupport::ScopedRoot root;
  std::unique_ptr<testsupport::DriverServer> server;
};

}  // namespace

// A successful open connects, calls method 0, binds the record and says so under "kolvabt_hci".
TEST_F(KolvabtHci, OpenBindsTheRecord) {
  log_capture_begin();
  EXPECT_EQ(kolvabt_device_open(), 0);
  EXPECT_EQ(log_capture_end(),
            "default kolvabt_hci: kolvabt_hci_connect: Service KolvaBTHci connected!\n"
            "default kolvabt_hci: kolvabt_hci_open: Service KolvaBTHci opened!\n");
  EXPECT_STREQ(transport.name, "KolvaBT HCI device");
  EXPECT_EQ(transport.handle, 0);
  EXPECT_EQ(transport.is_open, 1);
  EXPECT_EQ(server->open_types(), std::vector<uint32_t>{0});
  EXPECT_EQ(server->selectors(), std::vector<uint32_t>{kKolvaBTHciOpen});
  // The unsupported slots send nothing.
  uint8_t byte = 0xAA;
  EXPECT_EQ(transport.ops.write_bytewise(0, &byte, 1), -1);
  EXPECT_EQ(transport.ops.poll_readable(0), 0);
  EXPECT_EQ(transport.ops.set_speed(0, 115200), -1);
  EXPECT_EQ(transport.ops.flush(0), 0);
  transport.ops.spam(0);
  EXPECT_EQ(server->selectors(), std::vector<uint32_t>{kKolvaBTHciOpen});
}

// A second open returns at once: no new connection, no second method 0.
TEST_F(KolvabtHci, SecondOpenReturnsAtOnce) {
  ASSERT_EQ(kolvabt_hci_open(), 0u);
  log_capture_begin();
  EXPECT_EQ(kolvabt_hci_open(), 0u);
  EXPECT_EQ(log_capture_end(), "");
  EXPECT_EQ(server->connections(), 1);
  EXPECT_EQ(server->selectors(), std::vector<uint32_t>{kKolvaBTHciOpen});
}

// Close, then open: a new connection, and both sequence numbers carry on.
TEST_F(KolvabtHci, CloseThenOpenKeepsTheSequenceNumbers) {
  server->answer_once(kKolvaBTHciRead, event_reply(0, kResetComplete));
  server->answer_once(kKolvaBTHciRead, event_reply(1, kResetComplete));
  ASSERT_EQ(kolvabt_device_open(), 0);
  ASSERT_EQ(kolvabt_send_command(0, kReset, 3), 0);
  ASSERT_EQ(kolvabt_send_command(0, kReset, 3), 0);
  Bytes event;
  ASSERT_EQ(read_one(&event), 0);

  log_capture_begin();
  transport.ops.close(transport.handle);
  EXPECT_EQ(transport.is_open, 0);
  EXPECT_EQ(log_capture_end(), "default kolvabt_hci: kolvabt_hci_close: Service KolvaBTHci closed and disconnected!\n");

  log_capture_begin();
  ASSERT_EQ(kolvabt_device_open(), 0);
  ASSERT_EQ(kolvabt_send_command(0, kReset, 3), 0);
  ASSERT_EQ(read_one(&event), 0);
  std::string log = log_capture_end();
  EXPECT_EQ(log.find("mismatch"), std::string::npos) << log;
  EXPECT_EQ(server->connections(), 2);
  std::vector<Bytes> packets = written();
  ASSERT_EQ(packets.size(), 3u);
  for (size_t i = 0; i < packets.size(); i++) EXPECT_EQ(packets[i][2], i) << "packet " << i;
  EXPECT_EQ(server->selectors(), (std::vector<uint32_t>{0, 2, 2, 3, 1, 0, 2, 3}));
}

// A packet numbered 7 while 3 is expected: both lines, the event delivered, 8 expected next.
TEST_F(KolvabtHci, SequenceGapResynchronises) {
  for (uint8_t seq : {0, 1, 2, 7, 8}) server->answer_once(kKolvaBTHciRead, event_reply(seq, kResetComplete));
  ASSERT_EQ(kolvabt_hci_open(), 0u);
  Bytes event;
  for (int i = 0; i < 3; i++) ASSERT_EQ(read_one(&event), 0);
  log_capture_begin();
  size_t length = 0;
  EXPECT_EQ(read_one(&event, kEventBufferSize, &length), 0);
  EXPECT_EQ(log_capture_end(),
            "error Tarnwick: kolvabt_io_get_hci_event: seq_num[pipe=5] mismatch, expected 3 received 7\n"
            "error Tarnwick: kolvabt_io_get_hci_event: resetting next seq_num to 8\n");
  EXPECT_EQ(Bytes(event.begin(), event.begin() + 6), Bytes(kResetComplete.begin() + 1, kResetComplete.end()));
  EXPECT_EQ(length, 6u);  // N + 2
  log_capture_begin();
  EXPECT_EQ(read_one(&event), 0);
  EXPECT_EQ(log_capture_end(), "");
}

// An event of 10 parameter bytes into a buffer of 8: the trimming line, 8 bytes copied, out length 8.
TEST_F(KolvabtHci, LongEventIsTrimmedToTheCapacity) {
  Bytes h4 = {0x04, 0xFF, 10, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  server->answer_once(kKolvaBTHciRead, event_reply(0, h4));
  ASSERT_EQ(kolvabt_hci_open(), 0u);
  Bytes event;
  size_t length = 0;
  log_capture_begin();
  EXPECT_EQ(read_one(&event, 8, &length), 0);
  EXPECT_EQ(log_capture_end(), "error Tarnwick: kolvabt_io_get_hci_event: retlen 12 is bigger then maxsize 8, triming...\n");
  EXPECT_EQ(length, 8u);
  EXPECT_EQ(Bytes(event.begin(), event.begin() + 9), (Bytes{0xFF, 10, 1, 2, 3, 4, 5, 6, 0xEE}));
}

// send_command of 3 bytes: one descriptor for pipe 0 and a pipe packet of length 4 holding 01 and the bytes.
TEST_F(KolvabtHci, SendCommandWritesOnePipePacket) {
  ASSERT_EQ(kolvabt_hci_open(), 0u);
  ASSERT_EQ(kolvabt_send_command(0, kReset, 3), 0);
  ASSERT_EQ(kolvabt_send_command(0, kReset, 3), 0);
  std::vector<DriverRequest> calls = server->calls();
  ASSERT_EQ(calls.size(), 3u);
  const DriverRequest &second = calls[2];
  EXPECT_EQ(second.structure, (Bytes{0, 1, 0, 0, 7, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(second.structure_output_capacity, 8u);
  ASSERT_EQ(second.segments.size(), 1u);
  EXPECT_TRUE(second.segments[0].to_driver);
  EXPECT_EQ(second.segments[0].bytes, (Bytes{4, 0, 1, 0, 0x01, 0x03, 0x0C, 0x00}));
}

// Reads describe pipe 5 with a 262-byte slot and room for one packet.
TEST_F(KolvabtHci, ReadDescribesTheEventPipe) {
  server->answer_once(kKolvaBTHciRead, event_reply(0, kResetComplete));
  ASSERT_EQ(kolvabt_hci_open(), 0u);
  Bytes event;
  ASSERT_EQ(read_one(&event), 0);
  std::vector<DriverRequest> calls = server->calls();
  const DriverRequest &read = calls.back();
  EXPECT_EQ(read.structure, (Bytes{5, 1, 0, 0, 6, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  ASSERT_EQ(read.segments.size(), 1u);
  EXPECT_FALSE(read.segments[0].to_driver);
  EXPECT_EQ(read.segments[0].length, 262u);
}

// Per-packet and whole-call write failures: what write_raw returns and what is logged.
TEST_F(KolvabtHci, WriteStatuses) {
  struct Case {
    const char *label;
    DriverReply reply;
    int result;
    std::string log;
  };
  DriverReply offline;
  offline.code = kDriverOffline;
  const Case cases[] = {
      {"success", hci_write_reply(0, 1), 0, ""},
      {"no space", hci_write_reply(kDriverNoSpace, 0), 0,
       "default kolvabt_hci: kolvabt_hci_write: write to discardable pipe 0 failed with no space, written 0 out of 1 packets\n"},
      {"i/o error", hci_write_reply(kDriverIoError, 0), -1,
       "error kolvabt_hci: kolvabt_hci_write: write to non-discardable pipe 0 failed with no space, written 0 out of 1 packets\n"},
      {"device error", hci_write_reply(kDriverDeviceError, 0), -1,
       "error kolvabt_hci: kolvabt_hci_write: write to pipe 0 failed with (0x00000018, kDriverDeviceError)\n"},
      {"unknown code", hci_write_reply(0x77, 0), -1,
       "error kolvabt_hci: kolvabt_hci_write: write to pipe 0 failed with (0x00000077, UNKNOWN)\n"},
      {"call fails", offline, -1,
       "error kolvabt_hci: kolvabt_hci_write: registry_driver_call returned (0x00000016, kDriverOffline)\n"},
  };
  ASSERT_EQ(kolvabt_hci_open(), 0u);
  const uint8_t packet[] = {0x01, 0x03, 0x0C, 0x00};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    server->answer_once(kKolvaBTHciWrite, c.reply);
    log_capture_begin();
    EXPECT_EQ(kolvabt_write_packet(0, packet, sizeof packet), c.result);
    EXPECT_EQ(log_capture_end(), c.log);
  }
}

// A read the driver reports as aborted is asked again, with one line per retry.
TEST_F(KolvabtHci, AbortedReadIsRetried) {
  DriverReply aborted;
  aborted.code = kDriverAborted;
  server->answer_once(kKolvaBTHciRead, aborted);
  server->answer_once(kKolvaBTHciRead, aborted);
  server->answer_once(kKolvaBTHciRead, event_reply(0, kResetComplete));
  ASSERT_EQ(kolvabt_hci_open(), 0u);
  Bytes event;
  log_capture_begin();
  EXPECT_EQ(read_one(&event), 0);
  const std::string retry =
      "default kolvabt_hci: kolvabt_hci_read: method kKolvaBTHciRead was aborted by signal! Read again\n";
  EXPECT_EQ(log_capture_end(), retry + retry);
  EXPECT_EQ(event[0], 0x0E);
  EXPECT_EQ(server->selectors(), (std::vector<uint32_t>{0, 3, 3, 3}));
}

// Packets above 1030 bytes and commands of 260 bytes or more are refused with 1 and never sent.
TEST_F(KolvabtHci, LengthLimits) {
  ASSERT_EQ(kolvabt_hci_open(), 0u);
  Bytes big(1031, 0x02);
  struct Case {
    const char *label;
    bool command;
    size_t length;
    int result;
    size_t pipe_length;  // 0: nothing sent
  };
  const Case cases[] = {
      {"packet of 1031", false, 1031, 1, 0},
      {"packet of 1030", false, 1030, 0, 1030},
      {"command of 260", true, 260, 1, 0},
      {"command of 259", true, 259, 0, 260},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    size_t before = written().size();
    int r = c.command ? kolvabt_send_command(0, big.data(), c.length) : kolvabt_write_packet(0, big.data(), c.length);
    EXPECT_EQ(r, c.result);
    std::vector<Bytes> after = written();
    if (c.pipe_length == 0) {
      EXPECT_EQ(after.size(), before);
    } else {
      ASSERT_EQ(after.size(), before + 1);
      EXPECT_EQ(after.back().size(), 4 + c.pipe_length);
      EXPECT_EQ(after.back()[0] | after.back()[1] << 8, static_cast<int>(c.pipe_length));
    }
  }
}

// Without an open transport every routine refuses with its own line; a failed read compares no sequence number.
TEST_F(KolvabtHci, NotOpened) {
  const uint8_t packet[] = {0x01, 0x03, 0x0C, 0x00};
  Bytes event;
  log_capture_begin();
  EXPECT_EQ(kolvabt_write_packet(0, packet, sizeof packet), -1);
  errno = 0;
  EXPECT_EQ(read_one(&event), -1);
  EXPECT_EQ(errno, ENOTCONN);
  EXPECT_EQ(kolvabt_hci_close(), 5u);
  EXPECT_EQ(log_capture_end(),
            "error kolvabt_hci: kolvabt_hci_write: Not opened\n"
            "error kolvabt_hci: kolvabt_hci_read: Not opened\n"
            "error kolvabt_hci: kolvabt_hci_close: Not opened\n");
  EXPECT_EQ(kolvabt_hci_read_sequence(), 0);
  EXPECT_EQ(kolvabt_hci_write_sequence(), 1);  // advanced whether or not the write succeeded
  EXPECT_EQ(server->connections(), 0);
}

// A refused method 0 leaves the record alone and the connection up; the next open reuses it.
TEST_F(KolvabtHci, RefusedOpenKeepsTheConnection) {
  DriverReply refused;
  refused.code = kDriverNotReadable;
  server->answer_once(kKolvaBTHciOpen, refused);
  log_capture_begin();
  EXPECT_EQ(kolvabt_device_open(), static_cast<int>(kDriverNotReadable));
  EXPECT_EQ(log_capture_end(),
            "default kolvabt_hci: kolvabt_hci_connect: Service KolvaBTHci connected!\n"
            "error kolvabt_hci: kolvabt_hci_open: registry_driver_call returned (0x00000014, kDriverNotReadable)\n");
  EXPECT_STREQ(transport.name, "<NONE>");
  EXPECT_EQ(transport.is_open, 0);
  EXPECT_EQ(kolvabt_device_open(), 0);
  EXPECT_EQ(server->connections(), 1);
}

// A refused close is logged and the connection is closed anyway.
TEST_F(KolvabtHci, RefusedCloseStillDisconnects) {
  DriverReply refused;
  refused.code = kDriverDeviceError;
  server->answer_once(kKolvaBTHciClose, refused);
  ASSERT_EQ(kolvabt_hci_open(), 0u);
  log_capture_begin();
  EXPECT_EQ(kolvabt_hci_close(), static_cast<uint32_t>(kDriverDeviceError));
  EXPECT_EQ(log_capture_end(),
            "error kolvabt_hci: kolvabt_hci_close: registry_driver_call returned (0x00000018, kDriverDeviceError), closing connection\n"
            "default kolvabt_hci: kolvabt_hci_close: Service KolvaBTHci closed and disconnected!\n");
  EXPECT_EQ(kolvabt_hci_open(), 0u);
  EXPECT_EQ(server->connections(), 2);
}

// A driver that goes away during a read ends the wait as a lost line does.
TEST_F(KolvabtHci, DriverGoneDuringAReadEndsTheWait) {
  DriverReply gone;
  gone.hang_up = true;
  server->answer_once(kKolvaBTHciRead, gone);
  ASSERT_EQ(kolvabt_device_open(), 0);
  log_capture_begin();
  testsupport::LineRun r = testsupport::run_line("hci reset");
  std::string log = log_capture_end();
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.err.find("Lost the controller while waiting for event 0x0E.\n"), std::string::npos) << r.err;
  EXPECT_EQ(log.find("seq_num"), std::string::npos) << log;
  EXPECT_NE(log.find("error kolvabt_hci: kolvabt_hci_read: registry_driver_call returned (0x00000012, kDriverIoError)\n"),
            std::string::npos)
      << log;
}

// A pipe packet whose length does not fit the slot is refused instead of copied.
TEST_F(KolvabtHci, PacketLengthOutsideTheSlotIsRefused) {
  struct Case {
    const char *label;
    uint16_t length;
  };
  const Case cases[] = {{"too long", 300}, {"type byte only", 1}, {"empty", 0}};
  ASSERT_EQ(kolvabt_hci_open(), 0u);
  uint8_t seq = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    DriverReply r = event_reply(seq++, {0x04, 0x0E, 0x00});
    r.segments[0][0] = static_cast<uint8_t>(c.length);
    r.segments[0][1] = static_cast<uint8_t>(c.length >> 8);
    server->answer_once(kKolvaBTHciRead, r);
    Bytes event;
    errno = 0;
    EXPECT_EQ(read_one(&event), -1);
    EXPECT_EQ(errno, EBADMSG);
    EXPECT_EQ(event[0], 0xEE);  // nothing copied
  }
}

// A read packet is taken only when it is one whole event: the driver handed over all the bytes its
// length gives, and that length is the event's own (N + 2 after the type byte). Anything else is
// refused as an oversize packet is, so hci info never prints the zeros where bytes are missing.
TEST_F(KolvabtHci, ShortEventsAreRefused) {
  // Read Local Version: Broadcom, HCI 4.0 revision 0x0100, LMP 0x06, subversion 0x6607.
  const Bytes version = {0x04, 0x0E, 0x0C, 0x01, 0x01, 0x10, 0x00, 0x06, 0x00, 0x01, 0x06, 0x0F, 0x00, 0x07, 0x66};
  // Read BD_ADDR: 00:11:22:33:44:55, least significant byte first.
  const Bytes address = {0x04, 0x0E, 0x0A, 0x01, 0x09, 0x10, 0x00, 0x55, 0x44, 0x33, 0x22, 0x11, 0x00};
  const std::string info =
      "Radio Manufacturer:            Broadcom\n"
      "Bluetooth HCI Specification:   4.0\n"
      "Bluetooth HCI Revision:        0x0100\n"
      "Bluetooth LMP Version:         0x06\n"
      "Bluetooth LMP Subversion:      0x6607\n"
      "Bluetooth Address:             00:11:22:33:44:55\n";
  auto cut_to = [](DriverReply r, size_t bytes) {
    r.segments[0].resize(bytes);
    return r;
  };
  auto with_length = [](DriverReply r, uint16_t length) {
    r.segments[0][0] = static_cast<uint8_t>(length);
    r.segments[0][1] = static_cast<uint8_t>(length >> 8);
    return r;
  };
  struct Case {
    const char *label;
    std::vector<DriverReply> reads;  // in order; a read past them finds the driver gone
    int status;
    std::string out;
    std::string err;
    std::string log;  // the refusal, or "" when every packet is taken
  };
  const Case cases[] = {
      {"exact", {event_reply(0, version), event_reply(1, address)}, 0, info, "", ""},
      {"17 of the 19 bytes handed over, then the whole event",
       {cut_to(event_reply(0, version), 17), event_reply(1, version), event_reply(2, address)},
       0,
       info,
       "",
       "error Tarnwick: kolvabt_io_get_hci_event: packet length 15 but the driver handed over 13 of its bytes\n"},
      {"17 of the 19 bytes handed over, then nothing",
       {cut_to(event_reply(0, version), 17)},
       1,
       "",
       "Lost the controller while waiting for event 0x0E.\nhci returned 1\n",
       "error Tarnwick: kolvabt_io_get_hci_event: packet length 15 but the driver handed over 13 of its bytes\n"},
      {"0E 0A 01 09 10 00: N = 10 with 4 given, then the whole event",
       {event_reply(0, version), event_reply(1, {0x04, 0x0E, 0x0A, 0x01, 0x09, 0x10, 0x00}), event_reply(2, address)},
       0,
       info,
       "",
       "error Tarnwick: kolvabt_io_get_hci_event: packet length 7 does not match event 0x0E of 12 bytes\n"},
      {"oversize, then the whole event",
       {with_length(event_reply(0, version), 300), event_reply(1, version), event_reply(2, address)},
       0,
       info,
       "",
       "error Tarnwick: kolvabt_io_get_hci_event: packet length 300 does not fit pipe 5's slot of 262 bytes\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    kolvabt_hci_reset_state();
    transport_reset();
    server.reset();  // its socket goes with it
    server = std::make_unique<testsupport::DriverServer>(root.path() + "/run/hci.sock");
    server->answer(kKolvaBTHciOpen, {});
    server->answer(kKolvaBTHciClose, {});
    server->answer(kKolvaBTHciWrite, hci_write_reply(0, 1));
    for (const DriverReply &r : c.reads) server->answer_once(kKolvaBTHciRead, r);
    ASSERT_EQ(kolvabt_device_open(), 0);
    log_capture_begin();
    testsupport::LineRun r = testsupport::run_line("hci info");
    std::string log = log_capture_end();
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    std::string refusals;
    for (size_t at = log.find("kolvabt_io_get_hci_event"); at != std::string::npos;
         at = log.find("kolvabt_io_get_hci_event", at + 1)) {
      size_t start = log.rfind('\n', at);
      start = start == std::string::npos ? 0 : start + 1;
      refusals += log.substr(start, log.find('\n', at) + 1 - start);
    }
    EXPECT_EQ(refusals, c.log) << log;
  }
}
