// HCD firmware download.
#pragma once

void set_firmware_name(const char *name);
const char *get_firmware_name();
