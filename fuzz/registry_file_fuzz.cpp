// SPDX-License-Identifier: Apache-2.0
// Arbitrary bytes as a registry file: every lookup either answers or finds nothing, never reads past
// what the file gave.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/device_info.h"
#include "platform/devicetree.h"
#include "platform/registry.h"

namespace {

std::string fuzz_root;

void remove_root() {
  std::error_code ignored;
  std::filesystem::remove_all(fuzz_root, ignored);
}

// A private root with an empty registry and one file the fuzzed text may refer to.
std::string make_registry() {
  char tmpl[] = "/tmp/tarnwick-registry-fuzz-XXXXXX";
  if (!mkdtemp(tmpl)) abort();
  fuzz_root = tmpl;
  atexit(remove_root);
  setenv("TARNWICK_ROOT", fuzz_root.c_str(), 1);
  unsetenv("BT_BAUDRATE");
  std::string dir = fuzz_root + "/etc/tarnwick/registry";
  std::filesystem::create_directories(dir);
  if (FILE *f = fopen((dir + "/cal.bin").c_str(), "wb")) {
    fwrite("\x01\x02\x03", 1, 3, f);
    fclose(f);
  }
  return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static const std::string dir = make_registry();
  if (FILE *f = fopen((dir + "/board.json").c_str(), "wb")) {
    fwrite(data, 1, size, f);
    fclose(f);
  }
  uint8_t address[6];
  bt_local_address(address);
  bt_transport_speed();
  uint8_t *blob = nullptr;
  uint16_t length = 0;
  bt_tx_calibration(&blob, &length);
  free(blob);
  if (RegistryEntry *entry = registry_find_service("KolvaBCMWLANCore")) {
    if (RegistryEntry *parent = registry_parent(entry)) {
      RegistryValue *value = registry_search_property(parent, "vendor-id", true);
      char text[32];
      registry_value_ascii(value, text, sizeof text);
      registry_release(value);
      registry_release(parent);
    }
    registry_release(entry);
  }
  std::vector<uint8_t> hash;
  device_info_product_hash(&hash);
  return 0;
}
