// SPDX-License-Identifier: Apache-2.0
// The standard model: the HCI commands every controller answers.
#include <algorithm>
#include <cstring>
#include <iterator>

#include "base/numbers.h"
#include "sim/sim.h"

namespace {

constexpr size_t kLocalNameSize = 248;

uint8_t on_reset(SimCall &call) {
  call.state.resets++;
  call.state.dut_mode = false;
  call.state.scan_enable = 0;
  call.state.event_filter.clear();
  call.state.values.erase("ssp_mode");
  call.state.values.erase("le_host");
  return 0;
}

uint8_t on_read_local_version(SimCall &call) {
  const SimState &s = call.state;
  call.ret = {s.hci_version, 0, 0, s.lmp_version, 0, 0, 0, 0};
  put_le16(&call.ret[1], s.hci_revision);
  put_le16(&call.ret[4], s.manufacturer);
  put_le16(&call.ret[6], s.lmp_subversion);
  return 0;
}

uint8_t on_read_bd_addr(SimCall &call) {
  call.ret.assign(std::begin(call.state.bd_addr), std::end(call.state.bd_addr));
  return 0;
}

// The name goes out zero-padded to its full 248 bytes.
uint8_t on_read_local_name(SimCall &call) {
  call.ret.assign(kLocalNameSize, 0);
  const std::string &name = call.state.local_name;
  std::copy_n(name.begin(), std::min(name.size(), kLocalNameSize), call.ret.begin());
  return 0;
}

uint8_t on_write_local_name(SimCall &call) {
  const char *text = reinterpret_cast<const char *>(call.params);
  call.state.local_name.assign(text, strnlen(text, std::min(call.length, kLocalNameSize)));
  return 0;
}

uint8_t on_set_event_filter(SimCall &call) {
  call.state.event_filter.assign(call.params, call.params + call.length);
  return 0;
}

uint8_t on_write_scan_enable(SimCall &call) {
  call.state.scan_enable = call.params[0];
  return 0;
}

uint8_t on_enable_dut(SimCall &call) {
  call.state.dut_mode = true;
  return 0;
}

// The controller is a plain BR/EDR + LE one: what the kernel's start-up of a
// controller reads is answered in full length, no optional commands listed,
// one ACL MTU of 1021 bytes, the general inquiry access code.
// Features, page 0: 3/5-slot packets, encryption, slot offset, timing
// accuracy, role switch, hold, sniff; EDR 2/3 Mbps, inquiry results with
// RSSI; LE supported (controller); extended inquiry response, secure simple
// pairing; extended features (page 1 holds the host's bits, below).
constexpr uint8_t kFeaturesPage0[8] = {0xFF, 0x00, 0x00, 0x46, 0x40, 0x00, 0x09, 0x80};
constexpr uint8_t kMaxFeaturesPage = 1;
constexpr uint8_t kHostSsp = 0x01, kHostLe = 0x02;  // page 1, byte 0
struct FixedAnswer {
  uint16_t opcode;
  SimBytes ret;
};
const FixedAnswer kFixedAnswers[] = {
    {0x0C23, {0x00, 0x00, 0x00}},                                // Read Class of Device
    {0x0C25, {0x60, 0x00}},                                      // Read Voice Setting
    {0x0C38, {0x01}},                                            // Read Number of Supported IAC
    {0x0C39, {0x01, 0x33, 0x8B, 0x9E}},                          // Read Current IAC LAP
    {0x1002, SimBytes(64, 0)},                                   // Read Local Supported Commands
    {0x1003, SimBytes(std::begin(kFeaturesPage0), std::end(kFeaturesPage0))},  // Read Local Supported Features
    {0x1005, {0xFD, 0x03, 0x40, 0x08, 0x00, 0x01, 0x00}},        // Read Buffer Size
    {0x2002, {0x1B, 0x00, 0x08}},                                // LE Read Buffer Size: 27 bytes, 8 packets
    {0x2003, {0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},  // LE Read Local Supported Features: encryption
    {0x201C, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x03, 0x00, 0x00}},  // LE Read Supported States
};

uint8_t on_fixed_answer(SimCall &call) {
  for (const FixedAnswer &row : kFixedAnswers)
    if (row.opcode == call.opcode) call.ret = row.ret;
  return 0;
}

uint8_t host_features(SimCall &call) {
  const SimBytes &ssp = call.state.values["ssp_mode"];
  const SimBytes &le = call.state.values["le_host"];
  uint8_t bits = 0;
  if (!ssp.empty() && ssp[0]) bits |= kHostSsp;
  if (!le.empty() && le[0]) bits |= kHostLe;
  return bits;
}

// Page 0 is the controller's, page 1 what the host enabled; pages past the
// last are invalid parameters, as a controller answers them.
uint8_t on_read_ext_features(SimCall &call) {
  uint8_t page = call.params[0];
  call.ret = {page, kMaxFeaturesPage, 0, 0, 0, 0, 0, 0, 0, 0};
  if (page > kMaxFeaturesPage) return kSimStatusInvalidParameters;
  if (page == 0) std::copy(std::begin(kFeaturesPage0), std::end(kFeaturesPage0), call.ret.begin() + 2);
  if (page == 1) call.ret[2] = host_features(call);
  return 0;
}

uint8_t on_write_ssp_mode(SimCall &call) {
  call.state.values["ssp_mode"] = {call.params[0]};
  return 0;
}

uint8_t on_write_le_host(SimCall &call) {
  call.state.values["le_host"] = {call.params[0]};
  return 0;
}

// No device answers: the inquiry ends at once, after its Command Status.
uint8_t on_inquiry(SimCall &call) {
  call.event(0x01, {0x00});  // Inquiry Complete, success
  return 0;
}

// Settings the model accepts and has no use for.
uint8_t on_accepted(SimCall &) { return 0; }

const SimOpcode kStandardRows[] = {
    {0x0401, "Inquiry", 5, SimReply::Status, on_inquiry},
    {0x0402, "Inquiry Cancel", 0, SimReply::Complete, on_accepted},
    {0x0C01, "Set Event Mask", 8, SimReply::Complete, on_accepted},
    {0x0C03, "Reset", 0, SimReply::Complete, on_reset},
    {0x0C05, "Set Event Filter", 1, SimReply::Complete, on_set_event_filter},
    {0x0C13, "Write Local Name", kLocalNameSize, SimReply::Complete, on_write_local_name},
    {0x0C14, "Read Local Name", 0, SimReply::Complete, on_read_local_name},
    {0x0C16, "Write Connection Accept Timeout", 2, SimReply::Complete, on_accepted},
    {0x0C18, "Write Page Timeout", 2, SimReply::Complete, on_accepted},
    {0x0C1A, "Write Scan Enable", 1, SimReply::Complete, on_write_scan_enable},
    {0x0C1C, "Write Page Scan Activity", 4, SimReply::Complete, on_accepted},
    {0x0C20, "Write Authentication Enable", 1, SimReply::Complete, on_accepted},
    {0x0C23, "Read Class of Device", 0, SimReply::Complete, on_fixed_answer},
    {0x0C24, "Write Class of Device", 3, SimReply::Complete, on_accepted},
    {0x0C25, "Read Voice Setting", 0, SimReply::Complete, on_fixed_answer},
    {0x0C38, "Read Number of Supported IAC", 0, SimReply::Complete, on_fixed_answer},
    {0x0C39, "Read Current IAC LAP", 0, SimReply::Complete, on_fixed_answer},
    {0x0C3A, "Write Current IAC LAP", 4, SimReply::Complete, on_accepted},
    {0x0C45, "Write Inquiry Mode", 1, SimReply::Complete, on_accepted},
    {0x0C47, "Write Page Scan Type", 1, SimReply::Complete, on_accepted},
    {0x0C52, "Write Extended Inquiry Response", 241, SimReply::Complete, on_accepted},
    {0x0C56, "Write Simple Pairing Mode", 1, SimReply::Complete, on_write_ssp_mode},
    {0x0C6D, "Write LE Host Supported", 2, SimReply::Complete, on_write_le_host},
    {0x1001, "Read Local Version Information", 0, SimReply::Complete, on_read_local_version},
    {0x1002, "Read Local Supported Commands", 0, SimReply::Complete, on_fixed_answer},
    {0x1003, "Read Local Supported Features", 0, SimReply::Complete, on_fixed_answer},
    {0x1004, "Read Local Extended Features", 1, SimReply::Complete, on_read_ext_features},
    {0x1005, "Read Buffer Size", 0, SimReply::Complete, on_fixed_answer},
    {0x1009, "Read BD_ADDR", 0, SimReply::Complete, on_read_bd_addr},
    {0x1803, "Enable Device Under Test Mode", 0, SimReply::Complete, on_enable_dut},
    {0x2001, "LE Set Event Mask", 8, SimReply::Complete, on_accepted},
    {0x2002, "LE Read Buffer Size", 0, SimReply::Complete, on_fixed_answer},
    {0x2003, "LE Read Local Supported Features", 0, SimReply::Complete, on_fixed_answer},
    {0x2005, "LE Set Random Address", 6, SimReply::Complete, on_accepted},
    {0x2006, "LE Set Advertising Parameters", 15, SimReply::Complete, on_accepted},
    {0x2008, "LE Set Advertising Data", 32, SimReply::Complete, on_accepted},
    {0x2009, "LE Set Scan Response Data", 32, SimReply::Complete, on_accepted},
    {0x200A, "LE Set Advertising Enable", 1, SimReply::Complete, on_accepted},
    {0x200B, "LE Set Scan Parameters", 7, SimReply::Complete, on_accepted},
    {0x200C, "LE Set Scan Enable", 2, SimReply::Complete, on_accepted},
    {0x201C, "LE Read Supported States", 0, SimReply::Complete, on_fixed_answer},
};

const SimModel kStandardModel = {"standard", nullptr, kStandardRows, std::size(kStandardRows), nullptr, nullptr};
SIM_REGISTER_MODEL(kStandardModel);

}  // namespace
