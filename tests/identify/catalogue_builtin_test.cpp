// SPDX-License-Identifier: Apache-2.0
// The built-in catalogue: the manifest, the rows added at the first lookup and their images.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "base/numbers.h"
#include "bcm/hcd.h"
#include "identify/catalogue.h"
#include "identify/catalogue_builtin.h"
#include "support/fixtures.h"
#include "support/process.h"

namespace {

using testsupport::run_program;
using testsupport::TempDir;

// The fields stand in the order of the CSV columns, which the positional initialiser in
// read_manifest relies on. The regulatory field is empty for a row without such a table.
struct ManifestRow {
  std::string board, product_hash, chip, vendor, boot_variant, regulatory, file_name;
};

// Reads the manifest from the source tree, so the tests compare the built-in rows with their
// source and not with another generated table. Comment and empty lines are skipped, and the first
// line left must be the header.
std::vector<ManifestRow> read_manifest() {
  std::ifstream in(std::string(TARNWICK_SOURCE_DIR) + "/data/catalogue/manifest.csv");
  std::vector<ManifestRow> rows;
  std::string line;
  bool header = true;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    if (header) {
      EXPECT_EQ(line, "board,product_hash,chip,vendor,boot_variant,regulatory,file_name");
      header = false;
      continue;
    }
    std::vector<std::string> f;
    std::stringstream fields(line);
    std::string field;
    while (std::getline(fields, field, ',')) f.push_back(field);
    // getline yields no field after a final comma: "a,b," gives two fields, not three. The empty
    // last one is added by hand so that the count below is right.
    if (line.back() == ',') f.push_back("");
    // ASSERT macros work only in functions that return void, so a bad row is reported here and
    // then left out, and reading goes on.
    EXPECT_EQ(f.size(), 7u) << line;
    if (f.size() != 7) continue;
    rows.push_back({f[0], f[1], f[2], f[3], f[4], f[5], f[6]});
  }
  return rows;
}

// The distribution the catalogue must have: rows per chip and vendor, boot variants.
struct Distribution {
  const char *chip;
  // Rows per vendor; 0 means the vendor has no row for this chip.
  int mur, usi, tdk, ty;
  std::map<std::string, int> variants;
};
// Both splits of a chip must add up to the same number: BCM4350C5 has 8 + 8 + 2 = 18 rows by
// vendor and 8 + 10 = 18 by boot variant. Over all chips the sum is the 93 rows the test asks for,
// so a manifest change has to be made here as well.
const Distribution kDistribution[] = {
    {"BCM4324B5", 9, 9, 0, 0, {{"B", 18}}},
    {"BCM43342A1", 4, 4, 3, 0, {{"B", 11}}},
    {"BCM4334B1", 5, 5, 2, 0, {{"A", 12}}},
    {"BCM43452A2", 2, 2, 2, 0, {{"C", 6}}},
    {"BCM4345B1", 3, 3, 3, 0, {{"C", 9}}},
    {"BCM4350C2", 2, 2, 0, 2, {{"B", 6}}},
    {"BCM4350C5", 8, 8, 0, 2, {{"B", 8}, {"C", 10}}},
    {"BCM4355B3", 2, 3, 0, 0, {{"B", 5}}},
    {"BCM4355C0", 4, 4, 0, 0, {{"D", 8}}},
};

// The manifest has exactly the distribution's rows per chip, vendor and boot variant.
TEST(CatalogueManifest, MatchesTheDistributionTable) {
  std::vector<ManifestRow> rows = read_manifest();
  ASSERT_EQ(rows.size(), 93u);
  std::map<std::string, std::map<std::string, int>> per_vendor, per_variant;
  for (const ManifestRow &r : rows) {
    per_vendor[r.chip][r.vendor]++;
    per_variant[r.chip][r.boot_variant]++;
  }
  // Catches a chip that the table does not list. It must come before the loop, where operator[]
  // would add an empty entry for a chip the manifest lacks and so change the size.
  EXPECT_EQ(per_vendor.size(), std::size(kDistribution));
  for (const Distribution &d : kDistribution) {
    SCOPED_TRACE(d.chip);
    std::map<std::string, int> expected;
    // Vendors with a count of 0 are left out, because the counted map has no key for them and map
    // equality compares the keys too.
    if (d.mur) expected["MUR"] = d.mur;
    if (d.usi) expected["USI"] = d.usi;
    if (d.tdk) expected["TDK"] = d.tdk;
    if (d.ty) expected["TY"] = d.ty;
    EXPECT_EQ(per_vendor[d.chip], expected);
    EXPECT_EQ(per_variant[d.chip], d.variants);
  }
}

