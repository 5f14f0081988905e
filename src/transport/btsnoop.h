// SPDX-License-Identifier: Apache-2.0
// HCI traces: TARNWICK_BTSNOOP=<file> records every packet that crosses the
// transport as a btsnoop file (version 1, datalink 1002 H4: each record is
// one H4 packet, type byte first).
//
// Unset or empty, every call does nothing. The file is opened at the first
// packet: created with mode 0600 (traces can carry keys), appended to when it
// already holds an H4 btsnoop trace, left alone when it holds anything else,
// and never written through a link, into a FIFO or into someone else's file
// (base/safe_open.h).
// Every record is one write(2), so a trace cut short by a kill stays readable.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/types.h>

enum class BtsnoopDirection { Sent, Received };

// One whole packet (a driver pipe packet): bytes start with the H4 type byte.
void btsnoop_packet(BtsnoopDirection direction, const uint8_t *bytes, size_t length);

// A UART's byte stream, fed with every read or write result in order. Bytes
// are framed as H4 (received: ACL, SCO and event packets; sent: command, ACL
// and SCO packets) and each packet is recorded when complete. Bytes that
// start no packet are recorded as they came, one record per call. A result of
// 0, or -1 with an errno other than EINTR/EAGAIN, means the line failed: the
// packet in progress is recorded as far as it got (a short record).
void btsnoop_stream(BtsnoopDirection direction, const uint8_t *bytes, ssize_t result);

// Records whatever packet is still in progress in either stream as cut; for
// a close of the line.
void btsnoop_stream_end();

// Closes the trace and forgets the setting, so the next packet reads
// TARNWICK_BTSNOOP again.
void btsnoop_reset();
