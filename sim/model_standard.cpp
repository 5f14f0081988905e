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

// What the kernel's start-up of a controller reads, answered in full length:
// no optional features or commands, one ACL MTU of 1021 bytes, the general
// inquiry access code.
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
    {0x1003, SimBytes(8, 0)},                                    // Read Local Supported Features
    {0x1005, {0xFD, 0x03, 0x40, 0x08, 0x00, 0x01, 0x00}},        // Read Buffer Size
};

uint8_t on_fixed_answer(SimCall &call) {
  for (const FixedAnswer &row : kFixedAnswers)
    if (row.opcode == call.opcode) call.ret = row.ret;
  return 0;
}

// Settings the model accepts and has no use for.
uint8_t on_accepted(SimCall &) { return 0; }

const SimOpcode kStandardRows[] = {
    {0x0C01, "Set Event Mask", 8, SimReply::Complete, on_accepted},
    {0x0C03, "Reset", 0, SimReply::Complete, on_reset},
    {0x0C05, "Set Event Filter", 1, SimReply::Complete, on_set_event_filter},
    {0x0C13, "Write Local Name", kLocalNameSize, SimReply::Complete, on_write_local_name},
    {0x0C14, "Read Local Name", 0, SimReply::Complete, on_read_local_name},
    {0x0C16, "Write Connection Accept Timeout", 2, SimReply::Complete, on_accepted},
    {0x0C1A, "Write Scan Enable", 1, SimReply::Complete, on_write_scan_enable},
    {0x0C1C, "Write Page Scan Activity", 4, SimReply::Complete, on_accepted},
    {0x0C23, "Read Class of Device", 0, SimReply::Complete, on_fixed_answer},
    {0x0C24, "Write Class of Device", 3, SimReply::Complete, on_accepted},
    {0x0C25, "Read Voice Setting", 0, SimReply::Complete, on_fixed_answer},
    {0x0C38, "Read Number of Supported IAC", 0, SimReply::Complete, on_fixed_answer},
    {0x0C39, "Read Current IAC LAP", 0, SimReply::Complete, on_fixed_answer},
    {0x1001, "Read Local Version Information", 0, SimReply::Complete, on_read_local_version},
    {0x1002, "Read Local Supported Commands", 0, SimReply::Complete, on_fixed_answer},
    {0x1003, "Read Local Supported Features", 0, SimReply::Complete, on_fixed_answer},
    {0x1005, "Read Buffer Size", 0, SimReply::Complete, on_fixed_answer},
    {0x1009, "Read BD_ADDR", 0, SimReply::Complete, on_read_bd_addr},
    {0x1803, "Enable Device Under Test Mode", 0, SimReply::Complete, on_enable_dut},
};

const SimModel kStandardModel = {"standard", nullptr, kStandardRows, std::size(kStandardRows), nullptr, nullptr};
SIM_REGISTER_MODEL(kStandardModel);

}  // namespace