// 40 product hashes, each of one chip, no hash and vendor twice, each the SHA-1 of its board.
TEST(CatalogueManifest, ProductHashesAreUnambiguous) {
  std::vector<ManifestRow> rows = read_manifest();
  std::map<std::string, std::string> chip_of_hash, board_of_hash;
  std::set<std::string> hash_vendor;
  for (const ManifestRow &r : rows) {
    SCOPED_TRACE(r.file_name);
    // emplace leaves an existing entry alone and returns it, so each later row with this hash is
    // compared with the chip of the first.
    auto [it, fresh] = chip_of_hash.emplace(r.product_hash, r.chip);
    EXPECT_EQ(it->second, r.chip) << "a hash with two chips";
    board_of_hash.emplace(r.product_hash, r.board);
    // The same hash may come back with another vendor, which is how 93 rows share 40 hashes. A
    // lookup by hash, chip and vendor would be ambiguous only if the pair repeated.
    EXPECT_TRUE(hash_vendor.insert(r.product_hash + r.vendor).second) << "hash and vendor twice";
    EXPECT_TRUE(std::regex_match(r.product_hash, std::regex("[0-9a-f]{40}")));
  }
  EXPECT_EQ(chip_of_hash.size(), 40u);
  for (const auto &[hash, board] : board_of_hash) {
    testsupport::RunOptions options;
    // The board name goes to standard input without a newline; one more byte would give a
    // different digest.
    options.input = board;
    testsupport::RunResult sum = run_program("/usr/bin/env", {"sha1sum"}, options);
    // sha1sum prints the 40 hex digits first and then a name for its input, which is cut off.
    EXPECT_EQ(sum.out.substr(0, 40), hash) << board;
  }
}

// File names follow <chip>_<version>_<board>_OS_<vendor><extras>_<date>.hcd with the row's own fields.
TEST(CatalogueManifest, FileNamesFollowThePattern) {
  // Group 2 repeats for each dotted part of the version, so the board is group 3 and the vendor
  // group 4. The vendor is capitals only and ends at the next underscore, which leaves suffixes
  // such as _MCC_ES to group 5. The date is checked by ranges alone: a year 20xx, a month 01 to 12
  // and a day 01 to 31.
  const std::regex pattern(
      "([A-Z0-9]+)_[0-9]+(\\.[0-9]+)+_([a-z]+)_OS_([A-Z]+)"
      "(|_ST|_STC|_MMM|_MCC_ES|_MCC_TRS|_BM_MCC)_(20[0-9]{2})(0[1-9]|1[0-2])(0[1-9]|[12][0-9]|3[01])\\.hcd");
  std::set<std::string> names;
  for (const ManifestRow &r : read_manifest()) {
    SCOPED_TRACE(r.file_name);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(r.file_name, m, pattern));
    EXPECT_EQ(m[1], r.chip);
    EXPECT_EQ(m[3], r.board);
    EXPECT_EQ(m[4], r.vendor);
    EXPECT_TRUE(names.insert(r.file_name).second) << "file name twice";
    // The pattern would let these through as vendors, so they are ruled out by name.
    for (const char *never : {"ALL", "SMC", "MIT", "KOLVA"}) EXPECT_NE(r.vendor, never);
  }
}

