// SPDX-License-Identifier: Apache-2.0
// Ulx record streams: files and built-in images of H4-framed command
// records (01, opcode, length, parameters), each answered before the next.
#pragma once

#include <cstdint>
#include <cstdio>

#include "base/caller_files.h"

// Header (type byte, opcode, length) and the most parameters a record holds.
inline constexpr size_t kUlxRecordSize = 4 + 255;

// Fills buffer (kUlxRecordSize bytes) with one whole record, type byte
// first: its length, 0 at the end of the stream, -1 on an error.
using RecordReader = int (*)(uint8_t *buffer);

// Sends records until the reader ends. 0 at the end; -1 or the failing wait's
// result otherwise (errno EBADMSG when no chip is known or a record lacks 01).
int ulx_send_records(RecordReader reader);
// Readers of the open firmware file and of the platform's built-in image.
int ulx_read_file_record(uint8_t *buffer);
int ulx_read_image_record(uint8_t *buffer);

// Downloads the record file at path, a file a command is given unless the
// service owns it (base/caller_files.h). 0, or -1.
int ulx_load_file(const char *path, OpenFor who = OpenFor::Caller);
// Logs the file's stat result and, when it exists, its change time and
// size. The stat result (0 when the file exists).
int ulx_log_file_info(const char *path);

// The file ulx_load_file reads from, null outside a download.
extern FILE *ulx_firmware_file;
// Closes and forgets it (tests).
void ulx_records_reset();
