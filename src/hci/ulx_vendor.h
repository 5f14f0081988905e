// SPDX-License-Identifier: Apache-2.0
// Kolva's Ulx numbers: the company identifier its controllers report beside
// the build's own (settings::kKolvaCompanyId), its opcodes and the chip names
// identification gives it. Data only, kept in the HCI layer beside the Ulx
// framing (hci/ulx.h), the lowest code that sends one; identification, the
// ulx support and the ulx command read them from here.
#pragma once

#include <cstdint>

inline constexpr uint16_t kUlxCompanyId = 13;

// Behind the management driver; otherwise the version query tells the FPGA
// from the rest, which are all named BGA.
inline constexpr const char *kUlxChipPellion = "ULX_PELLION";
inline constexpr const char *kUlxChipBga = "ULXBGA";
inline constexpr const char *kUlxChipFpga = "ULXFPGA";

inline constexpr uint16_t kUlxOpSetBdaddr = 0xFC06;
inline constexpr uint16_t kUlxOpScoRouting = 0xFE10;
// The second step of the SCO-over-HCI setup, without parameters.
inline constexpr uint16_t kUlxOpScoOverHci = 0xFE11;
// The version query, which also carries the bin ids.
inline constexpr uint16_t kUlxOpVersion = 0xFE1F;
inline constexpr uint16_t kUlxOpRandSeed = 0xFE44;
inline constexpr uint16_t kUlxOpSetBaud = 0xFF36;
// A record the controller takes without answering; the sender pauses instead.
inline constexpr uint16_t kUlxOpNoAnswer = 0xFF83;
