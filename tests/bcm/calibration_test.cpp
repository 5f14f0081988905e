// SPDX-License-Identifier: Apache-2.0
// Calibration and regulatory data: which commands each chip gets for each kind of board data.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <optional>

#include "base/log.h"
#include "bcm/calibration.h"
#include "broadcom_sim.h"

using namespace bcmtest;

namespace {

// The board's data as a test sets it; absent properties answer 6.
struct BoardData {
  // An unset optional is a property the board lacks; an empty SimBytes is one that is present with
  // zero bytes. The two lead to different results.
  std::optional<SimBytes> velmar, tx, tx_ext, rx;
};
// CalibrationSource holds plain function pointers without a context, so the getters read this
// global. A test sets it before it loads.
BoardData board;

// Hands out a fresh malloc buffer, one byte larger than the data so that a zero length still asks
// for memory. The length has 16 bits, enough for the largest blob here, 58881 bytes.
int give(const std::optional<SimBytes> &blob, uint8_t **data, uint16_t *length) {
  if (!blob) return 6;
  *length = static_cast<uint16_t>(blob->size());
  *data = static_cast<uint8_t *>(malloc(blob->size() + 1));
  // The data pointer of an empty vector may be null, which memcpy must not get even for zero
  // bytes.
  if (!blob->empty()) memcpy(*data, blob->data(), blob->size());
  return 0;
}
int velmar(uint8_t **d, uint16_t *l) { return give(board.velmar, d, l); }
int tx(uint8_t **d, uint16_t *l) { return give(board.tx, d, l); }
int tx_ext(uint8_t **d, uint16_t *l) { return give(board.tx_ext, d, l); }
int rx(uint8_t **d, uint16_t *l) { return give(board.rx, d, l); }
// The order is positional: velmar, TX, extended TX, RX.
const CalibrationSource kTestBoard = {velmar, tx, tx_ext, rx};

// Values wrap at 256 and, with a step of 3, repeat only after 256 bytes, so shifted or swapped
// pieces show up. Different seeds tell the blobs apart.
SimBytes pattern(size_t n, uint8_t seed) {
  SimBytes b(n);
  for (size_t i = 0; i < n; i++) b[i] = static_cast<uint8_t>(seed + i * 3);
  return b;
}

// Extended TX data: 8 unused bytes, the count, 32 records of 42 bytes, 4 unused bytes.
SimBytes extended_tx(uint32_t count, size_t length = 1360) {
  SimBytes b = pattern(length, 0x40);
  // The count takes bytes 8 to 11, lowest first; a shorter blob has no room for it and keeps the
  // plain pattern.
  if (length >= 12) {
    b[8] = static_cast<uint8_t>(count);
    b[9] = static_cast<uint8_t>(count >> 8);
    b[10] = b[11] = 0;
  }
  return b;
}

struct Sent {
  uint16_t opcode;
  size_t length;
};

}  // namespace

// Reduces the recorded packets to opcode and parameter count, enough to compare which commands
// went out. The contents are checked through kept() instead.
class Calibration : public BroadcomSim {
 protected:
  std::vector<Sent> sent() {
    std::vector<Sent> out;
    // Byte 0 is the packet type, then come the opcode, low byte first, and the parameter count: 01
    // 97 FD E9 becomes 0xFD97 with 233.
    for (const SimBytes &p : commands_sent()) out.push_back({static_cast<uint16_t>(p[1] | p[2] << 8), p[3]});
    return out;
  }
  // Comparing text lets a failure print both whole sequences. Opcodes appear in decimal, so 0xFD97
  // with 233 reads "64919/233".
  static std::string describe(const std::vector<Sent> &v) {
    std::string s;
    for (const Sent &x : v) s += std::to_string(x.opcode) + "/" + std::to_string(x.length) + " ";
    return s;
  }
};

