// SPDX-License-Identifier: Apache-2.0
// The distribution's firmware files for a catalogue row, and the rule that a
// built-in stand-in never reaches a controller by surprise.
#pragma once

#include <string>
#include <vector>

#include "identify/catalogue.h"

// <root> + TARNWICK_FIRMWARE_FOLDER, else the build's folder (/lib/firmware/brcm).
std::string firmware_folder();

// The names the kernel's Broadcom driver looks for, in its order:
// "<chip>.<board>.hcd" (board: the device tree's first root compatible with
// '/' made '-', when there is a tree), "<chip>.hcd", then its generic
// "BCM.<board>.hcd" and "BCM.hcd", where chip is the row's file name up to
// its first '_' or '.' ("BCM4345C0.hcd" and
// "BCM4350C5_3.3.408.1571_fenwick_..." give BCM4345C0 and BCM4350C5).
std::vector<std::string> firmware_folder_names(const FirmwareEntry *row);

// The first of those names that is a readable file in the folder.
bool firmware_folder_find(const FirmwareEntry *row, std::string *path);

// True when TARNWICK_STANDIN_FIRMWARE is "1": stand-ins may be sent (to a simulator).
bool standin_firmware_allowed();

// The one line that says which file to install, and where.
std::string firmware_install_hint(const FirmwareEntry *row);