// The sample board is a row: fenwick, BCM4350C5, MUR, boot variant B.
TEST(CatalogueManifest, HoldsTheSampleBoard) {
  int found = 0;
  for (const ManifestRow &r : read_manifest()) {
    if (r.board != "fenwick" || r.vendor != "MUR") continue;
    found++;
    EXPECT_EQ(r.product_hash, "c8bdbe6e96f4bfbd411a1eaf89d5ec8d9889b313");
    EXPECT_EQ(r.chip, "BCM4350C5");
    EXPECT_EQ(r.boot_variant, "B");
  }
  // Exactly one row may match; with none, the checks inside the loop would never have run.
  EXPECT_EQ(found, 1);
}

// Once looked at, the catalogue holds the manifest's rows in its order, images by pointer.
TEST(CatalogueBuiltin, RegisteredRowsAreTheManifest) {
  std::vector<ManifestRow> rows = read_manifest();
  ASSERT_EQ(catalogue_count(), static_cast<int>(rows.size()));
  ASSERT_EQ(builtin_row_count(), rows.size());
  for (size_t i = 0; i < rows.size(); i++) {
    SCOPED_TRACE(rows[i].file_name);
    const FirmwareEntry *entry = catalogue_row(static_cast<int>(i));
    const BuiltinRow *generated = builtin_row(i);
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->product_hash, rows[i].product_hash);
    EXPECT_EQ(entry->chip, rows[i].chip);
    EXPECT_EQ(entry->vendor, rows[i].vendor);
    EXPECT_EQ(entry->file_name, rows[i].file_name);
    EXPECT_EQ(std::string(1, boot_variant_letter(generated->boot_variant)), rows[i].boot_variant);
    // The pointers are compared, not the bytes: the catalogue must refer to the built-in image and
    // not hold a copy of it.
    EXPECT_EQ(entry->image_data, generated->image_data);
    EXPECT_EQ(entry->image_length, generated->image_length);
    // No download has started on the row, so reading begins at the image's first byte.
    EXPECT_EQ(entry->read_position, 0u);
    // A row's scripts are those of its boot variant.
    const BuiltinScripts &scripts = builtin_scripts[static_cast<int>(generated->boot_variant)];
    EXPECT_EQ(entry->boot_script, scripts.boot);
    EXPECT_EQ(entry->init_script, scripts.init);
    EXPECT_EQ(entry->deepsleep_script, scripts.deepsleep);
  }
  // One past the last row gives null, so a caller may walk the rows until it gets one.
  EXPECT_EQ(builtin_row(rows.size()), nullptr);
}

// The outcome of walking one image record by record.
struct StreamCheck {
  std::string error;  // empty when the image is a valid stream
  // Write RAM records seen before the end. It counts only for a valid image: the error returns
  // build a new result and leave it 0.
  int write_records = 0;
};

// A stand-in must be Write RAM records (at most 251 data bytes, increasing addresses)
// and then exactly one Launch RAM record that ends the image.
StreamCheck check_standin(const uint8_t *data, size_t length) {
  StreamCheck result;
  size_t offset = 0;
  // Kept in 64 bits so that a record near the top of the 32-bit address space cannot wrap the end
  // address to a small number and let a lower address pass.
  uint64_t next_address = 0;
  while (offset < length) {
    // A record is an opcode of two bytes, a length byte and that many parameters. The remaining
    // length is found by subtraction, which cannot go below zero because offset never passes
    // length.
    if (length - offset < 3) return {"record header cut at " + std::to_string(offset)};
    uint16_t opcode = get_le16(data + offset);
    size_t n = data[offset + 2];
    if (length - offset - 3 < n) return {"record cut at " + std::to_string(offset)};
    const uint8_t *params = data + offset + 3;
    // Moved on before the record is judged, so that after a Launch RAM the offset equals the
    // length exactly when nothing follows it.
    offset += 3 + n;
    if (opcode == 0xFC4E) {
      if (n != 4) return {"Launch RAM with " + std::to_string(n) + " bytes"};
      if (offset != length) return {"records after Launch RAM"};
      return result;
    }
    if (opcode != 0xFC4C) return {"opcode " + std::to_string(opcode)};
    // The parameters are a four-byte address and at least one data byte, hence 5. The upper end,
    // 255, leaves the 251 data bytes.
    if (n < 5 || n > 255) return {"Write RAM of " + std::to_string(n) + " bytes"};
    uint32_t address = get_le32(params);
    // Gaps are allowed, overlaps are not. A record of 251 bytes at 0x1000 ends at 0x10FB, so the
    // next may start there or higher. The first record has nothing to be compared with.
    if (result.write_records > 0 && address < next_address) return {"address goes back"};
    next_address = static_cast<uint64_t>(address) + (n - 4);
    result.write_records++;
  }
  // Reached when the data runs out between two records, and also for an empty image.
  return {"no Launch RAM at the end"};
}

