// SPDX-License-Identifier: Apache-2.0
// The pipe call layout of the kernel HCI driver ("KolvaBTHci"), shared by the
// program's client and the driver endpoints that answer it.
//
// A method call of selector 2 (write) or 3 (read) carries N PipeDescriptors
// as its structure input and gets N PipeResults as its structure output. The
// pipe packets travel in the call's one segment (to the driver for a write,
// from it for a read); a descriptor's 32-bit address field holds the offset
// of its packet inside that segment, so nothing depends on pointer width.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr const char *kKolvaBTHciService = "KolvaBTHci";

// Method selectors.
inline constexpr uint32_t kKolvaBTHciOpen = 0;
inline constexpr uint32_t kKolvaBTHciClose = 1;
inline constexpr uint32_t kKolvaBTHciWrite = 2;
inline constexpr uint32_t kKolvaBTHciRead = 3;

// Pipe 0 carries packets to the controller, pipe 5 its HCI events.
inline constexpr uint8_t kPipeHostToController = 0;
inline constexpr uint8_t kPipeEvents = 5;
inline constexpr uint32_t kPipeHostToControllerSlot = 263;
inline constexpr uint32_t kPipeEventsSlot = 262;

// Pipe packet: length L (16-bit LE, type byte included), sequence number,
// reserved byte, then the L bytes of the H4 packet.
inline constexpr size_t kPipePacketHeader = 4;
inline constexpr size_t kPipeDescriptorSize = 16;
inline constexpr size_t kPipeResultSize = 8;

struct PipeDescriptor {
  uint8_t pipe;
  uint8_t packets;     // packets in the buffer (the program always sends 1)
  uint32_t slot_size;  // bytes of room per packet
  uint32_t address;    // offset of the pipe packet in the call's segment
};

struct PipeResult {
  uint32_t status;      // a driver return code, 0 = success
  uint8_t transferred;  // packets transferred
};

// Byte forms; padding and reserved fields are written as 0.
void pipe_descriptor_put(uint8_t *out, const PipeDescriptor &descriptor);
PipeDescriptor pipe_descriptor_get(const uint8_t *in);
void pipe_result_put(uint8_t *out, const PipeResult &result);
PipeResult pipe_result_get(const uint8_t *in);

// Writes a pipe packet header in front of an H4 packet of length bytes.
void pipe_packet_header_put(uint8_t *out, uint16_t length, uint8_t sequence);
