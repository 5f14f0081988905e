// SPDX-License-Identifier: Apache-2.0
#include "bcm/calibration.h"

#include <cstring>

#include "base/free_deleter.h"
#include "base/log.h"
#include "base/numbers.h"
#include "hci/bcm_vendor.h"
#include "hci/hci.h"
#include "identify/identify.h"
#include "platform/devicetree.h"

namespace {

constexpr size_t kVelmarChunkData = 230;
constexpr size_t kVelmarChunkSize = 3 + kVelmarChunkData;
// The controller counts the chunks still to come in 8 bits.
constexpr size_t kVelmarMaxChunks = 256;
constexpr size_t kTxPiece = 20;
constexpr size_t kRxLength = 206;
constexpr size_t kExtCountOffset = 8;
constexpr size_t kExtRecordsOffset = 12;
constexpr size_t kExtRecordLength = 42;
constexpr uint32_t kExtRecordCount = 32;
constexpr size_t kExtNeeded = kExtRecordsOffset + kExtRecordCount * kExtRecordLength;

// What each chip gets; chips not listed get plain TX and RX data and no table.
struct ChipCalibration {
  const char *chip;
  bool velmar;
  bool extended_tx;
  bool regulatory;
};
constexpr ChipCalibration kChipCalibration[] = {
    {"BCM4355B3", true, true, false},
    {"BCM4355C0", true, false, true},
    {"BCM43430B1", true, false, true},
};
constexpr ChipCalibration kOtherChip = {"", false, false, false};

const ChipCalibration &chip_calibration(const char *chip) {
  for (const ChipCalibration &row : kChipCalibration)
    if (strcmp(row.chip, chip) == 0) return row;
  return kOtherChip;
}

using Blob = MallocPtr<uint8_t>;

struct Property {
  Blob data;
  uint16_t length = 0;
  int status = 0;
};

Property fetch(int (*getter)(uint8_t **, uint16_t *)) {
  Property p;
  uint8_t *data = nullptr;
  p.status = getter(&data, &p.length);
  p.data.reset(data);
  if (p.status != 0) p.length = 0;
  return p;
}

// Sends one vendor command and returns the Command Complete parameters.
void send(uint16_t opcode, const uint8_t *params, size_t length, uint8_t *reply) {
  size_t reply_length = 0;
  memset(reply, 0, 256);
  hci_exchange(opcode, params, length, reply, &reply_length, kEventCommandComplete);
}

int send_velmar(const Property &velmar) {
  size_t chunks = (velmar.length + kVelmarChunkData - 1) / kVelmarChunkData;
  if (chunks > kVelmarMaxChunks) {
    tlog_error("Velmar cal data too large: %u bytes, at most %zu", velmar.length, kVelmarMaxChunks * kVelmarChunkData);
    return -1;
  }
  uint8_t reply[256];
  for (size_t i = 0; i < chunks; i++) {
    uint8_t chunk[kVelmarChunkSize] = {};
    chunk[0] = 0x03;
    put_le16(chunk + 1, static_cast<uint16_t>(chunks - 1 - i));
    size_t offset = i * kVelmarChunkData;
    size_t take = velmar.length - offset < kVelmarChunkData ? velmar.length - offset : kVelmarChunkData;
    memcpy(chunk + 3, velmar.data.get() + offset, take);
    send(kBcmOpVelmarChunk, chunk, sizeof chunk, reply);
    if (reply[kReplyReturnOffset] != 0) tlog_error("CRC error in Cal data");
  }
  return 0;
}

int send_tx(const Property &tx, bool extended) {
  uint8_t reply[256];
  if (!extended) {
    for (size_t offset = 0; offset + kTxPiece <= tx.length; offset += kTxPiece)
      send(kBcmOpTxCalibration, tx.data.get() + offset, kTxPiece, reply);
    return 0;
  }
  if (tx.length < kExtNeeded) {
    tlog_error("Extended TX calibration data too short: %u bytes, %zu needed", tx.length, kExtNeeded);
    return -1;
  }
  uint32_t count = get_le32(tx.data.get() + kExtCountOffset);
  if (count != kExtRecordCount) {
    tlog_error("Invalid calibration data size for 4355B3 : 0x%x", count);
    return 0;
  }
  for (size_t i = 0; i < kExtRecordCount; i++)
    send(kBcmOpTxCalibration, tx.data.get() + kExtRecordsOffset + i * kExtRecordLength, kExtRecordLength, reply);
  return 1;
}

bool valid_tx_length(uint16_t length) { return length == 20 || length == 320 || length == 1360; }

}  // namespace

