// SPDX-License-Identifier: Apache-2.0
// Catalogue rows added at run time from the board files (platform/board_files.h).
#pragma once

#include "board/builtin_scripts.h"

// Adds a row for every well-formed board file, once per process (start-up
// calls it); a malformed file is logged and left out.
void board_rows_register();
// The boot script's lines of a catalogue row, a board file's or a built-in
// one; empty when the row has none.
ScriptLines board_row_boot_lines(const FirmwareEntry *entry);
// Forgets the rows registered (the catalogue is reset beside it).
void board_rows_reset();
