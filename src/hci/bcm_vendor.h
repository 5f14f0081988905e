// SPDX-License-Identifier: Apache-2.0
// Broadcom's own numbers: its company identifier, its vendor opcodes, the
// names and reply minimums the HCI wait gives some of them, and its chips by
// LMP subversion. Data only, kept in the HCI layer because the HCI wait is
// the lowest code that reads it; identification and the bcm support read it
// from here too.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "hci/command_row.h"

inline constexpr uint16_t kBcmCompanyId = 15;

// The high byte of the opcode of every record an HCD file may hold.
inline constexpr uint8_t kBcmHcdOpcodeHigh = 0xFC;

// Vendor commands (OGF 0x3F).
inline constexpr uint16_t kBcmOpWriteBdAddr = 0xFC01;
inline constexpr uint16_t kBcmOpUpdateBaudRate = 0xFC18;
inline constexpr uint16_t kBcmOpI2sGpio = 0xFC19;
// SCO routing (0 PCM, 1 the transport), then the PCM rate, frame type, sync and clock.
inline constexpr uint16_t kBcmOpScoPcmParams = 0xFC1C;
inline constexpr uint16_t kBcmOpWriteSleepMode = 0xFC27;
inline constexpr uint16_t kBcmOpDownloadMinidriver = 0xFC2E;
inline constexpr uint16_t kBcmOpWriteRam = 0xFC4C;
inline constexpr uint16_t kBcmOpLaunchRam = 0xFC4E;
inline constexpr uint16_t kBcmOpScoConfig = 0xFC61;
inline constexpr uint16_t kBcmOpRssiSweep = 0xFCFF;
inline constexpr uint16_t kBcmOpTxCalibration = 0xFD18;
inline constexpr uint16_t kBcmOpFactoryCalibrationRead = 0xFD1B;
inline constexpr uint16_t kBcmOpRxCalibration = 0xFD1E;
inline constexpr uint16_t kBcmOpVelmarChunk = 0xFD97;
inline constexpr uint16_t kBcmOpRegulatory = 0xFD98;
// The I2S PCM and GPIO pins to their inactive function.
inline constexpr uint16_t kBcmOpPcmPinsInactive = 0xFFAA;

// The vendor commands of the bring-up that messages name; none of their
// return parameters is read.
inline constexpr HciCommandRow kBcmCommandRows[] = {
    {kBcmOpWriteBdAddr, "Write BD_ADDR", 0},
    {kBcmOpUpdateBaudRate, "Update UART Baud Rate", 0},
    {kBcmOpWriteSleepMode, "Write Sleep Mode", 0},
    {kBcmOpDownloadMinidriver, "Download Minidriver", 0},
    {kBcmOpWriteRam, "Write RAM", 0},
    {kBcmOpLaunchRam, "Launch RAM", 0},
};

// The name of a Broadcom chip no row names.
inline constexpr const char *kBcmUnknownChip = "BCM";

// A local-name pattern that names the chip.
struct BcmNameRule {
  const char *contains;
  const char *chip;
};

// Chips that share a subversion tell themselves apart in the local name.
inline constexpr BcmNameRule kBcmNames2115[] = {{"4334A", "BCM4334A0"}, {"4364", "BCM4364A0"}};
inline constexpr BcmNameRule kBcmNames4109[] = {
    {"4345B", "BCM4345B1"}, {"43430B", "BCM43430B0"}, {"BCM43435B", "BCM43430B0"}};

struct BcmChipRow {
  uint16_t subversion;
  const char *chip;                   // null: decided by the local name
  std::span<const BcmNameRule> rules;  // the first pattern found wins, else kBcmUnknownChip
};

// Broadcom chips by LMP subversion.
inline constexpr BcmChipRow kBcmChips[] = {
    {0x2109, "BCM43342A0", {}},
    {0x2115, nullptr, kBcmNames2115},
    {0x2118, "BCM20710", {}},
    {0x2123, "BCM4345A0", {}},
    {0x2202, "BCM4330A1", {}},
    {0x2203, "BCM43342A1", {}},
    {0x4103, "BCM4330B1", {}},
    {0x4109, nullptr, kBcmNames4109},
    {0x410D, "BCM4334B1", {}},
    {0x410E, "BCM4355B0", {}},
    {0x4113, "BCM4330B0", {}},
    {0x4207, "BCM4355B2", {}},
    {0x420A, "BCM43430B1", {}},
    {0x4217, "BCM4329B1", {}},
    {0x430A, "BCM4355B3", {}},
    {0x4606, "BCM4324B5", {}},
    {0x6103, "BCM4355C0", {}},
    {0x610C, "BCM4350C2", {}},
    {0x610D, "BCM4329C0", {}},
    {0x6206, "BCM43452A2", {}},
    {0x6607, "BCM4350C5", {}},
    {0x8107, "BCM4325", {}},
};

