// SPDX-License-Identifier: Apache-2.0
#include "support/sim_fixture.h"

#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

#include "shell/interp.h"
#include "transport/transport.h"
#include "transport/uart.h"

namespace testsupport {

// Opens the UART transport on a fresh simulator for each test and captures what code prints
// in-process. The simulator must start first, since its terminal path is what uart_open gets.
// TearDown also runs after a failed SetUp, so it closes the transport only if it is open, and does
// so before the simulator stops.
void SimUartTest::SetUp() {
  ASSERT_EQ(sim.start(), 0);
  transport_reset();
  ASSERT_EQ(uart_open(sim.path().c_str(), 115200), 0);
}

void SimUartTest::TearDown() {
  if (transport.is_open) transport.ops.close(transport.handle);
  transport_reset();
  sim.stop();
}

SimBytes SimUartTest::wire(size_t packets) {
  sim.wait_for_packets(packets);
  return sim.received();
}

namespace {

std::string capture_stream(FILE *stream, const std::function<void()> &fn) {
  // Text buffered earlier must go to the real stream, not into the capture.
  fflush(stream);
  int fd = fileno(stream);
  char name[] = "/tmp/tarnwick-capture-XXXXXX";
  int tmp = mkstemp(name);
  // The open descriptor keeps the file alive, so no name is left behind even if fn ends the
  // process.
  unlink(name);
  int saved = dup(fd);
  dup2(tmp, fd);
  fn();
  // Flushed before the descriptor is restored, or buffered output would miss the capture.
  fflush(stream);
  dup2(saved, fd);
  close(saved);
  std::string text;
  lseek(tmp, 0, SEEK_SET);
  char buf[4096];
  ssize_t r;
  while ((r = read(tmp, buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(r));
  close(tmp);
  return text;
}

}  // namespace

std::string capture_stderr(const std::function<void()> &fn) { return capture_stream(stderr, fn); }

bool wait_in_step(Sim &sim, size_t bytes) {
  constexpr int kBoundMs = 10000;
  for (int waited_ms = 0; waited_ms < kBoundMs; waited_ms++) {
    if (sim.received().size() >= bytes && sim.in_step()) return true;
    usleep(1000);
  }
  return false;
}

LineRun run_line(const char *line) {
  LineRun r{};
  // The captures nest because each redirects a different descriptor.
  r.err = capture_stream(stderr, [&] { r.out = capture_stream(stdout, [&] { r.status = run_command_line(line, nullptr); }); });
  return r;
}
std::string capture_stdout(const std::function<void()> &fn) { return capture_stream(stdout, fn); }

}  // namespace testsupport
