// SPDX-License-Identifier: Apache-2.0
#include <csignal>

#include "base/interrupt.h"
#include "shell/startup.h"

int main(int argc, char **argv) {
  int status = tarnwick_main(argc, argv);
  // Ended by SIGTERM (lines and device released already): end by it, as a
  // stopped service does, so that systemd counts the stop as clean.
  if (termination_requested()) {
    signal(SIGTERM, SIG_DFL);
    raise(SIGTERM);
  }
  return status;
}
