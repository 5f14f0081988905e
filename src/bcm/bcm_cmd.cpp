// SPDX-License-Identifier: Apache-2.0
// The bcm command: one option, one operation on the current Broadcom controller.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <cstring>
#include <getopt.h>
#include <string>
#include <unistd.h>

#include "base/option_table.h"
#include "base/paths.h"
#include "base/sleep.h"
#include "bcm/bcm.h"
#include "bcm/bcm_cmd.h"
#include "bcm/calibration.h"
#include "bcm/firmware_folder.h"
#include "bcm/hcd.h"
#include "bcm/rssi_ram.h"
#include "hci/bcm_vendor.h"
#include "hci/hci.h"
#include "identify/catalogue.h"
#include "identify/identify.h"
#include "platform/devicetree.h"
#include "transport/transport.h"

namespace {

// -l: the controller needs this long to settle before its input is discarded.
constexpr uint64_t kLowPowerSettleUs = 800000;

// value: the option's value, or the command's name for an option that takes none.
using BcmOperation = int (*)(const char *value, char **output);

struct BcmOption {
  char letter;
  bool takes_value;
  bool needs_device;
  BcmOperation run;
  const char *usage;  // its lines of the -h text, or null
};

// Commands whose replies are not looked at: opcode and parameters, in order.
struct FixedCommand {
  uint16_t opcode;
  uint8_t length;
  uint8_t params[5];
};

int send_fixed(const FixedCommand *commands, size_t count) {
  for (size_t i = 0; i < count; i++) {
    uint8_t reply[256];
    size_t length = 0;
    hci_exchange(commands[i].opcode, commands[i].params, commands[i].length, reply, &length,
                 kEventCommandComplete);
  }
  return 0;
}

constexpr FixedCommand kPcmPinsCommands[] = {{kBcmOpPcmPinsInactive, 5, {0, 0, 0, 0, 0}}};
constexpr FixedCommand kI2sGpioCommands[] = {{kBcmOpI2sGpio, 3, {0x03, 0x09, 0x00}},
                                             {kBcmOpI2sGpio, 3, {0x04, 0x09, 0x00}},
                                             {kBcmOpI2sGpio, 3, {0x07, 0x09, 0x00}}};
// The SCO setup, then its routing (first byte: 0 PCM, 1 the transport) and PCM interface.
constexpr FixedCommand kScoPcmCommands[] = {{kBcmOpScoConfig, 5, {0x01, 0x09, 0x09, 0x08, 0x09}},
                                            {kBcmOpScoPcmParams, 5, {0x00, 0x00, 0x01, 0x00, 0x00}}};
constexpr FixedCommand kScoTransportCommands[] = {{kBcmOpScoConfig, 5, {0x01, 0x09, 0x09, 0x09, 0x09}},
                                                  {kBcmOpScoPcmParams, 5, {0x01, 0x00, 0x01, 0x00, 0x00}}};

template <size_t N>
int run_fixed(const FixedCommand (&commands)[N]) {
  return send_fixed(commands, N);
}

int print_usage(const char *, char **);

int op_download_file(const char *path, char **) { return bcm_load_hcd_file(transport.handle, path); }
// The firmware is chosen by the chip: the controller is identified first.
int op_download_default(const char *, char **) {
  platform_identify_chip();
  return bcm_download_default(transport.handle);
}
int op_set_address(const char *value, char **) { return bcm_set_bdaddr(transport.handle, value); }
int op_address_from_tree(const char *, char **) { return bcm_set_bdaddr(transport.handle, nullptr); }
int op_set_baud(const char *value, char **) { return bcm_set_baud(transport.handle, value); }
int op_predefined_baud(const char *, char **) { return bcm_set_baud(transport.handle, nullptr); }
int op_set_name(const char *value, char **) { return bcm_set_local_name(value); }
int op_host_name(const char *, char **) { return bcm_set_local_name(nullptr); }
int op_sleep_mode(const char *value, char **) { return bcm_set_sleep_mode(transport.handle, value); }
int op_pcm_pins(const char *, char **) { return run_fixed(kPcmPinsCommands); }
int op_i2s_gpio(const char *, char **) { return run_fixed(kI2sGpioCommands); }
// The board's PCM interface (brcm,bt-pcm-int-params: rate, frame type, sync
// and clock mode) where its tree gives one; the routing stays PCM.
int op_sco_pcm(const char *, char **) {
  FixedCommand commands[std::size(kScoPcmCommands)];
  std::copy(std::begin(kScoPcmCommands), std::end(kScoPcmCommands), commands);
  uint8_t board[5];
  if (bt_pcm_int_params(board) == 0) std::copy(board + 1, board + 5, commands[1].params + 1);
  return send_fixed(commands, std::size(commands));
}
int op_sco_transport(const char *, char **) { return run_fixed(kScoTransportCommands); }
int op_read_power(const char *, char **output) { return bcm_read_power(output); }
int op_write_ram(const char *value, char **) { return bcm_write_ram(value); }
int op_rssi_sweep(const char *value, char **) { return bcm_rssi_sweep(value); }
int op_calibration(const char *, char **) { return bcm_load_calibration(); }

int op_regulatory(const char *, char **) {
  bcm_load_regulatory();
  return 0;
}

int op_low_power(const char *, char **) {
  const uint8_t command[] = {0x07, 0xF0, 0x01, 0x07, 0x00};
  transport.ops.write_bytewise(transport.handle, command, sizeof command);
  sleep_us(kLowPowerSettleUs);
  transport.ops.flush(transport.handle);
  return 0;
}

int op_manufacturer(const char *value, char **) {
  int32_t manufacturer = platform_manufacturer();
  if (manufacturer == 0) return 0;
  return manufacturer == strtol(value, nullptr, 10) ? 1 : 0;
}

const char *or_none(const char *text) { return text ? text : "(none)"; }

void print_script_firmware(const char *product_hash) {
  char relative[128];
  snprintf(relative, sizeof relative, TARNWICK_CONFIG_DIR "/%s.boot.script", product_hash ? product_hash : "");
  FILE *script = fopen(root_path(relative).c_str(), "r");
  if (!script) return;
  char line[1024];
  constexpr size_t kShortestLine = 10;
  static const char kDownloadPrefix[] = "bcm -w ";
  while (fgets(line, sizeof line, script)) {
    size_t length = strlen(line);
    if (length < kShortestLine) continue;
    line[strcspn(line, "\r\n")] = '\0';
    if (strncmp(line, kDownloadPrefix, sizeof kDownloadPrefix - 1) == 0)
      printf("File firmware is %s\n", line + sizeof kDownloadPrefix - 1);
  }
  fclose(script);
}

int op_which_firmware(const char *, char **) {
  const char *product_hash = platform_product_hash();
  const char *chip = platform_identify_chip();
  // Until the controller answers, each lookup below is preceded by another
  // identification, so that with no device open -v says so once for each:
  // the override, then the platform's row and its firmware name.
  platform_identify_chip();
  if (const char *path = find_override_firmware()) {
    printf("File firmware is %s\n", path);
    return 0;
  }
  print_script_firmware(product_hash);
  platform_identify();
  const FirmwareEntry *row = platform_firmware_row();
  std::string folder_file;
  if (row && firmware_folder_find(row, &folder_file)) printf("File firmware is %s\n", folder_file.c_str());
  platform_identify();
  printf("Default firmware is %s\n", or_none(default_firmware_name()));
  if (catalogue_image_is_standin(row)) printf("Default firmware is a stand-in, not firmware\n");
  printf("Chipset is %s\n", or_none(chip));
  return 0;
}

// In the order of the -h text; rows without usage lines come last.
constexpr BcmOption kBcmOptions[] = {
    {'w', true, true, op_download_file, "-w    - Download HCD configuration file /path/to/hcd/file.hcd\n"},
    {'W', false, true, op_download_default, "-W    - Download default HCD \n"},
    {'v', false, false, op_which_firmware, "-v    - prints the default hcd file loaded \n"},
    {'a', true, true, op_set_address, "-a    - Set BDADDR - 00:00:00:00:00:00\n"},
    {'A', false, true, op_address_from_tree, "-A    - Set BDADDR using devicetree\n"},
    {'b', true, true, op_set_baud, "-b    - Set the baud rate - Baud Rate\n"},
    {'B', false, true, op_predefined_baud, "-B    - Set the baud rate using a predefined value\n"},
    {'P', false, true, op_pcm_pins, "-P    - Configure I2S PCM and GPIO pins (inactive function/mode)\n"},
    {'g', false, true, op_i2s_gpio, "-g    - Setup the I2S GPIO lines\n"},
    {'p', false, true, op_sco_pcm, "-p    - Routes sco over PCM\n"},
    {'t', false, true, op_sco_transport, "-t    - Routes sco over Transport (HCI)\n"},
    {'n', true, true, op_set_name, "-n    - Set the local name - Local Name\n"},
    {'N', false, true, op_host_name, "-N    - Set the local name to equal the host name\n"},
    {'s', true, true, op_sleep_mode,
     "-s    - Set the sleep mode - Sleep Mode, (0x09 = H5)\n"
     "                             Idle Threshold Host, (Not applicable to \n"
     "                             Idle Threshold HC,\n"
     "                             BT WAKE Active Mode,\n"
     "                             Host WAKE Active Mode,\n"
     "                             Allow Host Sleep During SCO,\n"
     "                             Combine Sleep Mode and LPM,\n"
     "                             Enable Tristate Control of UART TX Line,\n"
     "                             Active Connection Handling On Suspend,\n"
     "                             Resume Timeout,\n"
     "                             Enable Break to Host,\n"
     "                             Pulsed Host Wake,\n"},
    {'m', true, false, op_manufacturer, "-m\t\t- Checks manufacturer\n"},
    {'R', true, true, op_rssi_sweep, "-R\t\t- Run RSSI sweep (MFG FW required)\n"},
    {'r', true, true, op_write_ram, "-r\t\t-  Writes to RAM\n"},
    {'x', false, true, op_regulatory, "-x\t\t- Load regulatory power table\n"},
    {'h', false, false, print_usage, nullptr},
    {'e', false, true, op_read_power, nullptr},
    {'l', false, true, op_low_power, nullptr},
    {'Q', false, true, op_calibration, nullptr},
};

// Options whose value names a file.
constexpr char kPathOptions[] = "w";

// Options without a value are given the command's own name.
int print_usage(const char *program, char **) {
  fprintf(stderr, "%s - Broadcom Specific Commands\n", program);
  for (const BcmOption &option : kBcmOptions)
    if (option.usage) fputs(option.usage, stderr);
  return 0;
}


}  // namespace

const CommandWords &bcm_command_words() {
  static const CommandWords words = [] {
    CommandWords list;
    for (const BcmOption &option : kBcmOptions)
      list.push_back(option_word(option.letter, option.takes_value, kPathOptions));
    return list;
  }();
  return words;
}

int cmd_bcm(int argc, char **argv, char **output) {
  static const std::string letters = option_letters(kBcmOptions);
  if (const BcmOption *option = next_option(kBcmOptions, letters, argc, argv)) {
    if (option->needs_device && !transport_open_or_say()) return -1;
    return option->run(option->takes_value ? optarg : argv[0], output);
  }
  return 0;
}
