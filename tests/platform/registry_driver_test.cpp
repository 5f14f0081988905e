// SPDX-License-Identifier: Apache-2.0
// Driver connections: the unix: framing on the wire, bad replies, endpoints, and the kernel management form.
#include <gtest/gtest.h>

#include <cerrno>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "base/log.h"
#include "platform/registry.h"
#include "platform/registry_mgmt.h"
#include "support/driver_server.h"

using testsupport::DriverReply;
using testsupport::DriverServer;
using testsupport::ScopedRoot;

namespace {

// A root whose registry has one entry "drv" with the given endpoint.
struct DriverRoot {
  ScopedRoot root;
  explicit DriverRoot(const std::string &endpoint) {
    root.dir().make_dir("run");
    root.write_registry("drv.json", R"({"entries": [{"name": "drv", "driver": ")" + endpoint + R"("}]})");
  }
  std::string socket(const char *name = "d.sock") const { return root.path() + "/run/" + name; }
};

uint32_t open_drv(DriverConnection **connection, uint32_t type = 0) {
  RegistryEntry *entry = registry_find_service("drv");
  if (!entry) return 0xDEAD;
  uint32_t code = registry_driver_open(entry, type, connection);
  registry_release(entry);
  return code;
}

std::vector<uint8_t> bytes(std::initializer_list<int> list) {
  std::vector<uint8_t> out;
  for (int b : list) out.push_back(static_cast<uint8_t>(b));
  return out;
}

void add32(std::vector<uint8_t> &out, uint32_t v) {
  for (int i = 0; i < 4; i++) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// One call of every shape: a scalar, a structure, a segment each way.
struct FullCall {
  uint64_t scalar_in = 0x0102030405060708ull;
  uint8_t structure_in[2] = {0xAA, 0xBB};
  uint64_t scalar_out[1] = {0};
  uint32_t scalar_out_count = 1;
  uint8_t structure_out[4] = {0};
  size_t structure_out_length = 4;
  uint8_t to_driver[3] = {0x11, 0x22, 0x33};
  uint8_t from_driver[5] = {0};
  DriverSegment segments[2];
  DriverCall call;
  FullCall() {
    segments[0] = {DriverSegmentDirection::ToDriver, to_driver, 3, 0};
    segments[1] = {DriverSegmentDirection::FromDriver, from_driver, 5, 0};
    call.scalar_input = &scalar_in;
    call.scalar_input_count = 1;
    call.structure_input = structure_in;
    call.structure_input_length = 2;
    call.scalar_output = scalar_out;
    call.scalar_output_count = &scalar_out_count;
    call.structure_output = structure_out;
    call.structure_output_length = &structure_out_length;
    call.segments = segments;
    call.segment_count = 2;
  }
};

}  // namespace

// A call goes out framed as documented, and the reply's outputs land in the caller's buffers.
TEST(DriverConnection, UnixCallFramingOnTheWire) {
  DriverRoot r("unix:/run/d.sock");
  DriverServer server(r.socket());
  DriverReply reply;
  reply.code = 0;
  reply.scalars = {42};
  reply.structure = {1, 2, 3};
  reply.segments = {{9, 8}};
  server.answer(2, reply);

  DriverConnection *c = nullptr;
  ASSERT_EQ(open_drv(&c, 7), kDriverSuccess);
  FullCall f;
  EXPECT_EQ(registry_driver_call(c, 2, &f.call), kDriverSuccess);
  registry_driver_close(c);

  ASSERT_EQ(server.calls().size(), 1u);
  EXPECT_EQ(server.open_types(), std::vector<uint32_t>{7});
  std::vector<uint8_t> expected = bytes({0x33, 0, 0, 0,                         // body length 51
                                         2, 0, 0, 0,                            // a call
                                         2, 0, 0, 0,                            // selector
                                         1, 0, 0, 0, 2, 0, 0, 0,                // scalar count, structure length
                                         1, 0, 0, 0, 4, 0, 0, 0,                // output capacities
                                         2, 0, 0, 0,                            // segments
                                         8, 7, 6, 5, 4, 3, 2, 1,                // the scalar
                                         0xAA, 0xBB,                            // the structure
                                         0, 3, 0, 0, 0, 0x11, 0x22, 0x33,       // to the driver, with its bytes
                                         1, 5, 0, 0, 0});                       // room for 5 bytes back
  EXPECT_EQ(server.calls()[0].raw, expected);

  EXPECT_EQ(f.scalar_out_count, 1u);
  EXPECT_EQ(f.scalar_out[0], 42u);
  EXPECT_EQ(f.structure_out_length, 3u);
  EXPECT_EQ(bytes({f.structure_out[0], f.structure_out[1], f.structure_out[2]}), bytes({1, 2, 3}));
  EXPECT_EQ(f.segments[1].transferred, 2u);
  EXPECT_EQ(bytes({f.from_driver[0], f.from_driver[1]}), bytes({9, 8}));
  EXPECT_EQ(f.segments[0].transferred, 0u);
}

// The driver's own return code comes back unchanged, and a call without arguments sends none.
TEST(DriverConnection, DriverCodeIsReturned) {
  DriverRoot r("unix:/run/d.sock");
  DriverServer server(r.socket());
  DriverReply refused;
  refused.code = 0xE00002C2;
  server.answer(1, refused);
  DriverConnection *c = nullptr;
  ASSERT_EQ(open_drv(&c), kDriverSuccess);
  EXPECT_EQ(registry_driver_call(c, 1, nullptr), 0xE00002C2);
  EXPECT_EQ(registry_driver_call(c, 9, nullptr), kDriverBadArgument);  // the server knows no selector 9
  registry_driver_close(c);
  ASSERT_EQ(server.calls().size(), 2u);
  EXPECT_TRUE(server.calls()[0].structure.empty());
  EXPECT_TRUE(server.calls()[0].segments.empty());
}

// A reply that breaks the framing is an I/O error, logged once; the caller's outputs stay as they were.
TEST(DriverConnection, MalformedRepliesAreRefused) {
  auto body = [](uint32_t code, uint32_t scalars, uint32_t structure, uint32_t segments,
                 std::vector<uint8_t> rest) {
    std::vector<uint8_t> out;
    add32(out, code);
    add32(out, scalars);
    add32(out, structure);
    add32(out, segments);
    out.insert(out.end(), rest.begin(), rest.end());
    return out;
  };
  const std::vector<uint8_t> scalar(8, 0), segment_ok = bytes({2, 0, 0, 0, 9, 8});
  struct Case {
    const char *reason;
    std::vector<uint8_t> raw;
  };
  const Case cases[] = {
      {"reply too short", bytes({0, 0, 0})},
      {"more scalars than asked for", body(0, 2, 0, 0, {})},
      {"structure output larger than asked for", body(0, 0, 5, 0, {1, 2, 3, 4, 5})},
      {"wrong number of returned segments", body(0, 0, 0, 2, {})},
      {"segment longer than its buffer", body(0, 0, 0, 1, bytes({6, 0, 0, 0, 1, 2, 3, 4, 5, 6}))},
      {"reply too short", body(0, 1, 0, 0, {1, 2, 3})},
      {"reply too short", body(0, 0, 3, 0, {1})},
      {"bytes after the end of the reply", body(0, 0, 0, 1, bytes({2, 0, 0, 0, 9, 8, 7}))},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.reason);
    DriverRoot r("unix:/run/d.sock");
    DriverServer server(r.socket());
    DriverReply bad;
    bad.use_raw_body = true;
    bad.raw_body = c.raw;
    server.answer(2, bad);
    DriverConnection *connection = nullptr;
    ASSERT_EQ(open_drv(&connection), kDriverSuccess);
    FullCall f;
    log_capture_begin();
    EXPECT_EQ(registry_driver_call(connection, 2, &f.call), kDriverIoError);
    EXPECT_EQ(log_capture_end(), std::string("error Tarnwick: Driver unix:/run/d.sock: malformed reply to selector 2: ") +
                                     c.reason + "\n");
    EXPECT_EQ(f.scalar_out_count, 1u);
    EXPECT_EQ(f.structure_out_length, 4u);
    // The stream is out of step now: nothing more is sent on it.
    EXPECT_EQ(registry_driver_call(connection, 2, &f.call), kDriverIoError);
    registry_driver_close(connection);
    EXPECT_EQ(server.calls().size(), 1u);
  }
}

