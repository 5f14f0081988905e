// SPDX-License-Identifier: Apache-2.0
// Shared by the Ulx tests: a simulated Ulx controller on the UART, a private
// root, fresh identification caches, and the delays the code asked for,
// recorded instead of slept.
#pragma once

#include "base/sleep.h"

#include <gtest/gtest.h>

#include <string>
#include <unistd.h>
#include <vector>

#include "base/log.h"
#include "hci/ulx.h"
#include "identify/catalogue.h"
#include "identify/catalogue_builtin.h"
#include "identify/identify.h"
#include "platform/mgmt.h"
#include "sim/model_ulx.h"
#include "support/driver_server.h"
#include "support/sim_fixture.h"
#include "tarnwick_settings.h"
#include "transport/transport.h"
#include "ulx/ulx_records.h"

namespace ulxtest {

inline std::vector<unsigned> &recorded_sleeps() {
  static std::vector<unsigned> sleeps;
  return sleeps;
}

inline void record_sleep(uint64_t microseconds) { recorded_sleeps().push_back(static_cast<unsigned>(microseconds)); }

class UlxFixture : public testsupport::SimUartTest {
 protected:
  UlxFixture() : SimUartTest("ulx") {}
  void SetUp() override {
    SimUartTest::SetUp();
    identify_clear_caches();
    kolvabt_mgmt_forget();
    ulx_version = {8, 32};
    recorded_sleeps().clear();
    sleep_hook_install(record_sleep);
  }
  void TearDown() override {
    sleep_hook_install(nullptr);
    ulx_records_reset();
    identify_clear_caches();
    kolvabt_mgmt_forget();
    catalogue_clear();
    catalogue_register_builtin();
    SimUartTest::TearDown();
  }
  // The command packets the host sent, as on the wire, with the given opcode.
  std::vector<SimBytes> sent(uint16_t opcode) {
    std::vector<SimBytes> out;
    for (const SimPacket &p : sim.packets())
      if (p.kind == SimPacketKind::Command && p.opcode() == opcode) out.push_back(p.bytes);
    return out;
  }
  // A file under the private root; returns its full path.
  std::string put(const std::string &relative, const SimBytes &bytes) {
    return root.dir().write(relative, std::string(bytes.begin(), bytes.end()));
  }

  testsupport::ScopedRoot root;
};

// An H4 command packet: 01, opcode low, opcode high, length, parameters.
inline SimBytes h4_command(uint16_t opcode, const SimBytes &params) {
  SimBytes out = {0x01, static_cast<uint8_t>(opcode), static_cast<uint8_t>(opcode >> 8),
                  static_cast<uint8_t>(params.size())};
  out.insert(out.end(), params.begin(), params.end());
  return out;
}

inline SimBytes concat(const std::vector<SimBytes> &parts) {
  SimBytes out;
  for (const SimBytes &p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// What the model keeps of records (no type byte).
inline SimBytes kept(const std::vector<SimBytes> &records) {
  SimBytes out;
  for (const SimBytes &r : records) out.insert(out.end(), r.begin() + 1, r.end());
  return out;
}

}  // namespace ulxtest

namespace ulxtest {

// Makes this board the Kolva module, with a catalogue row for chip carrying
// image as its built-in init image.
inline void register_image_row(const testsupport::ScopedRoot &root, const char *chip, const SimBytes &image) {
  root.write_registry("00-device-info.json", std::string("{ \"device-info\": { \"product-hash\": \"") +
                                                 settings::kKolvaModuleProductHash + "\" } }\n");
  static SimBytes kept_image;
  kept_image = image;
  catalogue_clear();
  catalogue_register(settings::kKolvaModuleProductHash, chip, "KOLVA", nullptr, nullptr, nullptr,
                     "ULX_INIT_TEST.hcd", static_cast<uint32_t>(kept_image.size()), kept_image.data());
  identify_clear_caches();
}

}  // namespace ulxtest
