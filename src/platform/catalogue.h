// The built-in firmware catalogue.
#pragma once

#include <cstdint>

struct FirmwareEntry;
using BuiltinScript = int (*)(const FirmwareEntry *row);

struct FirmwareEntry {
  const char *product_hash;
  const char *chip;
  const char *vendor;
  const char *file_name;
  uint32_t image_length;
  const uint8_t *image_data;
  BuiltinScript boot_script;
  BuiltinScript init_script;
  BuiltinScript deepsleep_script;
  uint32_t read_position;
};

int catalogue_find(const char *hash, const char *chip, const char *vendor);
const FirmwareEntry *catalogue_row(int index);
