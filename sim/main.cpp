// SPDX-License-Identifier: Apache-2.0
// tarnwick-sim: a simulated Bluetooth controller on a pseudo-terminal.
#include <cerrno>
#include <csignal>
#include <iterator>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <getopt.h>
#include <string>

#include "sim/sim.h"

namespace {

// Null except between the last setup steps and the end of run(), so a signal outside that span
// does nothing.
Sim *running = nullptr;

// Only passes the stop request on; the teardown stays in main, after run() returns, and not in
// signal context.
void on_signal(int) {
  if (running) running->request_stop();
}

// Choices gathered while the options are parsed and acted on once all of them are known. State
// options bypass this and change the simulator at once. The char pointers refer to argv or
// literals, so nothing here owns text.
struct Settings {
  const char *model = "standard";
  const char *link = nullptr;
  bool trace = false;
  bool wire = false;
  SimWireSettings line;
  const char *power_line = nullptr;
};

// Options with a short form use their letter as the id. The long-only ones count up from 256,
// above any character code, so they can't collide with a letter or with the '?' that getopt_long
// returns on an error.
enum OptionId { kModel = 'm', kLink = 'l', kTrace = 't', kHelp = 'h', kManufacturer = 256, kHciVersion,
                kHciRevision, kLmpVersion, kLmpSubversion, kAddress, kName, kValue, kAnswer, kAutobaud,
                kWire, kWireSpeed, kWireSeed, kProcessing, kPowerLine };

// One option as getopt_long needs it, plus its help text; a null argument means usage() prints no
// operand after the name.
struct OptionRow {
  option long_option;
  const char *argument;
  const char *help;
};

// Feeds both the parser and the help text. A new row also needs a case in main or in one of the
// apply functions, since an id none of them knows is reported as a bad value.
const OptionRow kOptions[] = {
    {{"model", required_argument, nullptr, kModel}, "NAME", "controller model (standard unless given)"},
    {{"link", required_argument, nullptr, kLink}, "PATH", "also make PATH a symlink to the terminal"},
    {{"manufacturer", required_argument, nullptr, kManufacturer}, "N", "company identifier in Read Local Version"},
    {{"hci-version", required_argument, nullptr, kHciVersion}, "N", "HCI version"},
    {{"hci-revision", required_argument, nullptr, kHciRevision}, "N", "HCI revision"},
    {{"lmp-version", required_argument, nullptr, kLmpVersion}, "N", "LMP version"},
    {{"lmp-subversion", required_argument, nullptr, kLmpSubversion}, "N", "LMP subversion"},
    {{"address", required_argument, nullptr, kAddress}, "XX:XX:XX:XX:XX:XX", "BD_ADDR, most significant first"},
    {{"name", required_argument, nullptr, kName}, "TEXT", "local name"},
    {{"value", required_argument, nullptr, kValue}, "KEY=HEX", "a model-specific value, as hex bytes"},
    {{"answer", required_argument, nullptr, kAnswer}, "OPCODE=HEX",
     "answer OPCODE with a Command Complete of these return parameters (status first)"},
    {{"autobaud", required_argument, nullptr, kAutobaud}, "N[=HEX]",
     "ignore the host until N autobaud pattern bytes came, then send HEX (Command Complete of a Reset unless given)"},
    {{"wire", no_argument, nullptr, kWire}, nullptr,
     "keep the pace of a real line: 10 bit times a byte, corrupted across a speed mismatch"},
    {{"wire-speed", required_argument, nullptr, kWireSpeed}, "BAUD", "the controller's power-up speed (115200 unless given)"},
    {{"wire-seed", required_argument, nullptr, kWireSeed}, "N", "seed of the corruption of mismatched bytes"},
    {{"processing", required_argument, nullptr, kProcessing}, "OPCODE=MICROSECONDS",
     "time the controller takes over OPCODE before it answers"},
    {{"power-line", required_argument, nullptr, kPowerLine}, "FILE|CHIP:LINE",
     "the power line: a gpio-sim value file or a GPIO line; off and on again restarts the controller"},
    {{"trace", no_argument, nullptr, kTrace}, nullptr, "print every packet received on standard error"},
    {{"help", no_argument, nullptr, kHelp}, nullptr, "this text"},
};

void usage(FILE *to) {
  fputs("usage: tarnwick-sim [options]\n"
        "Serves a simulated controller on a pseudo-terminal and prints its path.\n",
        to);
  for (const OptionRow &row : kOptions) {
    std::string left = std::string("--") + row.long_option.name;
    if (row.argument) left += std::string(" ") + row.argument;
    fprintf(to, "  %-32s %s\n", left.c_str(), row.help);
  }
  fputs("Models:", to);
  for (const std::string &name : sim_model_names()) fprintf(to, " %s", name.c_str());
  fputc('\n', to);
}

// Base 0 lets the text pick its base: "0x10" is 16, "010" is 8 and "10" is 10. *out is written on
// success only.
bool parse_number(const char *text, unsigned long max, unsigned long *out) {
  char *end = nullptr;
  // strtoul sets errno on overflow but never clears it, so a stale value would reject a good
  // number.
  errno = 0;
  unsigned long v = strtoul(text, &end, 0);
  // end == text catches text without digits, and *end catches trailing characters such as the "k"
  // of "12k".
  if (errno || end == text || *end || v > max) return false;
  *out = v;
  return true;
}

bool parse_address(const char *text, uint8_t address[6]) {
  unsigned int b[6];
  char tail;
  // The extra %c must fail to match: six conversions mean the text ended after the last byte,
  // seven mean something followed it.
  if (sscanf(text, "%2x:%2x:%2x:%2x:%2x:%2x%c", &b[0], &b[1], &b[2], &b[3], &b[4], &b[5], &tail) != 6)
    return false;
  // Stored least significant byte first: "11:22:33:44:55:66" puts 0x66 in address[0] and 0x11 in
  // address[5].
  for (int i = 0; i < 6; i++) address[i] = static_cast<uint8_t>(b[5 - i]);
  return true;
}

// Splits at the first '=': "a=0102" gives key "a" and bytes 01 02. An empty key fails, while "a="
// succeeds with no bytes. Bytes are appended, so the caller passes an empty vector, and a failure
// may leave some in it.
bool parse_value(const char *text, std::string *key, SimBytes *bytes) {
  const char *equals = strchr(text, '=');
  if (!equals || equals == text) return false;
  key->assign(text, equals);
  std::string hex(equals + 1);
  if (hex.size() % 2) return false;
  for (size_t i = 0; i < hex.size(); i += 2) {
    unsigned long v;
    // The prefix forces base 16; without it "10" would be read as ten and "08" would fail as
    // octal.
    if (!parse_number(("0x" + hex.substr(i, 2)).c_str(), 0xFF, &v)) return false;
    bytes->push_back(static_cast<uint8_t>(v));
  }
  return true;
}

// Applies one state option to the simulator; false when its value is bad.
bool apply_state_option(Sim &sim, int id, const char *arg) {
  unsigned long v = 0;
  switch (id) {
    case kManufacturer:
    case kHciRevision:
    case kLmpSubversion:
      // The range check comes before the cast to 16 bits, which would otherwise cut a larger
      // number down silently.
      if (!parse_number(arg, 0xFFFF, &v)) return false;
      sim.modify([&](SimState &s) {
        uint16_t value = static_cast<uint16_t>(v);
        if (id == kManufacturer) s.manufacturer = value;
        else if (id == kHciRevision) s.hci_revision = value;
        else s.lmp_subversion = value;
      });
      return true;
    case kHciVersion:
    case kLmpVersion:
      if (!parse_number(arg, 0xFF, &v)) return false;
      sim.modify([&](SimState &s) { (id == kHciVersion ? s.hci_version : s.lmp_version) = static_cast<uint8_t>(v); });
      return true;
    case kAddress: {
      uint8_t address[6];
      if (!parse_address(arg, address)) return false;
      sim.modify([&](SimState &s) { memcpy(s.bd_addr, address, 6); });
      return true;
    }
    case kName:
      sim.modify([&](SimState &s) { s.local_name = arg; });
      return true;
    case kValue: {
      std::string key;
      SimBytes bytes;
      if (!parse_value(arg, &key, &bytes)) return false;
      sim.modify([&](SimState &s) { s.values[key] = bytes; });
      return true;
    }
    case kAnswer: {
      std::string key;
      SimBytes bytes;
      // The key is itself a number here, in any base parse_number takes: "0xFC01=00" answers
      // opcode 0xFC01 with the single byte 00.
      if (!parse_value(arg, &key, &bytes) || !parse_number(key.c_str(), 0xFFFF, &v)) return false;
      sim.add_rule({.opcode = static_cast<int>(v), .action = SimAction::Reply, .reply = bytes, .times = 0});
      return true;
    }
    case kAutobaud: {
      std::string count(arg);
      SimBytes answer = sim_h4_command_complete(0x0C03, {0x00});
      if (const char *equals = strchr(arg, '=')) {
        count.assign(arg, equals);
        std::string key;
        // Drops the default Reset answer, because parse_value appends. "3=0405" therefore waits
        // for 3 pattern bytes and sends just 04 05, and "3=" leaves the answer empty.
        answer.clear();
        if (!parse_value(arg, &key, &answer)) return false;
      }
      if (!parse_number(count.c_str(), 0xFFFFFFFF, &v)) return false;
      sim.set_autobaud(v, answer);
      return true;
    }
  }
  return false;
}

// The wire model's options; false when a value is bad.
bool apply_wire_option(Settings &settings, int id, const char *arg) {
  unsigned long v = 0;
  switch (id) {
    case kWire:
      settings.wire = true;
      return true;
    case kWireSpeed:
      if (!parse_number(arg, 0xFFFFFFFE, &v) || v == 0) return false;
      settings.line.speed = static_cast<uint32_t>(v);
      return true;
    case kWireSeed:
      if (!parse_number(arg, 0xFFFFFFFF, &v)) return false;
      settings.line.seed = static_cast<uint32_t>(v);
      return true;
    case kProcessing: {
      const char *equals = strchr(arg, '=');
      unsigned long us = 0;
      // "0x0C03=5000" sets 5000 microseconds for opcode 0x0C03, with 60 seconds as the upper
      // limit; repeating an opcode replaces its earlier time.
      if (!equals || !parse_number(std::string(arg, equals).c_str(), 0xFFFF, &v) ||
          !parse_number(equals + 1, 60000000, &us))
        return false;
      settings.line.processing_us[static_cast<uint16_t>(v)] = us;
      return true;
    }
  }
  return false;
}

}  // namespace

