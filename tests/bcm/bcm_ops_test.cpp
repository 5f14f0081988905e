// SPDX-License-Identifier: Apache-2.0
// Address parsing, the kernel-driver transport path and readers fed slowly.
#include <gtest/gtest.h>

#include <thread>
#include <unistd.h>

#include "bcm/bcm.h"
#include "bcm/hcd.h"
#include "hcd_fixtures.h"
#include "script_peer.h"

using namespace bcmtest;

// Addresses are six hex pairs at fixed places, stored last pair first; short texts are refused.
TEST(BcmParseBdaddr, Table) {
  struct Case {
    const char *text;
    int status;
    Bytes out;
  };
  const Case cases[] = {
      {"00:11:22:33:44:55", 0, {0x55, 0x44, 0x33, 0x22, 0x11, 0x00}},
      {"aA-bB-cC-dD-eE-fF", 0, {0xFF, 0xEE, 0xDD, 0xCC, 0xBB, 0xAA}},
      {"0G:11:22:33:44:55 trailing", 0, {0x55, 0x44, 0x33, 0x22, 0x11, 0x00}},
      {"zz:zz:zz:zz:zz:zz", 0, {0, 0, 0, 0, 0, 0}},
      {"00:11:22:33:44:5", -1, {9, 9, 9, 9, 9, 9}},
      {"", -1, {9, 9, 9, 9, 9, 9}},
      {nullptr, -1, {9, 9, 9, 9, 9, 9}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text ? c.text : "null");
    uint8_t out[6] = {9, 9, 9, 9, 9, 9};
    EXPECT_EQ(bcm_parse_bdaddr(c.text, out), c.status);
    EXPECT_EQ(Bytes(out, out + 6), c.out);
  }
}

// On the kernel-driver transport (handle 0) the packets the UART form writes directly go through write_raw.
TEST(BcmDriverTransport, DirectPacketsGoThroughWriteRaw) {
  struct Case {
    const char *name;
    int (*run)();
    Bytes packet;
  };
  const Case cases[] = {
      {"address", [] { return bcm_set_bdaddr(0, "00:11:22:33:44:55"); },
       {0x01, 0x01, 0xFC, 0x06, 0x55, 0x44, 0x33, 0x22, 0x11, 0x00}},
      {"baud", [] { return bcm_set_baud(0, "3000000"); }, {0x01, 0x18, 0xFC, 0x06, 0x00, 0x00, 0xC0, 0xC6, 0x2D, 0x00}},
      {"sleep", [] { return bcm_set_sleep_mode(0, "1,2,3,4,5,6,7,8,9,10"); },
       {0x01, 0x27, 0xFC, 0x0C, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 0, 0}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ScriptPeer peer(ScriptPeer::acknowledge, /*driver=*/true);
    ASSERT_EQ(transport.handle, 0);
    EXPECT_EQ(c.run(), 0);
    EXPECT_EQ(peer.received(), std::vector<Bytes>{c.packet});
  }
}

// With no device open the direct writes fail without touching any descriptor.
TEST(BcmDriverTransport, NoDeviceNoWrite) {
  transport_reset();
  EXPECT_EQ(bcm_set_bdaddr(0, "00:11:22:33:44:55"), -1);
  EXPECT_EQ(errno, ENODEV);
  EXPECT_EQ(bcm_set_baud(0, "115200"), -1);
  EXPECT_EQ(bcm_set_sleep_mode(0, "1,2,3,4,5,6,7,8,9,10"), -1);
}

// A file reader fed one byte at a time through a pipe still gets whole records.
TEST(HcdReader, PipeFedByteByByte) {
  Bytes file;
  for (int i = 0; i < 12; i++) file = cat({file, record(0xFC4C, Bytes(static_cast<size_t>(i * 20 + 1), static_cast<uint8_t>(i)), i % 2)});
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  std::thread writer([&] {
    for (uint8_t b : file)
      if (write(fds[1], &b, 1) != 1) break;
    close(fds[1]);
  });
  hcd_file_reader_begin(fds[0]);
  std::vector<Bytes> got;
  uint8_t buffer[kHcdRecordBufferSize];
  int n;
  while ((n = hcd_file_reader(buffer)) > 0) got.emplace_back(buffer, buffer + n);
  writer.join();
  close(fds[0]);
  EXPECT_EQ(n, 0);
  EXPECT_EQ(got, expected_packets(file));
  EXPECT_EQ(got.size(), 12u);
}

// The image reader given no buffer reads nothing and reports the end.
TEST(HcdReader, ImageReaderWithoutBuffer) { EXPECT_EQ(hcd_image_reader(nullptr), 0); }
