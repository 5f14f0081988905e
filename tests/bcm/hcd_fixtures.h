// SPDX-License-Identifier: Apache-2.0
// HCD byte streams for the tests: records built by hand and the shared real files.
#pragma once

#include <cstdint>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <unistd.h>
#include <vector>

#include "bcm/hcd.h"
#include "script_peer.h"
#include "support/fixtures.h"

namespace bcmtest {

// One record as it appears in a file, with or without the type byte.
inline Bytes record(uint16_t opcode, const Bytes &params, bool with_type) {
  Bytes r;
  if (with_type) r.push_back(0x01);
  r.push_back(static_cast<uint8_t>(opcode));
  r.push_back(static_cast<uint8_t>(opcode >> 8));
  r.push_back(static_cast<uint8_t>(params.size()));
  r.insert(r.end(), params.begin(), params.end());
  return r;
}

// A Write RAM record of n data bytes at address, as the host must send it.
inline Bytes write_ram_packet(uint32_t address, size_t n, uint8_t seed) {
  Bytes params = {static_cast<uint8_t>(address), static_cast<uint8_t>(address >> 8),
                  static_cast<uint8_t>(address >> 16), static_cast<uint8_t>(address >> 24)};
  for (size_t i = 0; i < n; i++) params.push_back(static_cast<uint8_t>(seed + i * 7));
  return record(0xFC4C, params, true);
}

// Bytes the reader hands out one call at a time, never past the end.
struct MemorySource {
  const Bytes *data;
  size_t position = 0;
  static ssize_t read(void *context, uint8_t *destination, size_t count) {
    auto *self = static_cast<MemorySource *>(context);
    size_t left = self->data->size() - self->position;
    size_t take = count < left ? count : left;
    std::copy_n(self->data->begin() + static_cast<long>(self->position), take, destination);
    self->position += take;
    return static_cast<ssize_t>(take);
  }
};

struct ReadOutcome {
  std::vector<Bytes> records;
  int last = 0;  // 0 for a clean end, -1 for an error
};

inline ReadOutcome read_all_records(const Bytes &data) {
  MemorySource source{&data};
  ReadOutcome out;
  uint8_t buffer[kHcdRecordBufferSize];
  for (;;) {
    int n = hcd_read_record(MemorySource::read, &source, buffer);
    if (n <= 0) {
      out.last = n;
      return out;
    }
    out.records.emplace_back(buffer, buffer + n);
  }
}

// Record offsets of a well-formed stream without type bytes.
inline std::vector<size_t> record_starts(const Bytes &data) {
  std::vector<size_t> starts;
  size_t at = 0;
  while (at + 3 <= data.size()) {
    starts.push_back(at);
    at += 3 + data[at + 2];
  }
  return starts;
}

inline Bytes load_bytes(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline std::string write_bytes(const std::string &path, const Bytes &data) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char *>(data.data()), static_cast<std::streamsize>(data.size()));
  return path;
}

using testsupport::shared_hcd_dir;

// The packets a host must send for a file: each record with its type byte.
inline std::vector<Bytes> expected_packets(const Bytes &file) {
  return read_all_records(file).records;
}

// Downloads a file for a chip over the current transport, as bcm -w does after it opened it.
inline int download_file(const std::string &path, const char *chip) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -2;
  hcd_file_reader_begin(fd);
  int status = hcd_download_for_chip(transport.handle, hcd_file_reader, chip);
  close(fd);
  hcd_source_fd = -1;
  return status;
}

inline const Bytes kMinidriver = {0x01, 0x2E, 0xFC, 0x00};

// The packets one after another, as a controller receives them.
inline Bytes concat(const std::vector<Bytes> &packets) {
  Bytes all;
  for (const Bytes &p : packets) all.insert(all.end(), p.begin(), p.end());
  return all;
}

}  // namespace bcmtest