// Every built-in image is a valid record stream; stand-ins lie in 53679..90238 bytes.
TEST(CatalogueBuiltin, EveryImageIsAValidRecordStream) {
  ASSERT_GT(builtin_row_count(), 0u);
  for (size_t i = 0; i < builtin_row_count(); i++) {
    const BuiltinRow *row = builtin_row(i);
    SCOPED_TRACE(row->file_name);
    if (row->image_from_firmware_dir) continue;  // real firmware: checked by the generator
    StreamCheck check = check_standin(row->image_data, row->image_length);
    EXPECT_EQ(check.error, "");
    // A full record takes 3 + 4 + 251 = 258 bytes, so even the smallest image allowed, 53679 bytes
    // with 7 of them for the Launch RAM, needs 209 records.
    EXPECT_GT(check.write_records, 200);
    EXPECT_GE(row->image_length, 53679u);
    EXPECT_LE(row->image_length, 90238u);
  }
}

// The checker itself rejects damaged copies of a stand-in.
TEST(CatalogueBuiltin, StreamCheckerRejectsDamage) {
  const BuiltinRow *row = builtin_row(0);
  ASSERT_NE(row, nullptr);
  const std::string good(reinterpret_cast<const char *>(row->image_data), row->image_length);
  auto check = [](const std::string &bytes) {
    return check_standin(reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size()).error;
  };
  if (!row->image_from_firmware_dir) {
    ASSERT_EQ(check(good), "");
  }
  std::string second_address_back = good;
  // A full record is 258 bytes long and its address starts at byte 3, low byte first, so byte 5 is
  // the address's third byte. The second record gets the first one's value less one there, which
  // puts it below the first.
  second_address_back[258 + 5] = static_cast<char>(second_address_back[5] - 1);
  struct Case {
    const char *what;
    std::string bytes;
  };
  // The Launch RAM record is 7 bytes, so cutting 7 leaves whole Write RAM records with no end,
  // while cutting 1 breaks the last record. The 258 + 2 cut stops one byte short of the second
  // header. The last row puts a complete record with opcode 0x0C4C in front, so that only the
  // opcode is wrong; its length is given explicitly because the text holds zero bytes.
  const Case cases[] = {
      {"cut inside the Launch RAM", good.substr(0, good.size() - 1)},
      {"cut after a Write RAM", good.substr(0, good.size() - 7)},
      {"cut inside a header", good.substr(0, 258 + 2)},
      {"records after Launch RAM", good + good.substr(0, 258)},
      {"two Launch RAM records", good + good.substr(good.size() - 7)},
      {"second record at a lower address", second_address_back},
      {"not a vendor opcode", std::string("\x4c\x0c\x05\0\0\0\0\0", 8) + good},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_NE(check(c.bytes), "");
  }
}

