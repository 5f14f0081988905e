// SPDX-License-Identifier: Apache-2.0
// tarnwick-hcd-check FILE...: reads each file as the download does, record by
// record, with the download's own record parser. The catalogue build runs it
// over every image, so an image the program would refuse never gets built in.
// Prints one line per refused file and exits 1 when any was refused.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "bcm/hcd.h"

namespace {

// Read in blocks: a build checks every image, record by record.
struct FileSource {
  int fd;
  size_t offset;  // bytes handed to the parser so far
  uint8_t block[65536];
  size_t start;
  size_t end;
};

ssize_t from_file(void *context, uint8_t *destination, size_t count) {
  FileSource *file = static_cast<FileSource *>(context);
  if (file->start == file->end) {
    ssize_t got;
    do got = read(file->fd, file->block, sizeof file->block);
    while (got < 0 && errno == EINTR);
    if (got <= 0) return got;
    file->start = 0;
    file->end = static_cast<size_t>(got);
  }
  size_t take = file->end - file->start < count ? file->end - file->start : count;
  memcpy(destination, file->block + file->start, take);
  file->start += take;
  file->offset += take;
  return static_cast<ssize_t>(take);
}

// 0 when every byte of path is whole records, at least one of them.
int check_file(const char *path) {
  static FileSource file;
  file.fd = open(path, O_RDONLY | O_CLOEXEC);
  file.offset = file.start = file.end = 0;
  if (file.fd < 0) {
    fprintf(stderr, "%s: cannot open: %s\n", path, strerror(errno));
    return 1;
  }
  uint8_t buffer[kHcdRecordBufferSize];
  int records = 0;
  for (;;) {
    size_t start = file.offset;
    HcdRecordFault fault;
    int length = hcd_parse_record(from_file, &file, buffer, &fault);
    if (length == 0) break;
    if (length < 0) {
      char text[64];
      hcd_record_fault_text(fault, text, sizeof text);
      fprintf(stderr, "%s: record at %zu %s: %s\n", path, start,
              hcd_record_fault_is_cut(fault) ? "cut short" : "refused", text);
      close(file.fd);
      return 1;
    }
    records++;
  }
  close(file.fd);
  if (records == 0) {
    fprintf(stderr, "%s: empty image\n", path);
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 2) {
    fputs("usage: tarnwick-hcd-check FILE...\n", stderr);
    return 2;
  }
  int status = 0;
  for (int i = 1; i < argc; i++)
    if (check_file(argv[i]) != 0) status = 1;
  return status;
}
