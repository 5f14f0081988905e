// SPDX-License-Identifier: Apache-2.0
// A whole download of BCM4345C0.hcd to the simulator over a pty, beside a
// floor: a minimal client that writes each record, drains and reads its
// Command Complete with no other work. BM_DownloadEmpty is the fixed part of
// a download (Download Minidriver and its settle pause), to be taken off the
// whole download's time before comparing per-record figures with the floor.
#include <benchmark/benchmark.h>

#include <cerrno>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "bcm/hcd.h"
#include "sim/sim.h"
#include "transport/transport.h"
#include "transport/uart.h"
#include "transport/uart_line.h"

namespace {

std::string fixture(const char *name) { return std::string(TARNWICK_SHARED_DIR) + "/fixtures/hcd/" + name; }

// Every record of the file as an H4 packet, read once before timing.
std::vector<std::vector<uint8_t>> load_packets(const std::string &path) {
  std::vector<std::vector<uint8_t>> packets;
  int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) return packets;
  hcd_file_reader_begin(fd);
  uint8_t buffer[kHcdRecordBufferSize];
  for (int n; (n = hcd_file_reader(buffer)) > 0;) packets.emplace_back(buffer, buffer + n);
  close(fd);
  return packets;
}

struct Line {
  Sim sim{"broadcom"};
  bool ok = false;
  Line() { ok = sim.start() == 0 && uart_open(sim.path().c_str(), 115200) == 0; }
  ~Line() {
    if (transport.is_open) transport.ops.close(transport.handle);
  }
};

Line &line() {
  static Line l;
  return l;
}

bool read_exact(int fd, uint8_t *into, size_t n) {
  while (n) {
    ssize_t got = read(fd, into, n);
    if (got <= 0) return false;
    into += got;
    n -= static_cast<size_t>(got);
  }
  return true;
}

void download(benchmark::State &state, const std::string &path, size_t records) {
  if (!line().ok) {
    state.SkipWithError("simulator or UART did not open");
    return;
  }
  for (auto _ : state) {
    int fd = open(path.c_str(), O_RDONLY);
    hcd_file_reader_begin(fd);
    int status = hcd_download_for_chip(transport.handle, hcd_file_reader, "BCM4345C0");
    close(fd);
    if (status != 0) {
      state.SkipWithError("download failed");
      return;
    }
    state.PauseTiming();
    line().sim.clear_record();
    state.ResumeTiming();
  }
  state.counters["records"] = static_cast<double>(records);
  if (records)
    state.counters["time_per_record"] =
        benchmark::Counter(static_cast<double>(records), benchmark::Counter::kIsIterationInvariantRate |
                                                             benchmark::Counter::kInvert);
}

void BM_DownloadBCM4345C0(benchmark::State &state) {
  std::string path = fixture("BCM4345C0.hcd");
  auto packets = load_packets(path);
  if (packets.empty()) {
    state.SkipWithError("BCM4345C0.hcd not found in the shared fixtures");
    return;
  }
  download(state, path, packets.size());
}
BENCHMARK(BM_DownloadBCM4345C0)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

void BM_DownloadEmpty(benchmark::State &state) {
  char path[] = "/tmp/tarnwick-empty-hcd-XXXXXX";
  int fd = mkstemp(path);
  close(fd);
  download(state, path, 0);
  unlink(path);
}
BENCHMARK(BM_DownloadEmpty)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

// The floor: write, drain, read the event header and its parameters.
void BM_FloorClientBCM4345C0(benchmark::State &state) {
  auto packets = load_packets(fixture("BCM4345C0.hcd"));
  if (packets.empty() || !line().ok) {
    state.SkipWithError("fixture or simulator missing");
    return;
  }
  int fd = transport.handle;
  uint8_t event[258];
  for (auto _ : state) {
    for (const auto &p : packets) {
      if (write(fd, p.data(), p.size()) != static_cast<ssize_t>(p.size())) {
        state.SkipWithError("write failed");
        return;
      }
      uart_line_drain(fd);
      if (!read_exact(fd, event, 3) || !read_exact(fd, event + 3, event[2])) {
        state.SkipWithError("read failed");
        return;
      }
    }
    state.PauseTiming();
    line().sim.clear_record();
    state.ResumeTiming();
  }
  state.counters["records"] = static_cast<double>(packets.size());
  state.counters["time_per_record"] = benchmark::Counter(
      static_cast<double>(packets.size()), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_FloorClientBCM4345C0)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

}  // namespace

BENCHMARK_MAIN();
