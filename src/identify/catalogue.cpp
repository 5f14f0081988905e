// SPDX-License-Identifier: Apache-2.0
#include "identify/catalogue.h"

#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/log.h"
#include "identify/identify.h"

namespace {

// Constant-initialised, so registrations from other translation units may
// run before this file's dynamic initialisation.
FirmwareCatalogue catalogue = {nullptr, 0};
// Allocated with the first row, so that the zero-filled data of a start that
// adds none stays on a few pages; never freed, as rows are read to the end.
FirmwareEntry *row_storage() {
  static FirmwareEntry *rows = new FirmwareEntry[kCatalogueCapacity]();
  return rows;
}
int remembered_row = -1;
// Rows added at the first lookup instead of at start-up; called once.
CatalogueRowSource rows_when_needed = nullptr;
// The built-in rows: added before any other row, at the first lookup or
// registration, so that a start that never looks writes none of them.
CatalogueRowSource builtin_rows = nullptr;
bool builtin_rows_pending = false;

void add_builtin_rows() {
  if (!builtin_rows_pending) return;
  builtin_rows_pending = false;
  builtin_rows();
}

void add_rows_when_needed() {
  add_builtin_rows();
  CatalogueRowSource add = rows_when_needed;
  rows_when_needed = nullptr;
  if (add) add();
}

const uint8_t *regulatory_tables[kRegulatoryCapacity];
int regulatory_rows[kRegulatoryCapacity];
int regulatory_total = 0;

bool row_matches(const FirmwareEntry &row, const char *hash, const char *chip,
                 const char *vendor) {
  if (strcmp(row.product_hash, hash) != 0) return false;
  if (chip && strcmp(row.chip, chip) != 0) return false;
  return strcmp(row.vendor, vendor) == 0 || strcmp(row.vendor, "ALL") == 0;
}

// This platform's row, or null; looked up by the three platform keys. The
// chip is the one identification cached: a lookup never asks the controller.
FirmwareEntry *platform_row() {
  const char *hash = platform_product_hash();
  if (!hash) return nullptr;
  const char *chip = platform_chip_name();
  const char *vendor = vendor_catalogue_name(platform_manufacturer());
  int index = catalogue_find(hash, chip, vendor);
  if (index < 0) return nullptr;
  return &catalogue.rows[index];
}

// The tables registered before main, kept aside the first time the
// catalogue is cleared or reset so that a reset can put them back (the
// built-in rows come back from their source).
struct StartupCatalogue {
  bool kept = false;
  std::vector<const uint8_t *> tables;
  std::vector<int> table_rows;
};

StartupCatalogue &startup_catalogue() {
  static StartupCatalogue kept;
  return kept;
}

void keep_startup_catalogue() {
  StartupCatalogue &s = startup_catalogue();
  if (s.kept) return;
  s.kept = true;
  s.tables.assign(regulatory_tables, regulatory_tables + regulatory_total);
  s.table_rows.assign(regulatory_rows, regulatory_rows + regulatory_total);
}

// Images the build made up, by address: they live as long as the program, so
// clearing the catalogue keeps them.
const uint8_t *standin_images[kCatalogueCapacity];
int standin_count;

bool catalogue_image_data_is_standin(const uint8_t *image) {
  for (int i = 0; i < standin_count; i++)
    if (standin_images[i] == image) return true;
  return false;
}

}  // namespace

int catalogue_register(const char *product_hash, const char *chip, const char *vendor,
                       BuiltinScript boot_script, BuiltinScript init_script,
                       BuiltinScript deepsleep_script, const char *file_name,
                       uint32_t image_length, const uint8_t *image_data) {
  add_builtin_rows();
  if (!catalogue.rows) catalogue.rows = row_storage();
  if (catalogue.count >= kCatalogueCapacity) {
    tlog_error("Out of memory, can't add %s_%s_%s.", product_hash, chip, vendor);
    return kCatalogueAddFailed;
  }
  FirmwareEntry &row = catalogue.rows[catalogue.count];
  row.product_hash = product_hash;
  row.chip = chip;
  row.vendor = vendor;
  row.file_name = file_name;
  row.image_length = image_length;
  row.image_data = image_data;
  row.boot_script = boot_script;
  row.init_script = init_script;
  row.deepsleep_script = deepsleep_script;
  row.read_position = 0;
  catalogue.count++;
  return 0;
}

