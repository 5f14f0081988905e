// SPDX-License-Identifier: Apache-2.0
// Every process-wide record of the program, and one routine that puts them
// all back as they are at start-up. The test suite calls it before each test,
// so no test depends on what an earlier one left behind.
#pragma once

// The records, by owner:
//   transport   the current device (transport), the wait limit (read again),
//               the drain's queue probe
//   platform    the management driver connection, the malformed registry
//               files already reported, the read scope and what was read
//               in it (registry, board files, boot blob)
//   ulx         the last reported software version (ulx_version)
//   identify    the product hash, chip, WLAN vendor and manufacturer caches,
//               the name of the firmware last downloaded
//   catalogue   the rows and regulatory tables, the remembered row, each
//               row's image read position
//   bcm         the HCD file and its read-ahead block, the override file,
//               the file a subversion list chose, the regulatory store
//   power       the held control lines, the pulse sleep
//   base        the sleep hook, the command runner
//   shell       service mode, line-editor history, getopt's state
// Closes what is open (device, lines, driver connection) and resets the rest.
void process_state_reset();