const CalibrationSource kDeviceTreeCalibration = {bt_velmar_calibration, bt_tx_calibration,
                                                  bt_tx_calibration_ext, bt_rx_calibration};

int bcm_load_calibration_for(const char *chip, const CalibrationSource &source) {
  if (!chip) {
    tlog_error("No chip name known; calibration data not loaded");
    return 0;
  }
  const ChipCalibration &row = chip_calibration(chip);
  if (row.velmar) {
    Property velmar = fetch(source.velmar);
    // Rejected data are only logged: -Q succeeds whatever the data, so a boot goes on.
    if (velmar.status == 0) {
      send_velmar(velmar);
      return 0;
    }
    tlog_default("No velmar cal data. Load extended calibration for Quorl");
  }

  Property rx = fetch(source.rx);
  if (rx.status != 0) {
    tlog_error("No cal data here, move along: %d", rx.status);
    return 0;
  }
  Property tx = fetch(row.extended_tx ? source.tx_ext : source.tx);
  if (tx.status != 0) {
    tlog_error("No cal data here, move along: %d", tx.status);
    return 0;
  }
  if (!valid_tx_length(tx.length)) {
    tlog_error("Invalid TX calibration data size.");
    return 0;
  }
  if (rx.length != kRxLength) {
    tlog_error("Invalid RX calibration data size.");
    return 0;
  }

  int sent = send_tx(tx, row.extended_tx);
  if (sent < 0 || (row.extended_tx && sent == 0)) return 0;
  uint8_t reply[256];
  send(kBcmOpRxCalibration, rx.data.get(), rx.length, reply);
  return 0;
}

int bcm_load_calibration() {
  return bcm_load_calibration_for(platform_identify_chip(), kDeviceTreeCalibration);
}

void bcm_load_regulatory_for(const char *chip) {
  if (!chip || !chip_calibration(chip).regulatory) return;
  const uint8_t *table = get_regulatory_data();
  if (!table) {
    tlog_error("No regulatory data registered; nothing sent");
    return;
  }
  uint8_t reply[256];
  send(kBcmOpRegulatory, table, kRegulatoryTableSize, reply);
  if (reply[kReplyStatusOffset] != 0) tlog_error("Error in sending regulatory data");
}

void bcm_load_regulatory() { bcm_load_regulatory_for(platform_identify_chip()); }

namespace {
// Registered before main by the catalogue; constant-initialised so the order is safe.
uint8_t regulatory_store[kRegulatoryTableSize];
bool regulatory_present = false;
}  // namespace

int add_regulatory_data(const uint8_t *table) {
  tlog_debug("add regulatory data");
  memset(regulatory_store, 0, sizeof regulatory_store);
  if (table) memcpy(regulatory_store, table, sizeof regulatory_store);
  regulatory_present = true;
  return 0;
}

void regulatory_store_reset() {
  memset(regulatory_store, 0, sizeof regulatory_store);
  regulatory_present = false;
}

const uint8_t *get_regulatory_data() {
  tlog_debug("get regulatory data.");
  if (!regulatory_present) {
    const uint8_t *registered = regulatory_last();
    if (!registered) return nullptr;
    memcpy(regulatory_store, registered, sizeof regulatory_store);
    regulatory_present = true;
  }
  return regulatory_store;
}
