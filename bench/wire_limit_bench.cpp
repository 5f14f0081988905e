// SPDX-License-Identifier: Apache-2.0
// The whole bring-up against its physical limit, on the simulator's wire model
// (a line that keeps the pace of its speeds). The limit comes from the run's
// own record: the waits the sequence orders (through the sleep hook, slept in
// full), the wire time of every byte at the speed it went at, and the
// controller's processing times. Stop-and-wait leaves nothing to overlap, so
// their sum is the shortest the run can be; measured/limit is what the
// program and the pseudo-terminal add (the floor run shows the terminal's
// share). Counters: measured_s, limit_s, ratio, and the limit's parts.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "base/sleep.h"
#include "bcm/hcd.h"
#include "shell/process_state.h"
#include "shell/shell.h"
#include "shell/startup.h"
#include "sim/sim.h"
#include "transport/uart_line.h"

namespace {

std::string fixture(const char *name) { return std::string(TARNWICK_SHARED_DIR) + "/fixtures/hcd/" + name; }

uint64_t waited_us = 0;

void sleep_and_count(uint64_t us) {
  waited_us += us;
  sleep_real_us(us);
}

struct Limit {
  double measured_s;
  double waits_s;
  double wire_s;
  double processing_s;
  int status;
};

// Runs the program's start-up in this process (quit returns instead of
// ending it) against a simulator on the wire model.
Limit run(Sim &sim, const std::string &root, std::vector<std::string> args, const char *baud) {
  setenv("TARNWICK_ROOT", root.c_str(), 1);
  setenv("BT_UART", sim.path().c_str(), 1);
  setenv("TARNWICK_STANDIN_FIRMWARE", "1", 1);  // the built-in images may go to the simulator
  if (baud) setenv("BT_BAUDRATE", baud, 1);
  else unsetenv("BT_BAUDRATE");
  args.insert(args.begin(), "tarnwick");
  std::vector<char *> argv;
  for (std::string &word : args) argv.push_back(word.data());
  argv.push_back(nullptr);

  process_state_reset();
  service_mode = true;
  waited_us = 0;
  sleep_hook_install(sleep_and_count);
  auto start = std::chrono::steady_clock::now();
  int status = tarnwick_main(static_cast<int>(args.size()), argv.data());
  auto end = std::chrono::steady_clock::now();
  sleep_hook_install(nullptr);
  process_state_reset();
  SimWireTotals t = sim.wire_totals();
  return {std::chrono::duration<double>(end - start).count(), waited_us / 1e6,
          (t.to_controller_ns + t.to_host_ns) / 1e9, t.processing_ns / 1e9, status};
}

void report(benchmark::State &state, const std::vector<Limit> &runs) {
  double measured = 0, limit = 0, waits = 0, wire = 0;
  for (const Limit &l : runs) {
    measured += l.measured_s;
    limit += l.waits_s + l.wire_s + l.processing_s;
    waits += l.waits_s;
    wire += l.wire_s;
  }
  double n = static_cast<double>(runs.size());
  state.counters["measured_s"] = measured / n;
  state.counters["limit_s"] = limit / n;
  state.counters["ratio"] = measured / limit;
  state.counters["waits_s"] = waits / n;
  state.counters["wire_s"] = wire / n;
}

// One run per iteration on a fresh simulator, timed by hand. A run counts
// only when the controller's last command was last_opcode.
template <typename Prepare>
void measure(benchmark::State &state, uint16_t last_opcode, Prepare prepare) {
  std::vector<Limit> runs;
  for (auto _ : state) {
    Sim sim("broadcom");
    sim.modify([](SimState &s) {
      s.manufacturer = 15;
      s.lmp_subversion = 0x6607;
    });
    sim.set_wire({});
    if (sim.start() != 0) {
      state.SkipWithError("simulator did not start");
      return;
    }
    Limit l = prepare(sim);
    std::vector<uint16_t> commands = sim.commands();
    sim.stop();
    SimWireTotals t = sim.wire_totals();
    if (l.status != 0 || t.corrupted_to_controller || t.corrupted_to_host || commands.empty() ||
        commands.back() != last_opcode) {
      state.SkipWithError("the run failed or corrupted bytes");
      return;
    }
    state.SetIterationTime(l.measured_s);
    runs.push_back(l);
  }
  report(state, runs);
}

const char *speed_text(int64_t speed) { return speed == 115200 ? "115200" : "3000000"; }

// The sample board's "-F boot", its board speed set by BT_BAUDRATE.
void BM_SampleBoardBoot(benchmark::State &state) {
  std::string board = std::string(TARNWICK_SOURCE_DIR) + "/data/sample-board";
  char dir[] = "/tmp/tarnwick-bench-XXXXXX";
  if (!mkdtemp(dir)) return;
  std::filesystem::copy(board, dir, std::filesystem::copy_options::recursive);
  for (const char *node : {"/dev/btpoweroff", "/dev/btreset", "/dev/btwake"}) {
    std::filesystem::create_directories(std::string(dir) + "/dev");
    FILE *f = fopen((std::string(dir) + node).c_str(), "w");
    if (f) fclose(f);
  }
  const char *baud = speed_text(state.range(0));
  measure(state, 0xFC27, [&](Sim &sim) { return run(sim, dir, {"-F", "boot"}, baud); });
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_SampleBoardBoot)->Arg(115200)->Arg(3000000)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

// A download of the 63,806-byte BCM4345C0.hcd (323 records) at the given speed.
void BM_Download63806(benchmark::State &state) {
  std::string path = fixture("BCM4345C0.hcd");
  if (!std::filesystem::exists(path)) {
    state.SkipWithError("BCM4345C0.hcd not found in the shared fixtures");
    return;
  }
  char dir[] = "/tmp/tarnwick-bench-XXXXXX";
  if (!mkdtemp(dir)) return;
  std::string lines = std::string("device -D\nbcm -b ") + speed_text(state.range(0)) + "\nbcm -w " + path + "\n";
  measure(state, 0xFC4E, [&](Sim &sim) { return run(sim, dir, {"-c", lines}, nullptr); });
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_Download63806)->Arg(115200)->Arg(3000000)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

// The same download by the least a host can do (write a record, read its
// Command Complete, nothing else) on the same line: what the pseudo-terminal
// itself adds to every round trip, which no program can take off.
void BM_Download63806Floor(benchmark::State &state) {
  std::string path = fixture("BCM4345C0.hcd");
  std::vector<std::vector<uint8_t>> records;
  {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      state.SkipWithError("BCM4345C0.hcd not found in the shared fixtures");
      return;
    }
    hcd_file_reader_begin(fd);
    uint8_t buffer[kHcdRecordBufferSize];
    for (int n; (n = hcd_file_reader(buffer)) > 0;) records.emplace_back(buffer, buffer + n);
    close(fd);
    hcd_file_reader_begin(-1);
  }
  const uint32_t speed = static_cast<uint32_t>(state.range(0));
  measure(state, 0xFC4E, [&](Sim &sim) {
    Limit l{};
    int fd = open(sim.path().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return Limit{0, 0, 0, 0, -1};
    uart_line_apply(fd, kSimWireDefaultSpeed);
    auto exchange = [&](const uint8_t *bytes, size_t length) {
      uint8_t event[260];
      size_t have = 0;
      if (write(fd, bytes, length) != static_cast<ssize_t>(length)) return false;
      while (have < 3 || have < 3u + event[2]) {
        ssize_t r = read(fd, event + have, sizeof event - have);
        if (r <= 0) return false;
        have += static_cast<size_t>(r);
      }
      return true;
    };
    const uint8_t set_baud[] = {0x01, 0x18, 0xFC, 0x06, 0x00, 0x00, static_cast<uint8_t>(speed),
                                static_cast<uint8_t>(speed >> 8), static_cast<uint8_t>(speed >> 16),
                                static_cast<uint8_t>(speed >> 24)};
    const uint8_t minidriver[] = {0x01, 0x2E, 0xFC, 0x00};
    auto start = std::chrono::steady_clock::now();
    bool ok = exchange(set_baud, sizeof set_baud);
    uart_line_apply(fd, speed);
    ok = ok && exchange(minidriver, sizeof minidriver);
    sleep_real_us(50000);  // the minidriver's settle, as the program waits it
    for (size_t i = 0; ok && i < records.size(); i++) ok = exchange(records[i].data(), records[i].size());
    auto end = std::chrono::steady_clock::now();
    close(fd);
    SimWireTotals t = sim.wire_totals();
    l.measured_s = std::chrono::duration<double>(end - start).count();
    l.waits_s = 0.05;
    l.wire_s = (t.to_controller_ns + t.to_host_ns) / 1e9;
    l.processing_s = t.processing_ns / 1e9;
    l.status = ok ? 0 : -1;
    return l;
  });
}
BENCHMARK(BM_Download63806Floor)->Arg(115200)->Arg(3000000)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
