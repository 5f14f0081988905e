// SPDX-License-Identifier: Apache-2.0
#include "platform/device_info.h"

#include "base/log.h"
#include "base/sha1.h"
#include "platform/live_tree.h"
#include "platform/registry.h"

namespace {

bool product_hash(std::vector<uint8_t> *out, bool say_origin) {
  DeviceInfoAnswers answers;
  registry_device_info(&answers);
  if (answers.has_product_hash) {
    if (out) *out = answers.product_hash;
    return true;
  }
  // A board without one is named by its device tree: the SHA-1 of the
  // root's first compatible, as board files and the catalogue name it.
  std::string board;
  if (!live_tree_board_compatible(&board)) return false;
  std::array<uint8_t, kSha1Bytes> digest = sha1(board);
  if (say_origin) tlog_info("Product hash from the device tree: SHA-1 of \"%s\"", board.c_str());
  if (out) out->assign(digest.begin(), digest.end());
  return true;
}

}  // namespace

bool device_info_product_hash(std::vector<uint8_t> *out) { return product_hash(out, true); }

bool device_info_product_hash_quietly(std::vector<uint8_t> *out) { return product_hash(out, false); }

bool device_info_internal_build() {
  DeviceInfoAnswers answers;
  registry_device_info(&answers);
  return answers.has_internal_build && answers.internal_build;
}

bool device_info_device_identifier(std::string *out) {
  DeviceInfoAnswers answers;
  registry_device_info(&answers);
  if (!answers.has_device_identifier) return false;
  if (out) *out = answers.device_identifier;
  return true;
}
