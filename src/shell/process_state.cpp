// SPDX-License-Identifier: Apache-2.0
#include "shell/process_state.h"

#include "base/command_runner.h"
#include "base/interrupt.h"
#include "base/log.h"
#include "base/sleep.h"
#include "bcm/calibration.h"
#include "bcm/hcd.h"
#include "board/board_rows.h"
#include "hci/autobaud.h"
#include "hci/hci.h"
#include "hci/ulx.h"
#include "identify/catalogue.h"
#include "identify/firmware_name.h"
#include "identify/identify.h"
#include "platform/control_lines.h"
#include "platform/live_tree.h"
#include "platform/mgmt.h"
#include "platform/read_scope.h"
#include "platform/registry.h"
#include "platform/registry_hci_user.h"
#include "power/power_cmd.h"
#include "service/service_callers.h"
#include "shell/interp.h"
#include "shell/shell.h"
#include "transport/kolvabt_hci.h"
#include "transport/transport.h"
#include "transport/uart_line.h"
#include "transport/wait_limit.h"
#include "ulx/ulx_records.h"

// Puts process-wide state back to its start-up values by calling each owner's reset in turn. The
// open device is closed first, then records, caches and hooks are dropped, and the shell's own
// flags and getopt come last. Some values are set up again and not just cleared: the wait limit is
// reloaded and the interpreter reinstalled as runner.
void process_state_reset() {
  // Comes before transport_reset because closing needs the handle and ops still held in transport.
  if (transport.is_open) transport.ops.close(transport.handle);
  transport_reset();
  wait_limit_load();
  uart_line_set_queue_probe(nullptr);
  kolvabt_hci_reset_state();
  hci_user_reset_sequence();
  kolvabt_mgmt_forget();
  registry_forget_reported();
  read_scope_reset();
  ulx_version_reset();
  ulx_records_reset();
  identify_clear_caches();
  catalogue_reset();
  board_rows_reset();
  hcd_download_reset();
  hcd_select_reset();
  firmware_name_reset();
  regulatory_store_reset();
  control_lines_reset();
  live_tree_reset();
  power_cmd_reset();
  sleep_hook_install(nullptr);
  autobaud_hooks_reset();
  hci_arm_reset_recovery(nullptr);
  interrupt_reset();
  log_hold_errors(false);
  // Start-up modes install runners of their own; this restores the one interp.cpp installs during
  // static initialisation.
  command_runner_install(run_command_line);
  service_callers_clear();
  service_mode = false;
  history_enabled = false;
  reset_option_parser();
}