int main(int argc, char **argv) {
  // One element more than the table, left zeroed, as getopt_long finds the end of the array by an
  // all-zero entry.
  option long_options[std::size(kOptions) + 1] = {};
  for (size_t i = 0; i < std::size(kOptions); i++) long_options[i] = kOptions[i].long_option;

  // The model comes first: its defaults are what the other options change.
  Settings settings;
  for (int i = 1; i < argc; i++) {
    // A trailing "--model" without a name is passed over here and left for getopt_long to report.
    if (strcmp(argv[i], "--model") == 0 && i + 1 < argc) settings.model = argv[i + 1];
    else if (strncmp(argv[i], "--model=", 8) == 0) settings.model = argv[i] + 8;
  }
  Sim sim(settings.model);
  if (!sim.model_found()) {
    fprintf(stderr, "tarnwick-sim: unknown model %s\n", settings.model);
    usage(stderr);
    return 2;
  }

  int id;
  // The leading '+' stops parsing at the first word that is no option, which the optind check
  // after the loop then rejects.
  while ((id = getopt_long(argc, argv, "+m:l:th", long_options, nullptr)) != -1) {
    switch (id) {
      case kModel: break;
      case kLink: settings.link = optarg; break;
      case kTrace: settings.trace = true; break;
      case kPowerLine: settings.power_line = optarg; break;
      case kHelp: usage(stdout); return 0;
      case kWire:
      case kWireSpeed:
      case kWireSeed:
      case kProcessing:
        // optarg is null for --wire, but that case can't fail, so the message below has a value to
        // print.
        if (!apply_wire_option(settings, id, optarg)) {
          fprintf(stderr, "tarnwick-sim: bad value %s\n", optarg);
          usage(stderr);
          return 2;
        }
        break;
      default:
        if (id == '?' || !apply_state_option(sim, id, optarg)) {
          // For '?' getopt_long has already printed its own message.
          if (id != '?') fprintf(stderr, "tarnwick-sim: bad value %s\n", optarg);
          usage(stderr);
          return 2;
        }
    }
  }
  if (optind < argc) {
    fprintf(stderr, "tarnwick-sim: unexpected argument %s\n", argv[optind]);
    return 2;
  }

  // Speed, seed and processing times take effect only together with --wire; without it they are
  // checked and then dropped.
  if (settings.wire) sim.set_wire(settings.line);
  // The simulator is handed this object's address, so it has to stay alive in main until run() is
  // over.
  SimPowerLine power;
  if (settings.power_line) {
    std::string error;
    if (power.open(settings.power_line, &error) != 0) {
      fprintf(stderr, "tarnwick-sim: --power-line %s\n", error.c_str());
      return 2;
    }
    sim.set_power_line(&power);
  }
  // Comes after all option checks, so a bad command line exits with 2 before any terminal exists;
  // failures from here on exit with 1.
  if (sim.open_line() < 0) {
    perror("tarnwick-sim: cannot open a pseudo-terminal");
    return 1;
  }
  if (settings.link && sim.create_link(settings.link) < 0) {
    fprintf(stderr, "tarnwick-sim: cannot create %s: %s\n", settings.link, strerror(errno));
    return 1;
  }
  if (settings.trace) sim.set_trace(stderr);
  sim.set_log(stderr);
  // Set before the handlers are installed, so that the first signal they catch already finds the
  // simulator.
  running = &sim;
  signal(SIGINT, on_signal);
  signal(SIGTERM, on_signal);
  signal(SIGHUP, on_signal);
  // Log and trace go to standard error, which may be a pipe; if its reader goes away, the write
  // fails instead of killing the process.
  signal(SIGPIPE, SIG_IGN);

  printf("%s\n", sim.path().c_str());
  // Standard output is fully buffered when it is a pipe, so without the flush a program waiting
  // for the path would not see it while run() is serving.
  fflush(stdout);
  sim.run();
  // Cleared before stop(), so a signal arriving during the teardown is ignored.
  running = nullptr;
  sim.stop();
  return 0;
}
