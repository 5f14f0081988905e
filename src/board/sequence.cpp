// SPDX-License-Identifier: Apache-2.0
#include "board/sequence.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "base/command_runner.h"
#include "base/log.h"
#include "base/paths.h"
#include "base/sleep.h"
#include "board/restart_recovery.h"
#include "identify/catalogue.h"
#include "identify/identify.h"
#include "platform/device_info.h"
#include "transport/transport.h"

namespace {

// The WLAN driver publishes its vendor some time after start-up; wait for it
// in steps of half a second, ten at most.
constexpr uint64_t kVendorRetryUs = 500000;
constexpr int kVendorRetries = 10;
// Alternate script paths are cut to this many characters.
constexpr size_t kAlternatePathMax = 127;

struct SequenceNameRow {
  const char *name;
  SequenceKind kind;
};

constexpr SequenceNameRow kSequenceNames[] = {
    {"boot", SequenceKind::Boot},
    {"init", SequenceKind::Init},
    {"deepsleep", SequenceKind::DeepSleep},
};

const char *text_or_null(const char *text) { return text ? text : "(null)"; }

std::string alternate_script_path(const char *identifier, SequenceKind kind) {
  std::string path = TARNWICK_CONFIG_DIR "/";
  path += identifier;
  path += '.';
  path += sequence_name(kind);
  path += ".script";
  if (path.size() > kAlternatePathMax) path.resize(kAlternatePathMax);
  return root_path(path);
}

bool file_exists(const std::string &path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0;
}

// Every line runs, failures included; nothing is announced on stderr.
bool run_alternate_file(const std::string &path) {
  FILE *file = fopen(path.c_str(), "r");
  if (!file) return false;
  command_runner_run_file_lines(file);
  fclose(file);
  return true;
}

// The device identifier names a file of its own; one holding a "/" could
// name a file outside the directory, so it is passed over.
bool run_alternate_script(const char *product_hash, SequenceKind kind) {
  std::string identifier;
  if (device_info_device_identifier(&identifier) && identifier.find('/') == std::string::npos) {
    std::string path = alternate_script_path(identifier.c_str(), kind);
    if (file_exists(path)) {
      tlog_error("Using alternate script %s", log_printable(path).c_str());
      if (run_alternate_file(path)) return true;
    }
  }
  std::string path = alternate_script_path(product_hash, kind);
  return file_exists(path) && run_alternate_file(path);
}

BuiltinScript script_of_kind(const FirmwareEntry *row, SequenceKind kind, bool *known_kind) {
  *known_kind = true;
  switch (kind) {
    case SequenceKind::Boot: return row->boot_script;
    case SequenceKind::Init: return row->init_script;
    case SequenceKind::DeepSleep: return row->deepsleep_script;
  }
  *known_kind = false;
  return nullptr;
}

}  // namespace

bool sequence_kind_from_name(const char *name, SequenceKind *kind) {
  for (const SequenceNameRow &row : kSequenceNames) {
    if (strcmp(row.name, name) == 0) {
      *kind = row.kind;
      return true;
    }
  }
  return false;
}

const char *sequence_name(SequenceKind kind) {
  switch (kind) {
    case SequenceKind::Boot: return "boot";
    case SequenceKind::Init: return "init";
    default: return "deepsleep";
  }
}

int run_default_sequence(SequenceKind kind) {
  // The platform keys, identifying the controller. With no device open yet
  // the chip is unknown, and asking would only tell the user to open one.
  const char *hash = platform_product_hash();
  const char *chip = transport.is_open ? platform_identify_chip() : nullptr;
  int32_t manufacturer = platform_manufacturer();
  const char *vendor = vendor_catalogue_name(manufacturer);
  if (!hash) return kSequenceNoPlatform;

  // Internal builds may carry a script file of their own.
  if (device_info_internal_build() && run_alternate_script(hash, kind)) return 0;

  // Look the row up, waiting for the WLAN vendor while it is unknown.
  int index = catalogue_find(hash, chip, text_or_null(vendor));
  for (int attempt = 0; index < 0 && attempt < kVendorRetries; attempt++) {
    tlog_error("No WiFi - Iteration %d", attempt);
    sleep_us(kVendorRetryUs);
    manufacturer = platform_manufacturer();
    vendor = vendor_catalogue_name(manufacturer);
    index = catalogue_find(hash, chip, text_or_null(vendor));
    if (manufacturer != -1) break;
  }
  const FirmwareEntry *row = index >= 0 ? catalogue_row(index) : nullptr;
  if (!row) {
    tlog_error("Error - no firmware for this platform.  Looking for %s %s %s", hash, text_or_null(chip),
               text_or_null(vendor));
    return manufacturer == -1 ? kSequenceNoVendor : kSequenceNoPlatform;
  }

  // Run the row's script of that kind.
  bool known_kind = false;
  BuiltinScript script = script_of_kind(row, kind, &known_kind);
  if (!known_kind) return kSequenceBadKind;
  if (!script) return kSequenceNoScript;
  // A bring-up may find the controller where an earlier one left it.
  if (kind == SequenceKind::Boot) restart_recovery_arm(row);
  int status = script(row);
  restart_recovery_disarm();
  return status;
}