int catalogue_find(const char *hash, const char *chip, const char *vendor) {
  add_rows_when_needed();
  if (remembered_row != -1) return remembered_row;
  if (!hash || !vendor) return -1;
  for (int i = 0; i < catalogue.count; i++) {
    if (!row_matches(catalogue.rows[i], hash, chip, vendor)) continue;
    if (chip) remembered_row = i;
    return i;
  }
  return -1;
}

const FirmwareEntry *catalogue_row(int index) {
  add_rows_when_needed();
  if (index < 0 || index >= catalogue.count) return nullptr;
  return &catalogue.rows[index];
}

int catalogue_count() {
  add_rows_when_needed();
  return catalogue.count;
}

void catalogue_add_rows_when_needed(CatalogueRowSource add) { rows_when_needed = add; }

void catalogue_add_builtin_rows(CatalogueRowSource add) {
  builtin_rows = add;
  builtin_rows_pending = add != nullptr;
}

const FirmwareEntry *platform_firmware_row() { return platform_row(); }

void catalogue_note_standin(const uint8_t *image) {
  if (!image || catalogue_image_data_is_standin(image) || standin_count == kCatalogueCapacity) return;
  standin_images[standin_count++] = image;
}

bool catalogue_image_is_standin(const FirmwareEntry *row) {
  return row && row->image_data && catalogue_image_data_is_standin(row->image_data);
}

const char *default_firmware_name() {
  const FirmwareEntry *row = platform_row();
  return row ? row->file_name : nullptr;
}

int32_t firmware_image_read(uint32_t max, uint8_t *destination) {
  FirmwareEntry *row = platform_row();
  // A board file's row has no image built in: there is nothing to read, not an empty image.
  if (!row || !row->image_data) return -1;
  uint32_t position = row->read_position;
  uint32_t length = row->image_length;
  if (position >= length) {
    row->read_position = 0;
    return 0;
  }
  // Written as a difference so that position + max cannot wrap around.
  uint32_t count = max < length - position ? max : length - position;
  memcpy(destination, row->image_data + position, count);
  row->read_position = position + count;
  return static_cast<int32_t>(count);
}

int regulatory_register(const uint8_t *table) { return regulatory_register_for_row(table, catalogue.count); }

int regulatory_register_for_row(const uint8_t *table, int row) {
  // The store of the Broadcom support copies the table only when asked for it;
  // the registration is where the table is added.
  tlog_debug("add regulatory data");
  if (regulatory_total >= kRegulatoryCapacity) return kCatalogueAddFailed;
  regulatory_tables[regulatory_total] = table;
  regulatory_rows[regulatory_total] = row;
  regulatory_total++;
  return 0;
}

int regulatory_count() { return regulatory_total; }

const uint8_t *regulatory_table(int index) {
  if (index < 0 || index >= regulatory_total) return nullptr;
  return regulatory_tables[index];
}

int regulatory_row(int index) {
  if (index < 0 || index >= regulatory_total) return -1;
  return regulatory_rows[index];
}

const uint8_t *regulatory_last() { return regulatory_table(regulatory_total - 1); }

void catalogue_clear() {
  keep_startup_catalogue();
  catalogue = {nullptr, 0};
  remembered_row = -1;
  rows_when_needed = nullptr;
  builtin_rows_pending = false;
  regulatory_total = 0;
}

void catalogue_reset() {
  catalogue_clear();
  const StartupCatalogue &s = startup_catalogue();
  for (size_t t = 0; t < s.tables.size(); t++) regulatory_register_for_row(s.tables[t], s.table_rows[t]);
  catalogue_add_builtin_rows(builtin_rows);
}
