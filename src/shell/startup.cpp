// SPDX-License-Identifier: Apache-2.0
#include "shell/startup.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <getopt.h>
#include <unistd.h>

#include <csignal>

#include "base/command_runner.h"
#include "base/free_deleter.h"
#include "base/interrupt.h"
#include "base/log.h"
#include "board/board_rows.h"
#include "board/sequence.h"
#include "identify/catalogue.h"
#include "platform/control_lines.h"
#include "platform/read_scope.h"
#include "service/service.h"
#include "shell/completion.h"
#include "shell/interp.h"
#include "shell/line_editor.h"
#include "shell/shell.h"
#include "shell/strict.h"
#include "tarnwick_settings.h"
#include "transport/transport.h"
#include "transport/wait_limit.h"

namespace {

constexpr const char kUsage[] =
    "Tarnwick -- A Bluetooth Config/Control Tool\n"
    "\n"
    "Options:\n"
    "\t-h              This message.\n"
    "\t-f <filename>   Read commands from file at startup.\n"
    "\t-F sequence\t\truns the default script for a given sequence.\n"
    "\t-c <commands>   Execute commands from string at startup.\n"
    "\n";

// Exit status of an unrecognised start-up option under TARNWICK_STRICT, as
// for a shell builtin's misuse.
constexpr int kStartupUsageStatus = 2;

// Long options beside the short ones; 'h' shares the -h action.
enum LongOnly { kVersionOption = 256 };
const option kLongOptions[] = {
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, kVersionOption},
    {nullptr, 0, nullptr, 0},
};

// The build settings a bring-up depends on, one per line.
void print_version() {
  printf("tarnwick %s\n", settings::kVersion);
  printf("  Kolva company id:   0x%04X\n", settings::kKolvaCompanyId);
  printf("  default UART:       %s\n", settings::kDefaultUartName);
  const char *bus = settings::kServiceBus;
  bool named_bus = strcmp(bus, "system") == 0 || strcmp(bus, "session") == 0;
  if (named_bus) printf("  D-Bus name:         %s on the %s bus\n", settings::kServiceName, bus);
  else printf("  D-Bus name:         %s at %s\n", settings::kServiceName, bus);
  printf("  catalogue firmware: %s\n", settings::kFirmwareDir[0] ? settings::kFirmwareDir : "generated stand-ins");
  printf("  firmware folder:    %s\n", settings::kFirmwareFolder);
}

// The lines of -c and -f (and those the board's sequences run for -F): under
// TARNWICK_STRICT an unknown word and a missing device are failures, and the
// reasons held back for a terminal follow each line's own messages.
int run_mode_line(const char *line, char **output) {
  ReadScope reading;
  int status = strict_statuses() ? run_strict_command_line(line, output) : run_command_line(line, output);
  log_show_held_errors();
  return status;
}

// At a terminal (fd) without a log sink the texts of error-level log
// messages are shown on standard error too, after each line's own messages.
void show_reasons_at_terminal(int fd) {
  const char *sink = getenv("TARNWICK_LOG");
  log_hold_errors(isatty(fd) && !(sink && *sink));
}

// Statuses are ignored unless TARNWICK_STRICT asks to stop at the first failure.
int run_command_string(const char *commands) {
  MallocPtr<char> copy(strdup(commands));
  if (!copy) return 0;
  bool strict = strict_statuses();
  char *save = nullptr;
  for (char *piece = strtok_r(copy.get(), "\n", &save); piece; piece = strtok_r(nullptr, "\n", &save)) {
    int status = command_runner_run(piece, nullptr);
    if (strict && status != 0) return strict_exit_status(status);
  }
  return 0;
}

// The board files' rows, when the catalogue is first looked at. Their lines
// go to the log alone, as when the files were read at start-up.
void add_board_rows() {
  log_hold_pause(true);
  board_rows_register();
  log_hold_pause(false);
}

// A line the service or the prompt runs: the board's files read once for it.
int run_line_reading_once(const char *line, char **output) {
  ReadScope reading;
  return run_command_line(line, output);
}

int run_sequence_named(const char *name) {
  ReadScope reading;  // the whole sequence, as one command
  SequenceKind kind;
  if (!sequence_kind_from_name(name, &kind)) return kCommandFailed;
  return run_sequence_of_kind(kind);
}

