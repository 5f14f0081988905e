// SPDX-License-Identifier: Apache-2.0
// The built-in firmware catalogue: one row per supported platform, filled
// at the first lookup from the built-in rows (and the board files'), looked
// up by the platform keys.
#pragma once

#include <cstddef>
#include <cstdint>

struct FirmwareEntry;

// A built-in default script; called with its row, returns a status.
using BuiltinScript = int (*)(const FirmwareEntry *row);

struct FirmwareEntry {
  const char *product_hash;  // 40 lowercase hex digits
  const char *chip;          // as identification names it (identify/identify.h)
  const char *vendor;        // catalogue vendor name, "ALL" for any vendor
  const char *file_name;     // the HCD file the image was made from
  uint32_t image_length;
  const uint8_t *image_data;  // read-only HCD record stream
  BuiltinScript boot_script;
  BuiltinScript init_script;
  BuiltinScript deepsleep_script;
  uint32_t read_position;  // where firmware_image_read continues
};

inline constexpr int kCatalogueCapacity = 256;
// Status of a registration that could not be added.
inline constexpr int kCatalogueAddFailed = 4661;

struct FirmwareCatalogue {
  FirmwareEntry *rows;  // kCatalogueCapacity zero-filled rows once the first is added
  int count;
};

// Adds a row, after the built-in rows; 0, or kCatalogueAddFailed (table full).
int catalogue_register(const char *product_hash, const char *chip, const char *vendor,
                       BuiltinScript boot_script, BuiltinScript init_script,
                       BuiltinScript deepsleep_script, const char *file_name,
                       uint32_t image_length, const uint8_t *image_data);

// First row (registration order) for hash, chip (null: any) and vendor (a row
// with "ALL" fits any vendor); -1 when none. A match with a chip is remembered
// and returned by every later call.
int catalogue_find(const char *hash, const char *chip, const char *vendor);

// Rows that are read from files (the board files'): add registers them,
// once, at the first lookup, count or row asked for, so that a start that
// never looks reads no file. catalogue_clear and catalogue_reset drop it.
using CatalogueRowSource = void (*)();
void catalogue_add_rows_when_needed(CatalogueRowSource add);
// The built-in rows' source, set before main: add registers them at the
// first lookup, count, row or registration, before any other row, and again
// after each catalogue_reset. Null: none.
void catalogue_add_builtin_rows(CatalogueRowSource add);

// Row by index, or null outside 0..count-1.
const FirmwareEntry *catalogue_row(int index);
int catalogue_count();

// This platform's row, or null.
const FirmwareEntry *platform_firmware_row();
// True when the row's image is a built-in stand-in (valid records of made-up
// bytes, generated when the build had no firmware file): never real firmware.
bool catalogue_image_is_standin(const FirmwareEntry *row);
// Marks an image as a stand-in; the built-in registration calls it.
void catalogue_note_standin(const uint8_t *image);

// File name of this platform's row, or null.
const char *default_firmware_name();

// Copies up to max further bytes of this platform's image: the count copied,
// 0 at the end (the next call starts over), -1 when the platform has no row
// or its row no image (a board file's).
int32_t firmware_image_read(uint32_t max, uint8_t *destination);

// Regulatory power tables registered at start-up, each with the row it goes
// with. The catalogue keeps the pointers (read-only data, not copied);
// the regulatory store of the Broadcom support takes its table from here.
inline constexpr size_t kRegulatoryTableSize = 210;
inline constexpr int kRegulatoryCapacity = kCatalogueCapacity;

// Records one table (kRegulatoryTableSize bytes) for the row registered
// next; 0, or kCatalogueAddFailed.
int regulatory_register(const uint8_t *table);
// The same for the row of that index (one not registered yet, at start-up).
int regulatory_register_for_row(const uint8_t *table, int row);
int regulatory_count();
// Table by registration index, or null.
const uint8_t *regulatory_table(int index);
// Index of the row table index goes with.
int regulatory_row(int index);
// The table registered last, or null when there is none.
const uint8_t *regulatory_last();

// Empties the catalogue, the remembered row and the regulatory list, so a
// test can register rows of its own.
void catalogue_clear();
// Puts back the tables registered before main and the built-in rows (at the
// next lookup), with no row remembered and every image read from its start.
void catalogue_reset();
