// SPDX-License-Identifier: Apache-2.0
#include "base/command_runner.h"

#include <cstdlib>
#include <cstring>

#include "base/free_deleter.h"
#include "base/interrupt.h"

namespace {

// Script lines reach the interpreter through this one pointer. The file runners differ only in who
// opens the file, and each hands its lines singly to command_runner_run, which looks for
// termination before it looks for a runner. Only command_runner_run_file closes the file.
CommandLineRunner installed_runner = nullptr;

}  // namespace

void command_runner_install(CommandLineRunner runner) { installed_runner = runner; }

CommandLineRunner command_runner_installed() { return installed_runner; }

int command_runner_run(const char *line, char **output) {
  // A process that is ending runs no further line of a script or sequence.
  if (termination_requested()) return kCommandFailed;
  if (!installed_runner) {
    fprintf(stderr, "No command interpreter to run \"%s\".\n", line);
    return kCommandFailed;
  }
  return installed_runner(line, output);
}

int command_runner_run_file_lines(FILE *file, bool stop_at_failure) {
  constexpr size_t kLineBufferSize = 1024;
  MallocPtr<char> buffer(static_cast<char *>(malloc(kLineBufferSize)));
  if (!buffer) return 0;
  char *line = buffer.get();
  while (fgets(line, kLineBufferSize, file)) {
    size_t length = strlen(line);
    // A line that starts with a NUL byte has length 0, and length - 1 would then wrap and index
    // outside the buffer.
    if (length == 0) continue;
    if (line[length - 1] == '\n') line[length - 1] = '\0';
    // After a termination request each remaining line gets kCommandFailed, so without
    // stop_at_failure the file is still read to its end, running nothing.
    int status = command_runner_run(line, nullptr);
    if (stop_at_failure && status != 0) return status;
  }
  return 0;
}

int command_runner_run_file(const char *path, bool stop_at_failure) {
  FILE *file = fopen(path, "r");
  if (!file) {
    fprintf(stderr, "Unable to open file %s.\n", path);
    return kScriptNotOpened;
  }
  int status = command_runner_run_open_file(path, file, stop_at_failure);
  fclose(file);
  return status;
}

int command_runner_run_open_file(const char *path, FILE *file, bool stop_at_failure) {
  fprintf(stderr, "Running %s.\n", path);
  return command_runner_run_file_lines(file, stop_at_failure);
}

int cmd_unavailable(int, char **argv, char **) {
  fprintf(stderr, "%s: not available in this build.\n", argv[0]);
  return kCommandFailed;
}