// A driver that goes away mid-call ends the call with an I/O error instead of a hang.
TEST(DriverConnection, DriverHangingUpEndsTheCall) {
  DriverRoot r("unix:/run/d.sock");
  DriverServer server(r.socket());
  DriverReply gone;
  gone.hang_up = true;
  server.answer(3, gone);
  DriverConnection *c = nullptr;
  ASSERT_EQ(open_drv(&c), kDriverSuccess);
  log_capture_begin();
  EXPECT_EQ(registry_driver_call(c, 3, nullptr), kDriverIoError);
  EXPECT_EQ(log_capture_end(), "error Tarnwick: Driver unix:/run/d.sock: driver closed the connection\n");
  registry_driver_close(c);
}

// Opening answers the driver's refusal, a missing socket, or a malformed endpoint with a code and a log line.
TEST(DriverConnection, OpenFailures) {
  {
    SCOPED_TRACE("driver refuses");
    DriverRoot r("unix:/run/d.sock");
    DriverServer server(r.socket());
    server.answer_open(kDriverNotWritable);
    DriverConnection *c = nullptr;
    EXPECT_EQ(open_drv(&c), kDriverNotWritable);
    EXPECT_EQ(c, nullptr);
  }
  struct Case {
    const char *endpoint;
    uint32_t code;
    const char *log;
  };
  const Case cases[] = {
      {"unix:/run/none.sock", kDriverNotFound, "cannot connect to "},
      {"unix:run/d.sock", kDriverBadArgument, "driver endpoint \"unix:run/d.sock\" is not understood"},
      {"tcp:127.0.0.1:9", kDriverBadArgument, "is not understood"},
      {"mgmt:", kDriverBadArgument, "is not understood"},
      {"mgmt:65535", kDriverBadArgument, "is not understood"},
      {"mgmt:1x", kDriverBadArgument, "is not understood"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.endpoint);
    DriverRoot r(c.endpoint);
    DriverConnection *connection = nullptr;
    log_capture_begin();
    EXPECT_EQ(open_drv(&connection), c.code);
    std::string log = log_capture_end();
    EXPECT_NE(log.find(c.log), std::string::npos) << log;
    EXPECT_EQ(connection, nullptr);
  }
  {
    SCOPED_TRACE("entry without a driver");
    ScopedRoot root;
    root.write_registry("drv.json", R"({"entries": [{"name": "drv"}]})");
    DriverConnection *c = nullptr;
    log_capture_begin();
    EXPECT_EQ(open_drv(&c), kDriverNotFound);
    EXPECT_EQ(log_capture_end(), "error Tarnwick: Registry entry drv names no driver\n");
  }
}