// The built-in rows come before any row registered after start-up, however
// late they are added, and a reset brings them back in manifest order.
TEST(CatalogueBuiltin, BuiltinRowsPrecedeLaterRegistrations) {
  const uint8_t image[4] = {0x4c, 0xfc, 0x01, 0x00};
  const char hash[] = "3333333333333333333333333333333333333333";
  int builtin = static_cast<int>(builtin_row_count());
  catalogue_reset();
  // This is the first call after the reset, so the registration itself has to bring in the
  // built-in rows before adding its own. Otherwise the new row would get index 0 instead of the
  // one behind them.
  ASSERT_EQ(catalogue_register(hash, "BCM4350C5", "MUR", nullptr, nullptr, nullptr, "late.hcd", sizeof image, image), 0);
  ASSERT_EQ(catalogue_count(), builtin + 1);
  EXPECT_EQ(catalogue_find(hash, "BCM4350C5", "MUR"), builtin);
  for (int i = 0; i < builtin; i++) EXPECT_STREQ(catalogue_row(i)->file_name, builtin_row(i)->file_name) << i;
  catalogue_reset();
  EXPECT_EQ(catalogue_count(), builtin);
  // The reset drops the row registered here; only the built-in ones return, and the regulatory
  // tables are still eight, not added a second time.
  EXPECT_EQ(catalogue_find(hash, "BCM4350C5", "MUR"), -1);
  EXPECT_EQ(regulatory_count(), 8);
}

// Eight regulatory tables in the fixed layout, each registered just before its BCM4355C0 row.
TEST(CatalogueBuiltin, RegulatoryTablesPrecedeTheirRows) {
  std::vector<ManifestRow> rows = read_manifest();
  // The manifest indexes of the rows that name a table, in order, so table t belongs to the row
  // expected_rows[t].
  std::vector<int> expected_rows;
  for (size_t i = 0; i < rows.size(); i++)
    if (!rows[i].regulatory.empty()) expected_rows.push_back(static_cast<int>(i));
  ASSERT_EQ(regulatory_count(), 8);
  ASSERT_EQ(expected_rows.size(), 8u);
  for (int t = 0; t < regulatory_count(); t++) {
    SCOPED_TRACE(t);
    EXPECT_EQ(regulatory_row(t), expected_rows[t]);
    // Row and registry must share the same table in memory, not merely equal bytes.
    EXPECT_EQ(builtin_row(expected_rows[t])->regulatory, regulatory_table(t));
    EXPECT_STREQ(catalogue_row(expected_rows[t])->chip, "BCM4355C0");
    // The layout is two zero bytes, the numbers 0 to 15, and six groups of 32 bytes, each with 16
    // nonzero values followed by 16 zeros. The groups start at byte 18, so the last one covers 178
    // to 209 and a table has 210 bytes.
    const uint8_t *table = regulatory_table(t);
    EXPECT_EQ(table[0], 0);
    EXPECT_EQ(table[1], 0);
    for (int i = 0; i < 16; i++) EXPECT_EQ(table[2 + i], i);
    for (int group = 0; group < 6; group++) {
      const uint8_t *values = table + 18 + group * 32;
      int nonzero = 0;
      for (int i = 0; i < 16; i++) nonzero += values[i] != 0;
      EXPECT_EQ(nonzero, 16) << "group " << group;
      for (int i = 16; i < 32; i++) EXPECT_EQ(values[i], 0) << "group " << group;
    }
  }
  // The table registered last is the current one, here the eighth.
  EXPECT_EQ(regulatory_last(), regulatory_table(7));
}

// Each regulatory table registered at start-up says so in the log, once, before the first command runs.
TEST(CatalogueBuiltin, EachRegulatoryTableIsLoggedOnceAtStartUp) {
  size_t tables = 0;
  for (const ManifestRow &row : read_manifest()) tables += !row.regulatory.empty();
  ASSERT_EQ(tables, 8u);
  std::string lines;
  for (size_t i = 0; i < tables; i++) lines += "debug Tarnwick: add regulatory data\n";
  TempDir root;
  // Starts the real program in an empty root with a command that prints nothing. Standard error
  // then holds the start-up log and nothing else, and one line too many or too few shows up.
  testsupport::RunResult r =
      testsupport::run_tarnwick({"-c", "true"}, {.env = {{"TARNWICK_ROOT", root.path()}, {"TARNWICK_LOG", "stderr"}}});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, lines);
  EXPECT_EQ(testsupport::startup_log(), lines);
}

std::string catalogue_data() { return std::string(TARNWICK_SOURCE_DIR) + "/data/catalogue"; }

