// SPDX-License-Identifier: Apache-2.0
// The ulx command: one option, one operation on the current Ulx controller.
#include <cstdio>
#include <cstring>
#include <getopt.h>
#include <string>

#include "base/command_runner.h"
#include "base/option_table.h"
#include "board/sequence.h"
#include "board/ulx_cmd.h"
#include "hci/hci.h"
#include "hci/hci_cmd.h"
#include "hci/ulx.h"
#include "identify/identify.h"
#include "platform/mgmt.h"
#include "transport/transport.h"
#include "transport/uart.h"
#include "ulx/ulx_boot.h"
#include "ulx/ulx_ops.h"
#include "ulx/ulx_records.h"
#include "ulx/ulx_status.h"

namespace {

// The software version the banner names.
constexpr int kSwVersion[] = {9, 27, 25};
// -O: how long each chip needs after "power on" before it takes commands.
constexpr unsigned kFpgaPowerOnUs = 2000000;
constexpr unsigned kPowerOnUs = 50000;
// -S sets this fixed address once the controller is set up.
constexpr const char *kScoTestAddress = "06:05:04:03:02:01";
constexpr uint8_t kRoutePcm = 0x00;
constexpr uint8_t kRouteTransport = 0x01;

// What one option needs before it runs.
enum class Needs {
  Nothing,
  Device,      // an open device
  UartDevice,  // an open device; with the management driver the option does nothing
  UartLine,    // an open UART, whose descriptor is read directly
};

// value: the option's value, or the command's name for an option that takes none;
// mgmt: whether the management driver was found when the command started.
using UlxOperation = int (*)(const char *value, bool mgmt);

struct UlxOption {
  char letter;
  bool takes_value;
  Needs needs;
  UlxOperation run;
  const char *usage;  // its line of the -h text, or null
};

int print_usage(const char *program, bool);

int op_version(const char *, bool mgmt) {
  const char *format = mgmt
                           ? "Using ULX Chipset changes (ULX_BT_SW_%d_%04d_%04d, transport KolvaBTHci)\n\n"
                           : "Using ULX Chipset changes (ULX_BT_SW_%d_%04d_%04d)\n\n";
  printf(format, kSwVersion[0], kSwVersion[1], kSwVersion[2]);
  return 0;
}

int op_init(const char *, bool) {
  ulx_init();
  return 0;
}

int op_boot(const char *, bool) { return ulx_boot(); }

int op_download(const char *path, bool) { return ulx_load_file(path); }
int op_set_baud(const char *value, bool) { return ulx_set_baud(value); }
int op_predefined_baud(const char *, bool) { return ulx_set_baud(nullptr); }
int op_set_address(const char *value, bool) { return ulx_set_bdaddr(value); }
int op_address_from_tree(const char *, bool) { return ulx_set_bdaddr(nullptr); }
int op_set_name(const char *value, bool) { return ulx_set_local_name(value); }
int op_host_name(const char *, bool) { return ulx_set_local_name(nullptr); }

// The controller answers, but the route is not waited for.
int route_sco(uint8_t route) {
  const uint8_t params[] = {route, 0x78, 0xFF, 0x01, 0xFF};
  hci_exchange(kUlxOpScoRouting, params, sizeof params, nullptr, nullptr, kEventCommandComplete);
  return 0;
}

int op_sco_pcm(const char *, bool) { return route_sco(kRoutePcm); }
int op_sco_transport(const char *, bool) { return route_sco(kRouteTransport); }

// The hci cmd lines of the SCO-over-HCI setup: the opcode, written as the
// line spells it ("0x%x"), and the parameter words.
struct ScoStep {
  uint16_t opcode;
  const char *params[5];
};
constexpr ScoStep kScoOverHciSteps[] = {
    {kOpReadBdAddr, {}},
    {kOpWriteScanEnable, {"0x03"}},
    {kOpSetEventFilter, {"0x02", "0x00", "0x03"}},
    {kUlxOpScoRouting, {"0x01", "0x78", "0xff", "0x01", "0xff"}},
    {kUlxOpScoOverHci, {}},
};

int op_sco_over_hci(const char *, bool) {
  for (const ScoStep &step : kScoOverHciSteps) {
    char opcode[8];
    snprintf(opcode, sizeof opcode, "0x%x", step.opcode);
    // After an empty command word, as a line would give them.
    char *words[9] = {const_cast<char *>(""), const_cast<char *>("cmd"), opcode};
    int count = 3;
    for (const char *param : step.params)
      if (param) words[count++] = const_cast<char *>(param);
    cmd_hci(count, words, nullptr);
  }
  ulx_set_bdaddr(kScoTestAddress);
  return 0;
}

int op_ignored(const char *, bool) { return 0; }

int op_power_on_delay(const char *, bool) {
  const char *chip = platform_identify_chip();
  ulx_sleep(chip && strcmp(chip, kUlxChipFpga) == 0 ? kFpgaPowerOnUs : kPowerOnUs);
  return 0;
}

int op_boot_sequence(const char *, bool) { return run_default_sequence(SequenceKind::Boot); }
int op_status(const char *, bool) { return ulx_system_status(); }
int op_rand_seed(const char *, bool) { return ulx_send_rand_seed(); }
int op_capture_acl(const char *, bool) { return ulx_capture_acl(); }
int op_capture_sco(const char *, bool) { return ulx_capture_sco(); }

// In the order of the -h text; rows without usage lines come last.
constexpr UlxOption kUlxOptions[] = {
    {'V', false, Needs::Nothing, op_version, "-V    - Print ULX version information\n"},
    {'W', false, Needs::Device, op_init, "-W    - Download ULX init script internally or from /etc/tarnwick/\n"},
    {'w', true, Needs::Device, op_download, "-w    - Download HCD file from /path/to/hcd/file.hcd\n"},
    {'b', true, Needs::UartDevice, op_set_baud, "-b    - Set the baud rate - Baud Rate (UART only)\n"},
    {'B', false, Needs::UartDevice, op_predefined_baud,
     "-B    - Set the baud rate using a predefined value (UART only)\n"},
    {'a', true, Needs::Device, op_set_address, "-a    - Set BDADDR - 00:00:00:00:00:00\n"},
    {'A', false, Needs::Device, op_address_from_tree, "-A    - Set BDADDR using devicetree\n"},
    {'n', true, Needs::Device, op_set_name, "-n    - Set the local name - Local Name\n"},
    {'p', false, Needs::Device, op_sco_pcm, "-p    - Routes sco over PCM\n"},
    {'t', false, Needs::Device, op_sco_transport, "-t    - Routes sco over Transport (HCI)\n"},
    {'c', false, Needs::UartLine, op_capture_acl, "-c    - Get ACL data, up to 256 bytes\n"},
    {'s', false, Needs::UartLine, op_capture_sco, "-s    - Get SCO data to file\n"},
    {'S', false, Needs::Device, op_sco_over_hci,
     "-S    - Set device for SCO over HCI, Set Event filter to accept any connection and change the bT "
     "address to 123456\n"},
    {'o', true, Needs::Nothing, op_ignored,
     "-o    - For ULX options: \n\t addr1- to change BT address to 123456, \n\t hcivoice- for voice over "
     "HCI (UART), \n\t pcmvoice- for voice over PCM include Nuva L codec configuration script\n"},
    {'O', false, Needs::Device, op_power_on_delay,
     "-O    - Sleep delay after \"power on\", adapted to different ULX chipsets (BGA, FPGA, etc...)\n"},
    {'F', false, Needs::Device, op_boot, "-F    - Download FW RAM image HCD file from /etc/tarnwick/\n"},
    {'U', false, Needs::Device, op_status, "-U    - Get System Status \n"},
    {'R', false, Needs::Device, op_rand_seed, "-R    - Set Rand Seed \n"},
    {'h', false, Needs::Nothing, print_usage, nullptr},
    {'N', false, Needs::Device, op_host_name, nullptr},
    {'r', false, Needs::Nothing, op_boot_sequence, nullptr},
};

// Options whose value names a file.
constexpr char kPathOptions[] = "w";

int print_usage(const char *program, bool) {
  fprintf(stderr, "%s - ULX Specific Commands\n", program);
  for (const UlxOption &option : kUlxOptions)
    if (option.usage) fputs(option.usage, stderr);
  fputs("\n", stderr);
  return 0;
}

// Whether the option may run; a status to return instead when it may not.
bool may_run(Needs needs, bool mgmt, int *status) {
  *status = 0;
  if (needs == Needs::UartDevice && mgmt) return false;
  if (needs == Needs::Nothing) return true;
  // A closed device's handle may name another file by now.
  if (!ulx_device_open_or_say()) {
    *status = 1;
    return false;
  }
  if (needs == Needs::UartLine && !uart_is_current()) {
    fputs("Captures read a UART; the current device is not one.\n", stderr);
    *status = 1;
    return false;
  }
  return true;
}

}  // namespace


const CommandWords &ulx_command_words() {
  static const CommandWords words = [] {
    CommandWords list;
    for (const UlxOption &option : kUlxOptions)
      list.push_back(option_word(option.letter, option.takes_value, kPathOptions));
    return list;
  }();
  return words;
}

int cmd_ulx(int argc, char **argv, char **) {
  const bool mgmt = kolvabt_mgmt_present();
  static const std::string letters = option_letters(kUlxOptions);
  if (const UlxOption *option = next_option(kUlxOptions, letters, argc, argv)) {
    int status;
    if (!may_run(option->needs, mgmt, &status)) return status;
    return option->run(option->takes_value ? optarg : argv[0], mgmt);
  }
  return 0;
}
