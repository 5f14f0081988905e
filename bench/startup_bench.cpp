// SPDX-License-Identifier: Apache-2.0
// Start-up cost of `tarnwick -c "echo x"`: against a bare C program that
// prints one line (BM_StartAgainstBareC: both run in turn, many times, and the
// medians and their ratio are reported), and with its 93 catalogue images
// against the same program built without them (wall time per start and the
// child's peak resident memory next to the image bytes).
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

extern char **environ;

namespace {

// Runs program -c "echo x" with output to /dev/null; the child's peak RSS in KiB, or -1.
long run_once(const char *program) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  char arg0[] = "tarnwick", arg1[] = "-c", arg2[] = "echo x";
  char *argv[] = {arg0, arg1, arg2, nullptr};
  pid_t pid;
  int spawned = posix_spawn(&pid, program, &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return -1;
  int status = 0;
  struct rusage usage {};
  if (wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return -1;
  return usage.ru_maxrss;
}

double image_bytes() {
  std::ifstream in(TARNWICK_CATALOGUE_SUMMARY);
  std::string line;
  double total = 0;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string name;
    double length = 0;
    fields >> name >> length;
    total += length;
  }
  return total;
}

void start(benchmark::State &state, const char *program) {
  long peak = 0;
  for (auto _ : state) {
    long rss = run_once(program);
    if (rss < 0) {
      state.SkipWithError("the program did not run");
      return;
    }
    if (rss > peak) peak = rss;
  }
  state.counters["peak_rss_kib"] = static_cast<double>(peak);
}

void BM_StartWithCatalogue(benchmark::State &state) {
  start(state, TARNWICK_BIN);
  state.counters["image_kib"] = image_bytes() / 1024;
}
void BM_StartWithoutCatalogue(benchmark::State &state) { start(state, TARNWICK_BARE_BIN); }

double median_ms(std::vector<double> runs) {
  if (runs.empty()) return 0;
  std::nth_element(runs.begin(), runs.begin() + runs.size() / 2, runs.end());
  return runs[runs.size() / 2];
}

// Wall time of one start in milliseconds, or -1 when it failed.
double timed_start(const char *program) {
  auto begin = std::chrono::steady_clock::now();
  if (run_once(program) < 0) return -1;
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - begin).count();
}

// In turn, so a busy machine slows both alike; medians, so a stray slow
// start does not decide.
void BM_StartAgainstBareC(benchmark::State &state) {
  // TARNWICK_BENCH_PROGRAM measures another build of the program instead.
  const char *other = getenv("TARNWICK_BENCH_PROGRAM");
  const char *program = other && *other ? other : TARNWICK_BIN;
  std::vector<double> bare, tarnwick;
  for (auto _ : state) {
    double b = timed_start(TARNWICK_BARE_C_BIN), t = timed_start(program);
    if (b < 0 || t < 0) {
      state.SkipWithError("a program did not run");
      return;
    }
    bare.push_back(b);
    tarnwick.push_back(t);
  }
  double bare_ms = median_ms(bare), tarnwick_ms = median_ms(tarnwick);
  state.counters["bare_c_ms"] = bare_ms;
  state.counters["tarnwick_ms"] = tarnwick_ms;
  state.counters["ratio"] = bare_ms > 0 ? tarnwick_ms / bare_ms : 0;
}

BENCHMARK(BM_StartAgainstBareC)->Iterations(1000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_StartWithoutCatalogue)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_StartWithCatalogue)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