// Runs the generator into out and returns the summary it wrote. A caller that cares whether the
// run worked passes result for the exit status and messages. The firmware directory is joined to
// its option with "=", so an empty one still reaches the script as a value and does not swallow
// the next argument.
std::string generate(const std::string &out, const std::string &firmware_dir,
                     testsupport::RunResult *result = nullptr, const std::string &data = catalogue_data(),
                     const std::vector<std::string> &more = {}) {
  // The build's own interpreter.
  std::vector<std::string> args = {std::string(TARNWICK_SOURCE_DIR) + "/scripts/gen-catalogue", "--data", data,
                                   "--firmware-dir=" + firmware_dir, "--out", out, "--check-tool",
                                   TARNWICK_HCD_CHECK_BIN};
  args.insert(args.end(), more.begin(), more.end());
  testsupport::RunResult run = run_program(TARNWICK_PYTHON, args);
  if (result) *result = run;
  return testsupport::read_file(out + "/catalogue_summary.txt");
}

// A data directory with the manifest's first rows only, for runs that are about one image.
void write_first_rows(const TempDir &data, size_t count) {
  std::ifstream in(catalogue_data() + "/manifest.csv");
  std::string kept, line;
  size_t rows = 0;
  bool header = true;
  while (rows < count && std::getline(in, line)) {
    // The first line that is neither empty nor a comment is the header. exchange returns true for
    // it once and clears the flag, so it is copied but not counted. The tests before it
    // short-circuit, so a leading comment does not use the flag up.
    if (!line.empty() && line[0] != '#' && !std::exchange(header, false)) rows++;
    kept += line + "\n";
  }
  data.write("manifest.csv", kept);
  // The rows still refer to the regulatory tables by directory, so the shortened data directory
  // links to the full one.
  std::filesystem::create_directory_symlink(catalogue_data() + "/regulatory", data.path() + "/regulatory");
}

// Stand-ins depend on their file name only: a new run makes the build's own bytes again, and two names differ.
TEST(CatalogueGenerator, StandInsAreDeterministicPerFileName) {
  TempDir out;
  testsupport::RunResult run;
  generate(out.path(), "", &run);
  ASSERT_EQ(run.status, 0) << run.err;
  std::vector<ManifestRow> rows = read_manifest();
  ASSERT_EQ(builtin_row_count(), rows.size());
  std::set<std::string> contents;
  for (size_t i = 0; i < rows.size(); i++) {
    std::string image = testsupport::read_file(out.path() + "/images/" + rows[i].file_name);
    // Goes into the set even when the build took a real image for this row, since the count at the
    // end covers the new run's images, one for each row.
    contents.insert(image);
    const BuiltinRow *row = builtin_row(i);
    if (row->image_from_firmware_dir) continue;
    EXPECT_EQ(image, std::string(reinterpret_cast<const char *>(row->image_data), row->image_length))
        << rows[i].file_name;
  }
  // A set drops duplicates, so equal sizes mean that no two file names gave the same bytes.
  EXPECT_EQ(contents.size(), rows.size());
}

