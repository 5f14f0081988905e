// SPDX-License-Identifier: Apache-2.0
// The Broadcom model: firmware download, configuration, calibration and test commands.
//
// What it keeps, in SimState::values (all bytes as the host sent them):
//   "firmware"      every record received since the last Download Minidriver,
//                   as H4 packets (type byte first), up to and with Launch RAM;
//                   an HCI Reset before Launch RAM ends the download and
//                   drops them, as the minidriver answers a reset
//   "baud"          the last baud rate, 4 bytes little-endian
//   "sleep_mode"    the 12 sleep-mode parameters
//   "velmar"        the 233-byte velmar chunks, one after another
//   "tx_cal"        the TX pieces, one after another; "rx_cal" the RX data
//   "regulatory"    the regulatory table
//   "ram_writes"    Write RAM parameters sent outside a download
// and answers by what a test put there:
//   "launch_announcement"  bytes sent after the Download Minidriver reply
//   "velmar_crc"           first return byte of each velmar reply (CRC verdict)
//   "regulatory_status"    status of the regulatory command
//   "rssi"                 per-MHz values of the sweep (else 0xB0 + offset)
//   "rssi_status"          status of the sweep
//   "tx_power"             4-byte little-endian power of the vendor event
// The address goes to SimState::bd_addr, the name to local_name.
#include <array>
#include <iterator>

#include "base/numbers.h"
#include "sim/sim.h"

