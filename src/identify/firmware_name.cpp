// SPDX-License-Identifier: Apache-2.0
#include "identify/firmware_name.h"

#include <cstddef>
#include <cstdio>

namespace {

// Keeps one name in a static buffer that the setter overwrites and the getter hands out by
// pointer, so a later set or reset changes text already handed out.
constexpr size_t kFirmwareNameSize = 1024;
char firmware_name[kFirmwareNameSize];

}  // namespace

void set_firmware_name(const char *name) {
  snprintf(firmware_name, sizeof firmware_name, "%s", name ? name : "");
}

const char *get_firmware_name() { return firmware_name; }

void firmware_name_reset() { firmware_name[0] = '\0'; }