// A file of the row's name in the firmware directory is used as it is; a damaged one stops the build.
TEST(CatalogueGenerator, TakesRealImagesFromTheFirmwareDirectory) {
  std::string fixture = testsupport::shared_hcd_dir() + "/BCM4345C0.hcd";
  REQUIRE_SHARED_FIXTURE(fixture);
  std::vector<ManifestRow> rows = read_manifest();
  TempDir firmware, out, data;
  // Six rows are enough: the last gets the real image and the five before it show what happens to
  // rows without one.
  write_first_rows(data, 6);
  std::string real = testsupport::read_file(fixture);
  firmware.write(rows[5].file_name, real);
  testsupport::RunResult run;
  std::string summary = generate(out.path(), firmware.path(), &run, data.path());
  ASSERT_EQ(run.status, 0) << run.err;
  // A summary line is the file name, the image length and where it came from; 63806 is the length
  // of the shared image.
  EXPECT_NE(summary.find(rows[5].file_name + " 63806 firmware\n"), std::string::npos);
  EXPECT_NE(summary.find(rows[4].file_name + " "), std::string::npos);
  EXPECT_EQ(summary.find(rows[4].file_name + " 63806 firmware"), std::string::npos);
  EXPECT_NE(run.err.find("5 of 6 images not in"), std::string::npos) << run.err;
  std::string assembly = testsupport::read_file(out.path() + "/catalogue_images.S");
  // The assembly includes the file from the firmware directory itself, not from a copy among the
  // generated images.
  EXPECT_NE(assembly.find(".incbin \"" + firmware.path() + "/" + rows[5].file_name + "\""),
            std::string::npos);

  TempDir damaged_out;
  // Three bytes off the end break the last record while all the earlier ones stay whole. The new
  // output directory keeps files of the good run out of this one.
  firmware.write(rows[5].file_name, real.substr(0, real.size() - 3));
  generate(damaged_out.path(), firmware.path(), &run, data.path());
  EXPECT_NE(run.status, 0);
  EXPECT_NE(run.err.find(rows[5].file_name + ": record at "), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("cut short"), std::string::npos) << run.err;
}

// Without stand-ins only the real image is built in: the other rows have none, and no stand-in is made.
TEST(CatalogueGenerator, WithoutStandInsOnlyRealImagesAreBuiltIn) {
  std::string fixture = testsupport::shared_hcd_dir() + "/BCM4345C0.hcd";
  REQUIRE_SHARED_FIXTURE(fixture);
  std::vector<ManifestRow> rows = read_manifest();
  TempDir firmware, out, data;
  write_first_rows(data, 3);
  firmware.write(rows[1].file_name, testsupport::read_file(fixture));
  testsupport::RunResult run;
  std::string summary = generate(out.path(), firmware.path(), &run, data.path(), {"--no-standins"});
  ASSERT_EQ(run.status, 0) << run.err;
  // Compared as a whole, so the order of the rows is checked too; a row left without an image has
  // length 0 and the origin "none".
  EXPECT_EQ(summary, rows[0].file_name + " 0 none\n" + rows[1].file_name + " 63806 firmware\n" +
                         rows[2].file_name + " 0 none\n");
  EXPECT_NE(run.err.find("2 of 3 images not in " + firmware.path() + ", left out"), std::string::npos) << run.err;
  EXPECT_TRUE(std::filesystem::is_empty(out.path() + "/images"));
  std::string assembly = testsupport::read_file(out.path() + "/catalogue_images.S");
  // The first and the last match are at the same place, so there is at most one .incbin; the next
  // check shows that it is there and names the real file.
  EXPECT_EQ(assembly.find(".incbin"), assembly.rfind(".incbin"));
  EXPECT_NE(assembly.find(".incbin \"" + firmware.path() + "/" + rows[1].file_name + "\""), std::string::npos);
  std::string rows_cpp = testsupport::read_file(out.path() + "/catalogue_builtin.cpp");
  EXPECT_NE(rows_cpp.find(", nullptr, 0, false},"), std::string::npos);
  // The symbol carries the row's index, not a running count of images: the only image belongs to
  // row 1 and is called tarnwick_image_1. Rows without one hold a null pointer and the length 0.
  EXPECT_NE(rows_cpp.find(", tarnwick_image_1, 63806, true},"), std::string::npos);
  EXPECT_EQ(rows_cpp.find("tarnwick_image_0"), std::string::npos);
}

// True when the download's reader takes bytes as whole records to the end.
bool download_reader_takes(const std::string &bytes) {
  struct Input {
    const std::string *bytes;
    size_t position;
  } in{&bytes, 0};
  // The lambda captures nothing and reaches its data through the context pointer. Near the end it
  // hands out fewer bytes than asked for, and then 0, as a file would; that is how the reader can
  // tell a clean end from a record cut short.
  auto source = [](void *context, uint8_t *destination, size_t count) -> ssize_t {
    Input *input = static_cast<Input *>(context);
    size_t n = std::min(count, input->bytes->size() - input->position);
    memcpy(destination, input->bytes->data() + input->position, n);
    input->position += n;
    return static_cast<ssize_t>(n);
  };
  uint8_t buffer[kHcdRecordBufferSize];
  for (;;) {
    // Zero is the end between two records and a negative value a refusal. A positive length is a
    // record that was taken, and the buffer is used again for the next.
    int length = hcd_read_record(source, &in, buffer);
    if (length == 0) return true;
    if (length < 0) return false;
  }
}

