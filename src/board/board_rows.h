// SPDX-License-Identifier: Apache-2.0
// Catalogue rows added at run time from the board files (platform/board_files.h).
#pragma once

// Adds a row for every well-formed board file, once per process (start-up
// calls it); a malformed file is logged and left out.
void board_rows_register();
// Forgets the rows registered (the catalogue is reset beside it).
void board_rows_reset();
