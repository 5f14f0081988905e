// SPDX-License-Identifier: Apache-2.0
#include "support/in_process.h"

#include <cstdlib>
#include <optional>

#include "base/log.h"
#include "shell/process_state.h"
#include "shell/shell.h"
#include "shell/startup.h"
#include "support/sim_fixture.h"
#include "support/sleep_recorder.h"

namespace testsupport {

namespace {

// Sets and unsets environment variables, and puts the old values back.
class EnvironmentChange {
 public:
  EnvironmentChange(const std::map<std::string, std::string> &env, const std::vector<std::string> &unset) {
    for (const auto &name : unset) remember(name);
    for (const auto &[name, value] : env) remember(name);
    apply_env(env, unset);
  }
  ~EnvironmentChange() {
    for (const auto &[name, value] : saved_) {
      if (value) setenv(name.c_str(), value->c_str(), 1);
      else unsetenv(name.c_str());
    }
  }
  EnvironmentChange(const EnvironmentChange &) = delete;
  EnvironmentChange &operator=(const EnvironmentChange &) = delete;

 private:
  void remember(const std::string &name) {
    if (saved_.count(name)) return;
    const char *value = getenv(name.c_str());
    saved_[name] = value ? std::optional<std::string>(value) : std::nullopt;
  }
  std::map<std::string, std::optional<std::string>> saved_;
};

}  // namespace

InProcessRun run_tarnwick_in_process(const std::vector<std::string> &args, const RunOptions &options) {
  EnvironmentChange environment(options.env, options.unset_env);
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
