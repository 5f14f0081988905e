#include "base/command_runner.h"

#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

CommandLineRunner installed_runner = nullptr;

struct FreeDeleter {
  void operator()(void *p) const { free(p); }
};

}  // namespace

void command_runner_install(CommandLineRunner runner) { installed_runner = runner; }

CommandLineRunner command_runner_installed() { return installed_runner; }

int command_runner_run(const char *line, char **output) {
  if (!installed_runner) {
    fprintf(stderr, "No command interpreter to run \"%s\".\n", line);
    return 1;
  }
  return installed_runner(line, output);
}

void command_runner_run_file_lines(FILE *file) {
  constexpr size_t kLineBufferSize = 1024;
  std::unique_ptr<char, FreeDeleter> buffer(static_cast<char *>(malloc(kLineBufferSize)));
  if (!buffer) return;
  char *line = buffer.get();
  while (fgets(line, kLineBufferSize, file)) {
    size_t length = strlen(line);
    if (length == 0) continue;
    if (line[length - 1] == '\n') line[length - 1] = '\0';
    command_runner_run(line, nullptr);
  }
}

int command_runner_run_file(const char *path) {
  FILE *file = fopen(path, "r");
  if (!file) {
    fprintf(stderr, "Unable to open file %s.\n", path);
    return 3;
  }
  command_runner_run_open_file(path, file);
  fclose(file);
  return 0;
}

void command_runner_run_open_file(const char *path, FILE *file) {
  fprintf(stderr, "Running %s.\n", path);
  command_runner_run_file_lines(file);
}

int cmd_unavailable(int, char **argv, char **) {
  fprintf(stderr, "%s: not available in this build.\n", argv[0]);
  return 1;
}
