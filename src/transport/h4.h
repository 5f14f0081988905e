// H4 framing: one packet-type byte in front of every HCI packet on a UART.
#pragma once

#include <cstdint>

inline constexpr uint8_t kH4Command = 0x01;
inline constexpr uint8_t kH4Acl = 0x02;
inline constexpr uint8_t kH4Sco = 0x03;
inline constexpr uint8_t kH4Event = 0x04;
