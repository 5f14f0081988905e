// SPDX-License-Identifier: Apache-2.0
// The hci command: standard HCI commands typed by the engineer.
#include <cstdio>
#include <cstring>

#include "base/log.h"
#include "base/numbers.h"
#include "hci/bcm_vendor.h"
#include "hci/hci.h"
#include "hci/hci_cmd.h"
#include "transport/transport.h"

namespace {

// Status of an hci subcommand whose controller went away mid-wait.
constexpr int kLineGoneStatus = 1;
// The rfc reply buffer.
constexpr size_t kRfcReplySize = 256;

struct Args {
  int count;     // words after the subcommand
  char **words;  // those words
};

uint8_t byte_arg(const char *word) { return static_cast<uint8_t>(parse_auto_long(word)); }

void print_reply(const char *title, const uint8_t *reply, size_t length) {
  fputs(title, stderr);
  for (size_t i = 0; i < length; i++) fprintf(stderr, "%02X ", reply[i]);
  fputc('\n', stderr);
}

// Sends opcode with params, waits for the next Command Complete and prints
// its parameters under title.
int exchange_and_print(const char *title, uint16_t opcode, const uint8_t *params, size_t length,
                       uint8_t *reply) {
  size_t reply_length = 0;
  int status = hci_exchange(opcode, params, length, reply, &reply_length, kEventCommandComplete);
  if (status < 0) return kLineGoneStatus;
  if (status != 0) return status;
  print_reply(title, reply, reply_length);
  return 0;
}

int sub_reset(Args) {
  uint8_t event[kEventBufferSize];
  size_t length = 0;
  if (hci_reset(event, &length) != 0) return kLineGoneStatus;
  if (event[kCompleteStatusOffset] == 0) {
    puts("Issued HCI Reset");
    return 0;
  }
  tlog_error("HCI Reset failed, got unexpected data:");
  for (size_t i = 0; i < length && i < kEventBufferSize; i++) tlog_error(" %02X", event[i]);
  return 0;
}

int sub_local_name(Args) { return read_local_name(nullptr, nullptr, true) == 0 ? 0 : kLineGoneStatus; }

int sub_info(Args) {
  if (read_local_version(nullptr, nullptr, nullptr, nullptr, nullptr, true) != 0) return kLineGoneStatus;
  uint8_t event[kEventBufferSize];
  if (hci_send_no_params(kOpReadBdAddr) != 0) return kLineGoneStatus;
  if (hci_wait_reply(kOpReadBdAddr, event, nullptr) != 0) return kLineGoneStatus;
  const uint8_t *address = event + kCompleteReturnOffset;  // least significant byte first
  printf("Bluetooth Address:             %02x:%02x:%02x:%02x:%02x:%02x\n", address[5], address[4],
         address[3], address[2], address[1], address[0]);
  return 0;
}

int sub_dut(Args) {
  uint8_t event[kEventBufferSize];
  if (hci_send_no_params(kOpEnableDut) != 0) return kLineGoneStatus;
  if (hci_wait_event(kEventCommandComplete, kAnyOpcode, event, nullptr) != 0) return kLineGoneStatus;
  puts("DUT Mode Enabled!");
  return 0;
}

int sub_sef(Args a) {
  if (a.count < 3) return 0;
  uint8_t params[3] = {byte_arg(a.words[0]), byte_arg(a.words[1]), byte_arg(a.words[2])};
  uint8_t reply[kHciMaxParameters];
  return exchange_and_print("Set Event Filter Response: ", kOpSetEventFilter, params, 3, reply);
}

int sub_wse(Args a) {
  if (a.count < 1) return 0;
  uint8_t scan = byte_arg(a.words[0]);
  uint8_t reply[kHciMaxParameters];
  return exchange_and_print("Write Scan Enable Response: ", kOpWriteScanEnable, &scan, 1, reply);
}

int sub_cmd(Args a) {
  if (a.count < 1) return 0;
  uint16_t opcode = static_cast<uint16_t>(parse_auto_long(a.words[0]));
  if (opcode == 0) return 0;
  // The line holds at most 256 words; hci_exchange refuses more than 255.
  uint8_t params[kHciMaxParameters + 1];
  size_t length = 0;
  for (int i = 1; i < a.count && length < sizeof params; i++) params[length++] = byte_arg(a.words[i]);
  uint8_t reply[kHciMaxParameters];
  return exchange_and_print("HCI Command Response: ", opcode, params, length, reply);
}

// Selectors of the factory-calibration read that take more numbers.
struct RfcSelector {
  uint8_t selector;
  int extra;
};
constexpr RfcSelector kRfcSelectors[] = {
    {0x31, 4},
    {0x50, 3},
};

int sub_rfc(Args a) {
  if (a.count < 1) return 1;
  uint8_t params[5];
  params[0] = byte_arg(a.words[0]);
  int extra = 0;
  for (const RfcSelector &row : kRfcSelectors)
    if (row.selector == params[0]) extra = row.extra;
  if (a.count < 1 + extra) return 1;
  for (int i = 0; i < extra; i++) params[1 + i] = byte_arg(a.words[1 + i]);
  uint8_t reply[kRfcReplySize];
  return exchange_and_print("Factory Calibration Read Table Response: ", kBcmOpFactoryCalibrationRead,
                            params, static_cast<size_t>(1 + extra), reply);
}

struct Subcommand {
  const char *name;
  const char *help;  // null: not listed in the usage text
  int (*run)(Args);
};

// In the order of the usage text, which lists the rows with help; names are
// matched exactly, so the order does not change which row a word finds.
constexpr Subcommand kSubcommands[] = {
    {"info", "Sends read local version to device", sub_info},
    {"reset", "Sends reset command to device", sub_reset},
    {"dut", "Places device into dut test mode", sub_dut},
    {"sef", "Set event filter (Type, Condition, AutoAccept)", sub_sef},
    {"wse", "Write scan enable (Scan)", sub_wse},
    {"cmd", "Send HCI command (Command, Param1, Param2, Param3, ..., ParamN)", sub_cmd},
    {"localName", "Sends the read local name command to device", sub_local_name},
    {"rfc", nullptr, sub_rfc},
};

const Subcommand *find_subcommand(const char *name) {
  for (const Subcommand &row : kSubcommands)
    if (strcmp(row.name, name) == 0) return &row;
  return nullptr;
}

void print_usage() {
  fputs("usage: hci <command>\n", stderr);
  fputs("where <command> is one of:\n", stderr);
  for (const Subcommand &row : kSubcommands)
    if (row.help) fprintf(stderr, "  %-16s : %s\n", row.name, row.help);
}

}  // namespace

// The listed subcommands; rows the usage text leaves out stay out.
const CommandWords &hci_command_words() {
  static const CommandWords words = [] {
    CommandWords list;
    for (const Subcommand &row : kSubcommands)
      if (row.help) list.push_back({row.name, false, false});
    return list;
  }();
  return words;
}

int cmd_hci(int argc, char **argv, char **) {
  if (argc > 1 && strcmp(argv[1], "-h") == 0) {
    print_usage();
    return 0;
  }
  if (!transport_open_or_say()) return 0;
  // No subcommand: say what there is.
  if (argc < 2) {
    print_usage();
    return 0;
  }
  const Subcommand *row = find_subcommand(argv[1]);
  if (!row) {
    fputs("Invalid HCI command!\n", stderr);
    return 0;
  }
  return row->run(Args{argc - 2, argv + 2});
}
