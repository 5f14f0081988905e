// SPDX-License-Identifier: Apache-2.0
// The progress line of a Broadcom download (bcm -w, bcm -W).
#pragma once

#include "bcm/hcd.h"

// What a download reads, for the totals of its line: an open file (fd), this
// platform's built-in image (image), or neither (no totals).
struct HcdProgressSource {
  int fd = -1;
  bool image = false;
};

// Called by the download loop for each record of length bytes (type byte
// included) read from source and acknowledged by the controller. The first
// call of a download starts the line with the totals of the source.
void hcd_progress_record(HcdProgressSource source, int length);

// The download ended, however it ended.
void hcd_progress_end();

// Records in an HCD stream, counted without disturbing any reader: a record
// is [0x01] opcode (0xFC high byte) length parameters. Counting stops at the
// first byte that starts no record. at(context, offset, out) reads four
// bytes at offset, false past the end. wire_bytes (optional) gets the bytes
// the records take on the wire, each with its type byte.
using HcdPeek = bool (*)(const void *context, size_t offset, uint8_t *out);
size_t hcd_count_records(HcdPeek at, const void *context, size_t *wire_bytes);