// The image check refuses exactly the images the download refuses, and says why.
TEST(CatalogueImageCheck, RefusesTheImagesTheDownloadRefuses) {
  // Eight bytes with the type byte in front, so whatever a case puts after it starts at offset 8,
  // the position its message names.
  const std::string launch("\x01\x4e\xfc\x04\xff\xff\xff\xff", 8);
  struct Case {
    const char *what;
    std::string bytes;
    const char *message;  // null: taken
  };
  // Type bytes are optional, and the last row mixes both forms. A record without one must have
  // parameters. The two cut rows differ in where the data stops: in one, 2 of 5 announced
  // parameters are there; in the other, the header is not complete. Lengths are given explicitly
  // because a zero byte would end a plain literal.
  const Case cases[] = {
      {"record without type byte and without parameters", std::string("\x4c\xfc\x00", 3) + launch,
       "record at 0 refused: HCD record without type byte has no parameters"},
      {"cut inside the parameters", launch + std::string("\x01\x4c\xfc\x05\x00\x00", 6),
       "record at 8 cut short: Packet read FAILED"},
      {"stray bytes at the end", launch + std::string("\x01\x4e", 2), "record at 8 cut short: HCD file corrupt!"},
      {"not a vendor opcode", std::string("\x01\x03\x0c\x00", 4) + launch,
       "record at 0 refused: HCI command is messed up: 74"},
      {"empty file", "", "empty image"},
      {"both record forms mixed", std::string("\x4c\xfc\x05\x00\x00\x00\x00\xaa", 8) + launch, nullptr},
  };
  TempDir dir;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::string path = dir.write("image.hcd", c.bytes);
    testsupport::RunResult run = run_program(TARNWICK_HCD_CHECK_BIN, {path});
    if (c.bytes.empty()) {
      EXPECT_TRUE(download_reader_takes(c.bytes));  // the download sends nothing; the build wants an image
    } else {
      // Holds the check tool and the download's reader to the same verdict on the same bytes, so
      // an image that passes the build cannot be refused later as malformed by the reader.
      EXPECT_EQ(download_reader_takes(c.bytes), c.message == nullptr);
    }
    // A refusal is exit status 1 and one line with the path and the reason; an accepted image
    // gives 0 and no output.
    EXPECT_EQ(run.status, c.message ? 1 : 0);
    EXPECT_EQ(run.err, c.message ? path + ": " + c.message + "\n" : "");
  }
}

// An image the check refuses stops the catalogue build with the check's line.
TEST(CatalogueGenerator, RefusedImageStopsTheBuild) {
  std::vector<ManifestRow> rows = read_manifest();
  TempDir firmware, out, data;
  write_first_rows(data, 1);
  // The three-byte record at the start has neither type byte nor parameters. A good Launch RAM
  // follows, so the refusal can only be about offset 0.
  firmware.write(rows[0].file_name, std::string("\x4c\xfc\x00\x01\x4e\xfc\x04\xff\xff\xff\xff", 11));
  testsupport::RunResult run;
  generate(out.path(), firmware.path(), &run, data.path());
  EXPECT_NE(run.status, 0);
  EXPECT_NE(run.err.find("gen-catalogue: " + firmware.path() + "/" + rows[0].file_name +
                         ": record at 0 refused: HCD record without type byte has no parameters\n"),
            std::string::npos)
      << run.err;
  // No row table is written after a refusal, so a build cannot go on to compile one.
  EXPECT_FALSE(testsupport::file_exists(out.path() + "/catalogue_builtin.cpp"));
}

}  // namespace
