// SPDX-License-Identifier: Apache-2.0
#include "support/in_process.h"

#include <cstdlib>

#include "base/log.h"
#include "shell/process_state.h"
#include "shell/shell.h"
#include "shell/startup.h"
#include "support/sim_fixture.h"
#include "support/sleep_recorder.h"

namespace testsupport {

InProcessRun run_tarnwick_in_process(const std::vector<std::string> &args, const RunOptions &options) {
  ScopedEnv environment(options.env, options.unset_env);
  std::vector<std::string> words = {"tarnwick"};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char *> argv;
  for (std::string &word : words) argv.push_back(word.data());
  argv.push_back(nullptr);

  InProcessRun run;
  process_state_reset();  // as a fresh process starts
  SleepRecorder sleeps;
  service_mode = true;  // quit returns here instead of ending the test process
  log_capture_begin();
  int argc = static_cast<int>(words.size());
  run.result.err = capture_stderr(
      [&] { run.result.out = capture_stdout([&] { run.result.status = tarnwick_main(argc, argv.data()); }); });
  run.log = log_capture_end();
  run.sleeps = sleeps.slept();
  process_state_reset();  // and ends as the process would: what is still open is closed
  return run;
}

}  // namespace testsupport
