// SPDX-License-Identifier: Apache-2.0
#include "platform/device_info.h"

#include "platform/registry.h"

bool device_info_product_hash(std::vector<uint8_t> *out) {
  DeviceInfoAnswers answers;
  registry_device_info(&answers);
  if (!answers.has_product_hash) return false;
  if (out) *out = answers.product_hash;
  return true;
}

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
