// SPDX-License-Identifier: Apache-2.0
// The Ulx model: a Kolva controller on top of the standard commands.
#include "sim/model_ulx.h"

#include <iterator>

#include "base/numbers.h"
#include "tarnwick_settings.h"

namespace {

constexpr size_t kSeedLength = 24;
// Return parameters of the full answer: 57, so the event carries 61 bytes.
constexpr size_t kLongAnswer = 57;

void put(SimBytes &out, size_t at, uint32_t value, int bytes) {
  for (int i = 0; i < bytes; i++) out[at + i] = static_cast<uint8_t>(value >> (8 * i));
}

uint8_t on_version(SimCall &call) {
  auto found = call.state.values.find(kSimUlxVersionKey);
  call.ret = found != call.state.values.end() ? found->second : sim_ulx_version_answer({});
  return 0;
}

uint8_t on_seed(SimCall &call) {
  call.state.values[kSimUlxSeedKey].assign(call.params, call.params + call.length);
  return 0;
}

uint8_t on_baud(SimCall &call) {
  call.state.values[kSimUlxBaudKey].assign(call.params, call.params + 4);
  call.switch_speed = get_le32(call.params);
  return 0;
}

// The address comes most significant byte first; the state keeps HCI order.
uint8_t on_bdaddr(SimCall &call) {
  for (int i = 0; i < 6; i++) call.state.bd_addr[i] = call.params[5 - i];
  return 0;
}

uint8_t on_sco_routing(SimCall &call) {
  call.state.values[kSimUlxScoRouteKey].assign(call.params, call.params + call.length);
  return 0;
}

uint8_t on_sco_setup(SimCall &call) {
  call.state.values[kSimUlxScoSetupKey] = {1};
  return 0;
}

// Records of an init or boot stream, kept as sent: opcode, length, parameters.
uint8_t on_record(SimCall &call) {
  SimBytes &records = call.state.values[kSimUlxRecordsKey];
  records.push_back(static_cast<uint8_t>(call.opcode));
  records.push_back(static_cast<uint8_t>(call.opcode >> 8));
  records.push_back(static_cast<uint8_t>(call.length));
  records.insert(records.end(), call.params, call.params + call.length);
  return 0;
}

void init(SimState &state) {
  state.manufacturer = settings::kKolvaCompanyId;
  state.lmp_subversion = 0x0100;
  state.local_name = "ULX";
  state.values[kSimUlxVersionKey] = sim_ulx_version_answer({});
}

const SimOpcode kUlxRows[] = {
    {0xFE1F, "Ulx Version", 0, SimReply::Complete, on_version},
    {0xFE44, "Ulx Random Seed", kSeedLength, SimReply::Complete, on_seed},
    {0xFF36, "Ulx Set UART Baud Rate", 4, SimReply::Complete, on_baud},
    {0xFC06, "Ulx Set BD_ADDR", 6, SimReply::Complete, on_bdaddr},
    {0xFE10, "Ulx SCO Routing", 5, SimReply::Complete, on_sco_routing},
    {0xFE11, "Ulx SCO over HCI", 0, SimReply::Complete, on_sco_setup},
    {kSimUlxOpInitRecord, "Ulx Init Record", 0, SimReply::Complete, on_record},
    {kSimUlxOpBootRecord, "Ulx Boot Record", 0, SimReply::Complete, on_record},
    // The controller starts the loaded image and answers nothing.
    {kSimUlxOpLaunch, "Ulx Launch", 0, SimReply::None, on_record},
};

const SimModel kUlxModel = {"ulx", "standard", kUlxRows, std::size(kUlxRows), init, nullptr};
SIM_REGISTER_MODEL(kUlxModel);

}  // namespace

SimBytes sim_ulx_version_answer(const SimUlxVersion &v) {
  size_t k = v.three_numbers ? 3 : 2;
  // Fields after the revision: mode, root clock (2), slow clock, process, ODP.
  size_t short_answer = k + 7;
  SimBytes out(v.long_answer ? kLongAnswer : short_answer, 0);
  out[0] = v.major;
  out[1] = v.minor;
  if (v.three_numbers) out[2] = v.internal_minor;
  out[k] = v.revision;
  out[k + 1] = v.mode;
  put(out, k + 2, v.root_clock, 2);
  out[k + 4] = 1;  // slow clock used
  out[k + 5] = 2;  // process type
  out[k + 6] = 3;  // ODP process
  if (!v.long_answer) return out;
  put(out, k + 11, v.baud_rate, 4);
  out[k + 15] = 4;     // temperature index
  out[k + 16] = 0x19;  // detected temperature
  put(out, k + 17, 0x0026, 2);  // reference clock
  put(out, k + 21, 0x0102, 2);  // RTL version
  put(out, k + 23, 0x0000C0DE, 4);  // FPGA user code
  put(out, k + 27, v.mac_bin_id, 4);
  put(out, k + 31, v.phy_bin_id, 4);
  return out;
}

void sim_ulx_set_version(Sim &sim, const SimUlxVersion &version) {
  SimBytes answer = sim_ulx_version_answer(version);
  sim.modify([&](SimState &s) { s.values[kSimUlxVersionKey] = answer; });
}
