// SPDX-License-Identifier: Apache-2.0
// The device command: opens, reports, re-speeds and closes the current device.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <getopt.h>
#include <string>

#include "base/log.h"
#include "base/numbers.h"
#include "base/option_table.h"
#include "base/paths.h"
#include "base/strict_mode.h"
#include "platform/devicetree.h"
#include "platform/live_tree.h"
#include "platform/mgmt.h"
#include "transport/transport_cmd.h"
#include "tarnwick_settings.h"
#include "transport/kolvabt_hci.h"
#include "transport/transport.h"
#include "transport/uart.h"

namespace {

// Speed used when none is chosen (or the chosen one is 0).
constexpr uint32_t kDefaultSpeed = 115200;
// Speed of -S when neither BT_BAUDRATE nor the device tree gives one.
constexpr uint32_t kFallbackTreeSpeed = 2400000;

struct OptionRow {
  char letter;
  bool takes_value;
  const char *usage;  // null: not listed
};

// Both option strings and both usage texts come from these rows.
constexpr OptionRow kUartOptions[] = {
    {'h', false, nullptr},
    {'d', true, "-d <device>  - Open the specified UART device.\n"},
    {'D', false, "-D           - Open the default device.\n"},
    {'s', true, "-s <#>       - Configure the device for the given speed/baudrate.\n"},
    {'S', false, "-S           - Configure the device for using the speed/baudrate from the device tree.\n"},
    {'c', false, nullptr},
};

constexpr OptionRow kDriverOptions[] = {
    {'h', false, nullptr},
    {'D', false, "-D           - Open the default device.\n"},
    {'C', false, "-C           - Close the default device.\n"},
};

// Options whose value names a file (the UART's device node).
constexpr char kPathOptions[] = "d";

template <size_t N>
void print_usage(const char *command, const OptionRow (&rows)[N]) {
  fprintf(stderr, "%s - Pick a device\n", command);
  for (const OptionRow &row : rows)
    if (row.usage) fputs(row.usage, stderr);
  fputc('\n', stderr);
}

// Status of a device that could not be opened, as the UART form's.
constexpr int kOpenFailedStatus = 3;

// The driver transport logs its own failures; a failed open is the command's
// failure only under TARNWICK_STRICT.
int open_driver_transport() {
  if (kolvabt_device_open() == 0) return 0;
  return strict_statuses() ? kOpenFailedStatus : 0;
}

int driver_form(int argc, char **argv) {
  const std::string options = option_letters(kDriverOptions);
  int option, last = 0, status = 0;
  while ((option = getopt(argc, argv, options.c_str())) != -1) {
    last = option;
    if (option == 'D') {
      status = open_driver_transport();
    } else if (option == 'C') {
      if (transport.is_open) transport.ops.close(transport.handle);
      else fputs("Device not Opened\n", stderr);
    }
  }
  if (last != 'D' && last != 'C') print_usage(argv[0], kDriverOptions);
  return status;
}

void report_cts() {
  // Only a live UART has modem lines; a stale handle may name another file.
  if (!uart_is_current()) {
    transport_say_not_open();
    return;
  }
  uart_report_cts(transport.handle);
}

// Where the kernel's own Bluetooth driver has the port there is no tty: say
// so and how to get at the controller.
void say_kernel_holds_uart(const std::string &node, const LiveTreeUart &uart) {
  std::string driver = uart.driver.empty() ? "its driver" : uart.driver;
  std::string message = "The kernel's Bluetooth driver (" + driver + ") holds the UART of " + live_tree_node_name(node) +
                        " as " + uart.serdev + ", so it has no tty: reach the controller through the kernel " +
                        "(registry entries KolvaBTMgmt with driver mgmt:N and KolvaBTHci with driver hci-user:N), or unbind the driver: echo " +
                        uart.serdev + " > /sys/bus/serial/drivers/" +
                        (uart.driver.empty() ? "<driver>" : uart.driver) + "/unbind";
  tlog_error("%s", message.c_str());
  fprintf(stderr, "%s\n", message.c_str());
}

// Whether finding the default UART tells the user what it found (device -D)
// or only answers which line is the default (device -d <path>).
enum class Telling { Say, Quiet };

// The UART of the device tree's bluetooth node: the tty of its parent port.
bool tree_uart(std::string *name, Telling telling) {
  std::string node;
  if (!bt_tree_node(&node)) return false;
  bool say = telling == Telling::Say;
  LiveTreeUart uart;
  if (!live_tree_uart(node, &uart)) {
    if (say) tlog_error("No tty for the UART of the device tree's %s", live_tree_node_name(node).c_str());
    return false;
  }
  if (uart.tty.empty()) {
    if (say) say_kernel_holds_uart(node, uart);
    return false;
  }
  *name = root_path("/dev/" + uart.tty);
  if (!say) return true;
  tlog_info("Bluetooth UART %s, the port of the device tree's %s", name->c_str(), live_tree_node_name(node).c_str());
  if (bt_requires_autobaud_mode()) tlog_info("The controller starts in autobaud mode: run autobaud once the line is open");
  return true;
}

// BT_UART, else the device tree's, else the built-in name (under the root prefix).
std::string default_uart_name(Telling telling) {
  if (const char *chosen = getenv("BT_UART")) return chosen;
  std::string name;
  if (tree_uart(&name, telling)) return name;
  return root_path(settings::kDefaultUartName);
}

uint32_t tree_speed() {
  uint32_t speed = bt_transport_speed();
  return speed ? speed : kFallbackTreeSpeed;
}

// who: the configured UART is the service's own; any other line is the
// caller's to open.
int open_uart(const char *name, uint32_t speed, OpenFor who) {
  if (transport.is_open) {
    transport.ops.close(transport.handle);
    if (transport.is_open) {
      fputs("Failed to close already opened device.\n", stderr);
      return kOpenFailedStatus;
    }
  }
  if (speed == 0) speed = kDefaultSpeed;
  printf("Opening %s @ %u baud.\n", name, speed);
  if (uart_open(name, speed, who) != 0) {
    fputs("Unable to open device.\n", stderr);
    return kOpenFailedStatus;
  }
  transport.ops.flush(transport.handle);
  return 0;
}

int uart_form(int argc, char **argv) {
  const std::string options = option_letters(kUartOptions);
  const char *name = nullptr;
  std::string default_name;  // the default UART of -D
  uint32_t speed = 0;
  int option;
  while ((option = getopt(argc, argv, options.c_str())) != -1) {
    switch (option) {
      case 'd':
        name = optarg;
        break;
      case 'D':
        default_name = default_uart_name(Telling::Say);
        name = default_name.c_str();
        break;
      case 's':
        speed = static_cast<uint32_t>(parse_auto_ulong(optarg));
        break;
      case 'S':
        speed = tree_speed();
        break;
      case 'c':
        report_cts();
        break;
      case 'h':
        print_usage(argv[0], kUartOptions);
        return 0;
      default:
        break;  // getopt has said what was wrong
    }
  }

  if (name) {
    bool is_default = name == default_name.c_str() || default_uart_name(Telling::Quiet) == name;
    return open_uart(name, speed, is_default ? OpenFor::Service : OpenFor::Caller);
  }
  printf("Current Device: %s\n", transport.name);
  if (speed && transport.is_open) {
    printf("Setting speed to %u\n", speed);
    transport.ops.set_speed(transport.handle, speed);
  }
  return 0;
}

}  // namespace

// The options of both forms: which form runs is only known when it runs.
const CommandWords &device_command_words() {
  static const CommandWords words = [] {
    CommandWords list;
    auto add = [&list](const OptionRow &row) {
      for (const CommandWord &known : list)
        if (known.text[1] == row.letter) return;
      list.push_back(option_word(row.letter, row.takes_value, kPathOptions));
    };
    for (const OptionRow &row : kUartOptions) add(row);
    for (const OptionRow &row : kDriverOptions) add(row);
    return list;
  }();
  return words;
}

int cmd_device(int argc, char **argv, char **) {
  return kolvabt_mgmt_present() ? driver_form(argc, argv) : uart_form(argc, argv);
}