// Every chip and data size gets the commands of its row and the log lines of its case.
TEST_F(Calibration, ChipsAndDataSizes) {
  struct Case {
    const char *name;
    const char *chip;
    BoardData data;
    std::vector<Sent> expected;  // opcode and count of one run of equal commands
    int status;
    const char *log;
  };
  // Expands each pair into that many equal entries, so 0xFD97 with a count of 3 gives three
  // commands in a row.
  auto runs = [](std::initializer_list<std::pair<Sent, int>> groups) {
    std::vector<Sent> out;
    for (auto &[s, n] : groups)
      for (int i = 0; i < n; i++) out.push_back(s);
    return out;
  };
  // Velmar goes out in 230-byte pieces behind a 3-byte header: 461 bytes need three commands of
  // 233. Plain TX goes in 20-byte pieces, 320 bytes making 16. Empty velmar sends nothing and does
  // not fall back to TX and RX. Both TX and RX must be present and of valid size before either is
  // sent, and a missing one is reported ahead of a bad size. Refused data still returns 0, so only
  // the log and the commands tell the cases apart.
  const Case cases[] = {
      {"velmar of 461 bytes", "BCM4355C0", {pattern(461, 1), pattern(320, 2), {}, pattern(206, 3)},
       runs({{{0xFD97, 233}, 3}}), 0, ""},
      {"velmar of 230 bytes", "BCM43430B1", {pattern(230, 1), {}, {}, {}}, runs({{{0xFD97, 233}, 1}}), 0, ""},
      {"velmar of 0 bytes", "BCM4355B3", {SimBytes{}, {}, {}, pattern(206, 3)}, {}, 0, ""},
      {"velmar of 256 chunks", "BCM4355C0", {pattern(256 * 230, 1), {}, {}, {}}, runs({{{0xFD97, 233}, 256}}), 0, ""},
      {"velmar of 257 chunks", "BCM4355C0", {pattern(256 * 230 + 1, 1), {}, {}, {}}, {}, 0,
       "error Tarnwick: Velmar cal data too large: 58881 bytes, at most 58880\n"},
      {"no velmar, TX and RX", "BCM43430B1", {{}, pattern(320, 2), {}, pattern(206, 3)},
       runs({{{0xFD18, 20}, 16}, {{0xFD1E, 206}, 1}}), 0,
       "default Tarnwick: No velmar cal data. Load extended calibration for Quorl\n"},
      {"other chip ignores velmar", "BCM4350C5", {pattern(461, 1), pattern(20, 2), {}, pattern(206, 3)},
       runs({{{0xFD18, 20}, 1}, {{0xFD1E, 206}, 1}}), 0, ""},
      {"1360 bytes of TX", "BCM4350C5", {{}, pattern(1360, 2), {}, pattern(206, 3)},
       runs({{{0xFD18, 20}, 68}, {{0xFD1E, 206}, 1}}), 0, ""},
      {"TX of 300 bytes", "BCM4350C5", {{}, pattern(300, 2), {}, pattern(206, 3)}, {}, 0,
       "error Tarnwick: Invalid TX calibration data size.\n"},
      {"RX of 205 bytes", "BCM4350C5", {{}, pattern(20, 2), {}, pattern(205, 3)}, {}, 0,
       "error Tarnwick: Invalid RX calibration data size.\n"},
      {"RX missing", "BCM4350C5", {{}, pattern(300, 2), {}, {}}, {}, 0,
       "error Tarnwick: No cal data here, move along: 6\n"},
      {"TX missing", "BCM4350C5", {{}, {}, {}, pattern(206, 3)}, {}, 0,
       "error Tarnwick: No cal data here, move along: 6\n"},
      {"extended TX", "BCM4355B3", {{}, pattern(20, 2), extended_tx(32), pattern(206, 3)},
       runs({{{0xFD18, 42}, 32}, {{0xFD1E, 206}, 1}}), 0,
       "default Tarnwick: No velmar cal data. Load extended calibration for Quorl\n"},
      {"extended TX count 31", "BCM4355B3", {{}, {}, extended_tx(31), pattern(206, 3)}, {}, 0,
       "default Tarnwick: No velmar cal data. Load extended calibration for Quorl\n"
       "error Tarnwick: Invalid calibration data size for 4355B3 : 0x1f\n"},
      {"extended TX of 320 bytes", "BCM4355B3", {{}, {}, extended_tx(32, 320), pattern(206, 3)}, {}, 0,
       "default Tarnwick: No velmar cal data. Load extended calibration for Quorl\n"
       "error Tarnwick: Extended TX calibration data too short: 320 bytes, 1356 needed\n"},
      {"no chip", nullptr, {{}, pattern(20, 2), {}, pattern(206, 3)}, {}, 0,
       "error Tarnwick: No chip name known; calibration data not loaded\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    board = c.data;
    // The packet record and the kept values are separate, so both are emptied; otherwise data of
    // the previous case would count towards this one.
    sim.clear_record();
    sim.modify([](SimState &s) {
      s.values.erase("velmar");
      s.values.erase("tx_cal");
      s.values.erase("rx_cal");
    });
    log_capture_begin();
    EXPECT_EQ(bcm_load_calibration_for(c.chip, kTestBoard), c.status);
    EXPECT_EQ(log_capture_end(), c.log);
    std::vector<Sent> got = sent();
    EXPECT_EQ(describe(got), describe(c.expected));
  }
}

// Velmar chunks carry the count still to come and the data, zero-padded in the last.
TEST_F(Calibration, VelmarChunkLayout) {
  board = {pattern(461, 1), {}, {}, {}};
  ASSERT_EQ(bcm_load_calibration_for("BCM4355C0", kTestBoard), 0);
  SimBytes kept_chunks = kept("velmar");
  ASSERT_EQ(kept_chunks.size(), 3u * 233u);
  SimBytes data = *board.velmar;
  for (size_t i = 0; i < 3; i++) {
    SCOPED_TRACE(i);
    const uint8_t *chunk = kept_chunks.data() + i * 233;
    EXPECT_EQ(chunk[0], 0x03);
    // The count runs 2, 1, 0 over the three chunks, low byte first, so the last chunk carries
    // zero.
    EXPECT_EQ(chunk[1] | chunk[2] << 8, static_cast<int>(2 - i));
    // Two full chunks take 460 of the 461 bytes, leaving one data byte and 229 zeros for the last.
    size_t take = i < 2 ? 230 : 1;
    EXPECT_EQ(SimBytes(chunk + 3, chunk + 3 + take), SimBytes(data.begin() + i * 230, data.begin() + i * 230 + take));
    EXPECT_EQ(SimBytes(chunk + 3 + take, chunk + 233), SimBytes(230 - take, 0));
  }
}

// A CRC error on a chunk is logged and the rest still go out.
TEST_F(Calibration, VelmarCrcErrorsAreLoggedAndSkipped) {
  // 300 bytes make two chunks, of 230 and 70 data bytes. Each gets the error, hence two log lines,
  // and both must still be kept.
  sim.modify([](SimState &s) { s.values["velmar_crc"] = {0x01}; });
  board = {pattern(300, 1), {}, {}, {}};
  log_capture_begin();
  EXPECT_EQ(bcm_load_calibration_for("BCM4355C0", kTestBoard), 0);
  EXPECT_EQ(log_capture_end(), "error Tarnwick: CRC error in Cal data\nerror Tarnwick: CRC error in Cal data\n");
  EXPECT_EQ(kept("velmar").size(), 2u * 233u);
}

// TX pieces and RX data reach the controller unchanged and in order.
TEST_F(Calibration, PiecesArriveUnchanged) {
  board = {{}, {}, extended_tx(32), pattern(206, 9)};
  ASSERT_EQ(bcm_load_calibration_for("BCM4355B3", kTestBoard), 0);
  SimBytes ext = *board.tx_ext;
  // Bytes 12 to 1355 are the 32 records of 42 bytes, 1344 in all. The leading 12 bytes and the
  // last 4 are not sent.
  EXPECT_EQ(kept("tx_cal"), SimBytes(ext.begin() + 12, ext.begin() + 1356));
  EXPECT_EQ(kept("rx_cal"), *board.rx);
}

// The regulatory table goes only to the two chips that take it.
TEST_F(Calibration, RegulatoryTablePerChip) {
  SimBytes table = pattern(210, 5);
  // Only a pointer is passed, with no length, so the table must hold the full 210 bytes.
  add_regulatory_data(table.data());
  struct Case {
    const char *chip;
    bool sent;
  };
  for (const Case &c : {Case{"BCM4355C0", true}, Case{"BCM43430B1", true}, Case{"BCM4355B3", false},
                        Case{"BCM4350C5", false}, Case{nullptr, false}}) {
    SCOPED_TRACE(c.chip ? c.chip : "no chip");
    sim.clear_record();
    // Erased for each chip, or the table kept for an earlier one would hide that a later chip got
    // nothing.
    sim.modify([](SimState &s) { s.values.erase("regulatory"); });
    bcm_load_regulatory_for(c.chip);
    EXPECT_EQ(kept("regulatory"), c.sent ? table : SimBytes{});
    EXPECT_EQ(commands_sent().size(), c.sent ? 1u : 0u);
  }
}

// A failed regulatory command is logged.
TEST_F(Calibration, RegulatoryFailureIsLogged) {
  SimBytes table = pattern(210, 5);
  add_regulatory_data(table.data());
  sim.modify([](SimState &s) { s.values["regulatory_status"] = {0x0C}; });
  log_capture_begin();
  bcm_load_regulatory_for("BCM4355C0");
  // The debug line comes first because the load fetches the table from the store before it sends
  // it.
  EXPECT_EQ(log_capture_end(),
            "debug Tarnwick: get regulatory data.\nerror Tarnwick: Error in sending regulatory data\n");
}

// The store keeps a private copy of the table added last.
TEST(RegulatoryStore, KeepsACopyOfTheLastTable) {
  uint8_t first[210], second[210];
  memset(first, 1, sizeof first);
  memset(second, 2, sizeof second);
  log_capture_begin();
  EXPECT_EQ(add_regulatory_data(first), 0);
  EXPECT_EQ(add_regulatory_data(second), 0);
  // Changing the caller's array after the add exposes a store that kept only the pointer: it would
  // answer 3, and one that kept the first table would answer 1.
  memset(second, 3, sizeof second);
  const uint8_t *got = get_regulatory_data();
  EXPECT_EQ(log_capture_end(),
            "debug Tarnwick: add regulatory data\ndebug Tarnwick: add regulatory data\n"
            "debug Tarnwick: get regulatory data.\n");
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(SimBytes(got, got + 210), SimBytes(210, 2));
}

// Without an added table the store answers with the catalogue's last registration.
TEST(RegulatoryStore, FallsBackToTheCatalogueRegistrations) {
  const uint8_t *registered = regulatory_last();
  const uint8_t *got = get_regulatory_data();
  // Whether the catalogue registers a table depends on the build; with none, the store must answer
  // null too.
  if (!registered) {
    EXPECT_EQ(got, nullptr);
    return;
  }
  ASSERT_NE(got, nullptr);
  // Compares contents and not pointers, so the store may answer with a copy or with the registered
  // table itself.
  EXPECT_EQ(SimBytes(got, got + 210), SimBytes(registered, registered + 210));
}