// Return codes have their symbolic names; an unknown code is "UNKNOWN".
TEST(DriverConnection, ReturnNames) {
  struct Case {
    uint32_t code;
    const char *name;
  };
  const Case cases[] = {{0, "kDriverSuccess"},          {5, "kDriverError"},
                        {kDriverAborted, "kDriverAborted"}, {kDriverNoSpace, "kDriverNoSpace"},
                        {kDriverIoError, "kDriverIoError"}, {0x1234, "UNKNOWN"}};
  for (const Case &c : cases) EXPECT_STREQ(driver_return_name(c.code), c.name) << c.code;
}

// Where the kernel has no Bluetooth sockets, a mgmt: open fails with 5 and says why.
TEST(DriverConnection, MgmtOpenWithoutKernelSupport) {
  int probe = socket(31, SOCK_RAW | SOCK_CLOEXEC, 1);
  if (probe >= 0) {
    close(probe);
    GTEST_SKIP() << "this kernel has Bluetooth sockets";
  }
  DriverRoot r("mgmt:0");
  DriverConnection *c = nullptr;
  log_capture_begin();
  EXPECT_EQ(open_drv(&c), kDriverError);
  EXPECT_EQ(log_capture_end(), std::string("error Tarnwick: Driver mgmt:0: cannot open the kernel's Bluetooth "
                                           "management socket: ") + strerror(EAFNOSUPPORT) + "\n");
  EXPECT_EQ(c, nullptr);
}

