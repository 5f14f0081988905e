// SPDX-License-Identifier: Apache-2.0
// Arbitrary calibration blobs for each kind of chip: every byte the controller
// receives in a calibration command comes from the blob of that kind, and
// oversized or malformed blobs end in a status, never a read past them.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bcm/calibration.h"
#include "fuzz_world.h"

namespace {

using Blob = std::vector<uint8_t>;

// velmar, tx, tx_ext, rx; absent when the input says so.
struct Blobs {
  Blob data[4];
  bool present[4] = {};
};
Blobs blobs;

int give(int which, uint8_t **out, uint16_t *length) {
  if (!blobs.present[which]) return -1;
  *out = static_cast<uint8_t *>(malloc(blobs.data[which].size() + 1));
  // An empty blob's data() may be null, which memcpy must not be given.
  std::copy(blobs.data[which].begin(), blobs.data[which].end(), *out);
  *length = static_cast<uint16_t>(blobs.data[which].size());
  return 0;
}
int give_velmar(uint8_t **out, uint16_t *length) { return give(0, out, length); }
int give_tx(uint8_t **out, uint16_t *length) { return give(1, out, length); }
int give_tx_ext(uint8_t **out, uint16_t *length) { return give(2, out, length); }
int give_rx(uint8_t **out, uint16_t *length) { return give(3, out, length); }
const CalibrationSource kFuzzSource = {give_velmar, give_tx, give_tx_ext, give_rx};

constexpr const char *kChips[] = {"BCM4355B3", "BCM4355C0", "BCM43430B1", "BCM4350C5"};
// Blob lengths the parsers treat specially, picked by the input; else a byte-sized length.
// 58881 is one byte more velmar data than 256 chunks hold (refused at once); a
// full 256 chunks would only make runs slow.
constexpr uint16_t kLengths[] = {20, 206, 320, 1356, 1360, 1400, 230, 231, 2300, 58881};

bool inside(const Blob &blob, const SimBytes &piece) {
  return !piece.empty() && std::search(blob.begin(), blob.end(), piece.begin(), piece.end()) != blob.end();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 5) return 0;
  fuzzworld::World &w = fuzzworld::set_up();
  const char *chip = kChips[data[0] % 4];
  size_t at = 5;
  for (int i = 0; i < 4; i++) {
    uint8_t pick = data[1 + i];
    blobs.present[i] = pick != 0xFF;
    size_t length = pick & 0x80 ? kLengths[pick % 10] : pick;
    blobs.data[i].assign(length, 0);
    for (size_t j = 0; j < length && at < size; j++) blobs.data[i][j] = data[at++];
    // Extended TX with the record count the parser looks for, now and then.
    if (i == 2 && length >= 12 && (pick & 1)) blobs.data[i][8] = 32, blobs.data[i][9] = blobs.data[i][10] = blobs.data[i][11] = 0;
  }
  fuzzworld::open_sim();
  fuzzworld::begin_run();
  int status = bcm_load_calibration_for(chip, kFuzzSource);
  if (status < -1 || status > 1) abort();

  for (const SimPacket &p : w.sim->packets()) {
    if (p.kind != SimPacketKind::Command) abort();
    SimBytes params = p.params();
    switch (p.opcode()) {
      case 0xFD97: {  // velmar chunk: 3 bytes of its own, then data, zero-filled
        SimBytes chunk(params.begin() + 3, params.end());
        while (!chunk.empty() && chunk.back() == 0) chunk.pop_back();
        if (!chunk.empty() && !inside(blobs.data[0], chunk)) abort();
        break;
      }
      case 0xFD18:
        if (!inside(blobs.data[1], params) && !inside(blobs.data[2], params)) abort();
        break;
      case 0xFD1E:
        if (SimBytes(blobs.data[3].begin(), blobs.data[3].end()) != params) abort();
        break;
      default:
        abort();  // calibration sends nothing else
    }
  }
  fuzzworld::end_run();
  return 0;
}
