// SPDX-License-Identifier: Apache-2.0
// The HCD record readers over a 90 KB image: records per second and heap
// allocations per record (expected 0: each record goes to a caller's buffer).
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <new>
#include <string>
#include <unistd.h>
#include <vector>

#include "bcm/hcd.h"

namespace {

// Incremented by the operator new defined below, which replaces the global one. The benchmarks
// read it before and after their loop and report the difference. Atomic because an allocation may
// come from a thread other than the benchmark's.
std::atomic<long> allocations{0};

// Write RAM records of 251 data bytes, then Launch RAM: about 90 KB.
std::vector<uint8_t> make_image(size_t target) {
  std::vector<uint8_t> image;
  uint32_t address = 0x00210000;
  // Each pass adds 7 header bytes and 251 data bytes, 258 in all. For a target of 92160 it runs
  // 357 times (92106 bytes), and the closing record brings the image to 92113 bytes and 358
  // records.
  while (image.size() + 259 < target) {
    // The length byte covers the 4 address bytes and the 251 data bytes, hence 255. The address
    // goes low byte first: 0x00210000 becomes 00 00 21 00.
    image.insert(image.end(), {0x4C, 0xFC, 255, static_cast<uint8_t>(address), static_cast<uint8_t>(address >> 8),
                               static_cast<uint8_t>(address >> 16), static_cast<uint8_t>(address >> 24)});
    for (int i = 0; i < 251; i++) image.push_back(static_cast<uint8_t>(address + i));
    address += 251;
  }
  image.insert(image.end(), {0x4E, 0xFC, 0x04, 0xFF, 0xFF, 0xFF, 0xFF});
  return image;
}

const std::vector<uint8_t> &image() {
  static const std::vector<uint8_t> bytes = make_image(90 * 1024);
  return bytes;
}

struct Memory {
  const uint8_t *data;
  size_t size, position;
};

// Behaves like read(): it gives at most count bytes, fewer near the end (10 left and 255 asked
// gives 10), and 0 once position reaches size.
ssize_t memory_source(void *context, uint8_t *destination, size_t count) {
  auto *m = static_cast<Memory *>(context);
  size_t take = m->size - m->position < count ? m->size - m->position : count;
  for (size_t i = 0; i < take; i++) destination[i] = m->data[m->position + i];
  m->position += take;
  return static_cast<ssize_t>(take);
}

void report(benchmark::State &state, long records, long allocated) {
  state.SetItemsProcessed(records);
  state.SetBytesProcessed(static_cast<int64_t>(image().size()) * state.iterations());
  state.counters["records_per_image"] = static_cast<double>(records) / static_cast<double>(state.iterations());
  state.counters["allocs_per_record"] = records ? static_cast<double>(allocated) / static_cast<double>(records) : 0;
}

void BM_RecordReaderFromMemory(benchmark::State &state) {
  uint8_t buffer[kHcdRecordBufferSize];
  long records = 0;
  long before = allocations.load();
  for (auto _ : state) {
    Memory m{image().data(), image().size(), 0};
    while (hcd_read_record(memory_source, &m, buffer) > 0) records++;
    benchmark::DoNotOptimize(buffer);
  }
  report(state, records, allocations.load() - before);
}
BENCHMARK(BM_RecordReaderFromMemory);

void BM_FileReader(benchmark::State &state) {
  char path[] = "/tmp/tarnwick-hcd-bench-XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0 || write(fd, image().data(), image().size()) != static_cast<ssize_t>(image().size())) {
    state.SkipWithError("cannot write the image file");
    return;
  }
  // The open descriptor keeps the data readable after the name is gone, so no file is left behind.
  unlink(path);
  uint8_t buffer[kHcdRecordBufferSize];
  long records = 0;
  long before = allocations.load();
  for (auto _ : state) {
    // The previous pass, or the write above, left the offset at the end; without the rewind no
    // record would be read.
    lseek(fd, 0, SEEK_SET);
    hcd_file_reader_begin(fd);
    while (hcd_file_reader(buffer) > 0) records++;
  }
  report(state, records, allocations.load() - before);
  close(fd);
}
BENCHMARK(BM_FileReader);

}  // namespace

// Counting replacements of the global allocation functions.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
void *operator new(size_t size) {
  allocations++;
  // malloc(0) may return null without having failed, so a zero size asks for one byte and null
  // then means out of memory.
  if (void *p = malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void *p) noexcept { free(p); }
void operator delete(void *p, size_t) noexcept { free(p); }

BENCHMARK_MAIN();
