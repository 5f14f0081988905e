// SPDX-License-Identifier: Apache-2.0
// Running the program's whole start-up (tarnwick_main) inside the test process,
// so a boot's msleep and settle waits are recorded instead of sat out.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "support/process.h"

namespace testsupport {

struct InProcessRun {
  RunResult result;              // status, standard output and error
  std::string log;               // every log line, as TARNWICK_LOG would have them
  std::vector<uint64_t> sleeps;  // every wait through the sleep hook, in microseconds
};

// Runs tarnwick_main with args (without the program name) under the given
// environment changes, which are undone afterwards. Every process-wide record
// is reset before, as in a fresh process, and after, as at the process's end. quit and exit close the
// device and return instead of ending the process, so this serves runs whose
// last line is quit, as the built-in sequences' are. Standard input is not
// touched: no run may read it.
InProcessRun run_tarnwick_in_process(const std::vector<std::string> &args, const RunOptions &options = {});

}  // namespace testsupport
