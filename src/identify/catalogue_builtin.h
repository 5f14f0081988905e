// SPDX-License-Identifier: Apache-2.0
// The built-in catalogue rows, generated at build time from the manifest in
// data/catalogue/. Before main their regulatory tables are registered (each
// logged) and the rows handed to the catalogue, which adds them when first
// looked at.
#pragma once

#include <cstddef>
#include <cstdint>

#include "identify/catalogue.h"

// The boot script a row carries; the init and deep-sleep scripts are the same
// for every row.
enum class BootVariant : uint8_t { A, B, C, D };
inline constexpr int kBootVariantCount = 4;

// Scripts a row gets, by boot variant (null where a script is not built in).
struct BuiltinScripts {
  BuiltinScript boot;
  BuiltinScript init;
  BuiltinScript deepsleep;
};
extern const BuiltinScripts builtin_scripts[kBootVariantCount];

// One generated row, as the manifest gives it.
struct BuiltinRow {
  const char *board;  // code name; product_hash is its SHA-1
  const char *product_hash;
  const char *chip;
  const char *vendor;
  const char *file_name;
  BootVariant boot_variant;
  const uint8_t *regulatory;  // table registered just before the row, or null
  const uint8_t *image_data;
  uint32_t image_length;
  bool image_from_firmware_dir;  // false: a generated stand-in
};

size_t builtin_row_count();
const BuiltinRow *builtin_row(size_t index);

// Registers every built-in row (and its regulatory table) in manifest order,
// at once; tests call it after catalogue_clear().
void catalogue_register_builtin();

char boot_variant_letter(BootVariant variant);