namespace {

constexpr uint16_t kOpVendorQuery = 0xFC00;
constexpr uint16_t kOpDownloadMinidriver = 0xFC2E;
constexpr uint16_t kOpWriteRam = 0xFC4C;
constexpr uint16_t kOpLaunchRam = 0xFC4E;
// Return parameters fit with packets, opcode and status in 255 bytes.
constexpr size_t kMaxReturn = 251;
constexpr size_t kRssiUnused = 3;

SimBytes &value(SimCall &call, const char *name) { return call.state.values[name]; }

bool in_download(SimCall &call) {
  const SimBytes &flag = value(call, "downloading");
  return !flag.empty() && flag[0];
}

SimBytes as_packet(const SimCall &call) {
  SimBytes packet = {0x01, static_cast<uint8_t>(call.opcode), static_cast<uint8_t>(call.opcode >> 8),
                     static_cast<uint8_t>(call.length)};
  packet.insert(packet.end(), call.params, call.params + call.length);
  return packet;
}

void keep_record(SimCall &call) {
  SimBytes packet = as_packet(call);
  SimBytes &firmware = value(call, "firmware");
  firmware.insert(firmware.end(), packet.begin(), packet.end());
}

void append(SimCall &call, const char *name) {
  SimBytes &kept = value(call, name);
  kept.insert(kept.end(), call.params, call.params + call.length);
}

uint8_t first_or(SimCall &call, const char *name, uint8_t fallback) {
  const SimBytes &v = value(call, name);
  return v.empty() ? fallback : v[0];
}

uint8_t on_download_minidriver(SimCall &call) {
  value(call, "firmware").clear();
  value(call, "downloading") = {1};
  const SimBytes &announcement = value(call, "launch_announcement");
  if (!announcement.empty()) call.send(announcement);
  return 0;
}

uint8_t on_write_ram(SimCall &call) {
  if (in_download(call))
    keep_record(call);
  else
    append(call, "ram_writes");
  return 0;
}

// The standard model's answer to the same command.
uint8_t base_answer(SimCall &call) {
  const SimModel *base = sim_find_model("standard");
  for (size_t i = 0; base && i < base->count; i++)
    if (base->rows[i].opcode == call.opcode) return base->rows[i].handler(call);
  return kSimStatusUnknownCommand;
}

// A download cut off before Launch RAM leaves the minidriver running, and the
// kernel's driver starts every bring-up with a reset: the minidriver answers
// it and goes back to the ROM, the records so far dropped. The speed stays.
uint8_t on_reset(SimCall &call) {
  if (in_download(call)) {
    value(call, "downloading") = {0};
    value(call, "firmware").clear();
  }
  return base_answer(call);
}

uint8_t on_launch_ram(SimCall &call) {
  if (in_download(call)) keep_record(call);
  value(call, "downloading") = {0};
  // The patch restarts the controller at its power-up speed.
  call.switch_speed = kSimSpeedPowerUp;
  return 0;
}

// Any other vendor command: kept when it came as part of a download.
uint8_t on_vendor_record(SimCall &call) {
  if (in_download(call)) keep_record(call);
  return 0;
}

uint8_t on_set_bdaddr(SimCall &call) {
  std::copy_n(call.params, 6, call.state.bd_addr);
  return 0;
}

uint8_t on_set_baud(SimCall &call) {
  value(call, "baud").assign(call.params + 2, call.params + 6);
  call.switch_speed = get_le32(call.params + 2);
  return 0;
}

uint8_t on_sleep_mode(SimCall &call) {
  value(call, "sleep_mode").assign(call.params, call.params + call.length);
  return 0;
}

uint8_t on_velmar_chunk(SimCall &call) {
  append(call, "velmar");
  call.ret = {first_or(call, "velmar_crc", 0)};
  return 0;
}

uint8_t on_tx_calibration(SimCall &call) {
  append(call, "tx_cal");
  return 0;
}

uint8_t on_rx_calibration(SimCall &call) {
  append(call, "rx_cal");
  return 0;
}

uint8_t on_regulatory(SimCall &call) {
  value(call, "regulatory").assign(call.params, call.params + call.length);
  return first_or(call, "regulatory_status", 0);
}

uint8_t on_rssi_sweep(SimCall &call) {
  uint16_t start = get_le16(call.params + 5), stop = get_le16(call.params + 7);
  call.ret.assign(kRssiUnused, 0);
  const SimBytes &given = value(call, "rssi");
  if (!given.empty()) {
    call.ret.insert(call.ret.end(), given.begin(), given.end());
  } else {
    for (int f = start; f <= stop && call.ret.size() < kMaxReturn; f++)
      call.ret.push_back(static_cast<uint8_t>(0xB0 + (f - start)));
  }
  if (call.ret.size() > kMaxReturn) call.ret.resize(kMaxReturn);
  return first_or(call, "rssi_status", 0);
}

// F0 03 asks for the transmit power, answered by a vendor event only.
uint8_t on_vendor_query(SimCall &call) {
  if (call.length < 2 || call.params[0] != 0xF0 || call.params[1] != 0x03) {
    call.event(0xFF, {0xF0, 0x01});
    return 0;
  }
  SimBytes power = value(call, "tx_power");
  if (power.size() != 4) power = {100, 0, 0, 0};
  SimBytes params = {0xF0, 0x00, 0x03};
  params.insert(params.end(), power.begin(), power.end());
  params.resize(15, 0);
  call.event(0xFF, params);
  return 0;
}

constexpr SimOpcode kNamedRows[] = {
    {0x0C03, "Reset", 0, SimReply::Complete, on_reset},
    {kOpVendorQuery, "Vendor Query", 0, SimReply::None, on_vendor_query},
    {0xFC01, "Write BD_ADDR", 6, SimReply::Complete, on_set_bdaddr},
    {0xFC18, "Update UART Baud Rate", 6, SimReply::Complete, on_set_baud},
    {0xFC27, "Write Sleep Mode", 12, SimReply::Complete, on_sleep_mode},
    {kOpDownloadMinidriver, "Download Minidriver", 0, SimReply::Complete, on_download_minidriver},
    {kOpWriteRam, "Write RAM", 4, SimReply::Complete, on_write_ram},
    {kOpLaunchRam, "Launch RAM", 4, SimReply::Complete, on_launch_ram},
    {0xFCFF, "RSSI Sweep", 10, SimReply::Complete, on_rssi_sweep},
    {0xFD18, "TX Calibration", 1, SimReply::Complete, on_tx_calibration},
    {0xFD1E, "RX Calibration", 1, SimReply::Complete, on_rx_calibration},
    {0xFD97, "Velmar Calibration", 233, SimReply::Complete, on_velmar_chunk},
    {0xFD98, "Regulatory Table", 210, SimReply::Complete, on_regulatory},
};

// The named rows first, then every other 0xFCxx opcode as a generic record.
constexpr size_t kNamedVendorRows = 8;  // named rows within 0xFC00..0xFCFF
constexpr size_t kRowCount = std::size(kNamedRows) + 256 - kNamedVendorRows;

constexpr bool is_named(uint16_t opcode) {
  for (const SimOpcode &row : kNamedRows)
    if (row.opcode == opcode) return true;
  return false;
}

constexpr std::array<SimOpcode, kRowCount> make_rows() {
  std::array<SimOpcode, kRowCount> rows{};
  size_t n = 0;
  for (const SimOpcode &row : kNamedRows) rows[n++] = row;
  for (unsigned low = 0; low < 256; low++) {
    uint16_t opcode = static_cast<uint16_t>(0xFC00 | low);
    if (!is_named(opcode)) rows[n++] = {opcode, "Vendor Record", 0, SimReply::Complete, on_vendor_record};
  }
  return rows;
}

constexpr std::array<SimOpcode, kRowCount> kBroadcomRows = make_rows();
static_assert(kBroadcomRows[kRowCount - 1].opcode != 0, "every vendor opcode has a row");

// The sample board's controller: Broadcom, BCM4350C5.
void init_broadcom(SimState &state) {
  state.manufacturer = 15;
  state.lmp_subversion = 0x6607;
  state.local_name = "BCM4350C5";
}

const SimModel kBroadcomModel = {"broadcom", "standard", kBroadcomRows.data(), kBroadcomRows.size(),
                                 init_broadcom, nullptr};
SIM_REGISTER_MODEL(kBroadcomModel);

}  // namespace
