// SPDX-License-Identifier: Apache-2.0
// The name of the firmware last downloaded, whichever vendor's download set
// it: the service replies with it. Kept for the life of the process.
#pragma once

// Keeps name (null: none), cut to 1023 characters.
void set_firmware_name(const char *name);
// The name kept, "" when none was.
const char *get_firmware_name();
// Forgets the name, as at start-up.
void firmware_name_reset();