// Set Powered goes out as the kernel documents it, and only its own answer ends the wait.
TEST(MgmtEndpoint, SetPoweredBytesAndAnswers) {
  auto event = [](uint16_t code, uint16_t index, std::vector<uint8_t> params) {
    std::vector<uint8_t> out = {static_cast<uint8_t>(code), static_cast<uint8_t>(code >> 8),
                                static_cast<uint8_t>(index), static_cast<uint8_t>(index >> 8),
                                static_cast<uint8_t>(params.size()), static_cast<uint8_t>(params.size() >> 8)};
    out.insert(out.end(), params.begin(), params.end());
    return out;
  };
  struct Case {
    const char *label;
    bool powered;
    uint8_t status;
    uint16_t answer_event;
    uint32_t code;
  };
  const Case cases[] = {
      {"on, complete", true, 0x00, 0x0001, kDriverSuccess},
      {"off, complete", false, 0x00, 0x0001, kDriverSuccess},
      {"invalid index", true, 0x11, 0x0002, kDriverNotFound},
      {"busy", true, 0x0A, 0x0002, kDriverDeviceError},
      {"rfkilled", true, 0x12, 0x0001, kDriverOffline},
      {"other failure", false, 0x03, 0x0001, kDriverDeviceError},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair), 0);
    std::vector<uint8_t> received;
    std::thread kernel([&] {
      uint8_t buffer[64];
      ssize_t n = read(pair[1], buffer, sizeof buffer);
      if (n > 0) received.assign(buffer, buffer + n);
      // Unrelated traffic first: a settings event, an answer for another controller, a stub.
      std::vector<std::vector<uint8_t>> answers = {
          event(0x0006, 3, {0x81, 0, 0, 0}),
          event(0x0001, 4, {0x05, 0x00, 0x00, 0x81, 0, 0, 0}),
          event(0x0001, 3, {0x04, 0x00, 0x00}),  // another command's answer
          {0x01, 0x00},
          event(c.answer_event, 3, {0x05, 0x00, c.status, 0x81, 0, 0, 0}),
      };
      for (const auto &a : answers)
        if (write(pair[1], a.data(), a.size()) < 0) return;
    });
    log_capture_begin();
    EXPECT_EQ(mgmt_set_powered(pair[0], 3, c.powered, "mgmt:3"), c.code);
    std::string log = log_capture_end();
    kernel.join();
    close(pair[0]);
    close(pair[1]);
    EXPECT_EQ(received, bytes({0x05, 0x00, 0x03, 0x00, 0x01, 0x00, c.powered ? 1 : 0}));
    if (c.status == 0) {
      EXPECT_EQ(log, "");
    } else {
      char line[96];
      snprintf(line, sizeof line, "error Tarnwick: Driver mgmt:3: Set Powered answered status 0x%02X\n", c.status);
      EXPECT_EQ(log, line);
    }
  }
}

// A management socket that closes before answering ends the wait with an I/O error.
TEST(MgmtEndpoint, ClosedSocketEndsTheWait) {
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair), 0);
  std::thread kernel([&] {
    uint8_t buffer[16];
    if (read(pair[1], buffer, sizeof buffer) > 0) close(pair[1]);
  });
  log_capture_begin();
  EXPECT_EQ(mgmt_set_powered(pair[0], 0, true, "mgmt:0"), kDriverIoError);
  kernel.join();
  EXPECT_EQ(log_capture_end(), "error Tarnwick: Driver mgmt:0: management socket closed: end of stream\n");
  close(pair[0]);
}
