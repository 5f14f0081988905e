#include "shell/process_state.h"

#include "base/command_runner.h"
#include "base/sleep.h"
#include "bcm/calibration.h"
#include "bcm/hcd.h"
#include "platform/catalogue.h"
#include "platform/identify.h"
#include "platform/mgmt.h"
#include "platform/registry.h"
#include "power/control_lines.h"
#include "shell/interp.h"
#include "shell/shell.h"
#include "transport/transport.h"
#include "ulx/ulx.h"

void process_state_reset() {
  if (transport.is_open) transport.ops.close(transport.handle);
  transport_reset();
  kolvabt_mgmt_forget();
  registry_forget_reported();
  ulx_version_reset();
  identify_clear_caches();
  catalogue_reset();
  hcd_download_reset();
  hcd_select_reset();
  regulatory_store_reset();
  control_lines_reset();
  sleep_hook_install(nullptr);
  command_runner_install(run_command_line);
  service_mode = false;
  history_enabled = false;
  reset_option_parser();
}