// True while a typed line runs; then a Ctrl-C starts a fresh line for what
// the ended command still prints (the terminal has echoed "^C").
volatile sig_atomic_t line_running = 0;

void on_interrupt(int) {
  interrupt_raise();
  if (line_running) {
    [[maybe_unused]] ssize_t n = write(STDOUT_FILENO, "\n", 1);
  }
}

// Ctrl-C ends the wait in progress (or the line being typed) instead of the
// program. No SA_RESTART: a blocked read must wake up to see the flag.
void catch_interrupts() {
  struct sigaction action {};
  action.sa_handler = on_interrupt;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
}

// systemctl stop sends SIGTERM: the command in progress ends (its wait sees
// the interrupt), no further line runs, and tarnwick_main releases what it
// holds before the program ends by the signal. No SA_RESTART, as above.
void on_terminate(int) { termination_raise(); }

void catch_termination() {
  struct sigaction action {};
  action.sa_handler = on_terminate;
  sigemptyset(&action.sa_mask);
  sigaction(SIGTERM, &action, nullptr);
}

// After a SIGTERM: every held line driven to its released level and freed,
// the device closed.
int release_after_termination(int status) {
  if (!termination_requested()) return status;
  tlog_info("Ending on SIGTERM: lines released, device closed");
  control_lines_reset();
  if (transport.is_open) transport.ops.close(transport.handle);
  return status;
}

int run_interactive() {
  transport_reset();
  line_editor_start("Tarnwick", complete_at_prompt);
  catch_interrupts();
  history_enabled = true;
  fputs("\nWelcome to Tarnwick... Rev 6.0\n\n", stdout);

  show_reasons_at_terminal(STDIN_FILENO);

  const char *chip = getenv("BT_CHIP");
  if (chip && strcmp(chip, "ULX BT") == 0) run_line_reading_once("ulx -V", nullptr);
  log_show_held_errors();

  for (;;) {
    interrupt_clear();
    char *line = line_editor_read("tarnwick-> ");
    if (!line) break;
    // A line ended by Ctrl-C is dropped: the user asked for a fresh prompt.
    if (line[0] != '\0' && !interrupt_requested()) {
      line_running = 1;
      run_line_reading_once(line, nullptr);
      line_running = 0;
    }
    log_show_held_errors();
    free(line);
  }
  shell_exit();
  return 0;
}

}  // namespace

// The sequence's own status becomes the exit status only under TARNWICK_STRICT.
int run_sequence_of_kind(SequenceKind kind) {
  int status = run_default_sequence(kind);
  return strict_statuses() ? strict_exit_status(status) : 0;
}

int tarnwick_main(int argc, char **argv) {
  setvbuf(stdout, nullptr, _IONBF, 0);
  setvbuf(stderr, nullptr, _IONBF, 0);
  wait_limit_load();
  // Boards the built-in catalogue does not know, from their board files.
  catalogue_add_rows_when_needed(add_board_rows);

  reset_option_parser();
  int option;
  // "+": stop at the first word that is not an option.
  while ((option = getopt_long(argc, argv, "+c:hf:F:R", kLongOptions, nullptr)) != -1) {
    switch (option) {
      case 'c':
        command_runner_install(run_mode_line);
        show_reasons_at_terminal(STDERR_FILENO);
        return run_command_string(optarg);
      case 'f':
        command_runner_install(run_mode_line);
        show_reasons_at_terminal(STDERR_FILENO);
        return strict_exit_status(run_script_file(optarg, strict_statuses()));
      case 'F':
        command_runner_install(run_mode_line);
        catch_termination();
        return release_after_termination(run_sequence_named(optarg));
      case 'R':
        command_runner_install(run_line_reading_once);
        service_mode = true;
        catch_termination();
        return release_after_termination(service_main());
      case 'h':
        fputs(kUsage, stdout);
        return 0;
      case kVersionOption:
        print_version();
        return 0;
      default:
        // getopt has already said what was wrong; a bring-up under
        // TARNWICK_STRICT must not go on to a prompt nobody answers.
        if (strict_statuses()) {
          fputs(kUsage, stderr);
          return kStartupUsageStatus;
        }
        break;
    }
  }
  return run_interactive();
}
