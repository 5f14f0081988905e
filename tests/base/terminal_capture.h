// SPDX-License-Identifier: Apache-2.0
// Standard output and standard error on a terminal or a file of the test's,
// for tests of what the program writes there, byte for byte.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <functional>
#include <poll.h>
#include <stdexcept>
#include <string>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

namespace testsupport {

// A terminal of a given width with output processing off, so that what is
// read back is byte for byte what the program wrote.
class Terminal {
 public:
  explicit Terminal(unsigned short columns) {
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) throw std::runtime_error("no pty");
    slave_ = open(ptsname(master_), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (slave_ < 0) throw std::runtime_error("no pty slave");
    termios mode{};
    tcgetattr(slave_, &mode);
    cfmakeraw(&mode);
    tcsetattr(slave_, TCSANOW, &mode);
    winsize size = {24, columns, 0, 0};
    ioctl(slave_, TIOCSWINSZ, &size);
  }
  ~Terminal() {
    close(slave_);
    close(master_);
  }
  int fd() const { return slave_; }
  // All the terminal received: a mark is written after it and read up to.
  std::string received() {
    static const std::string kMark = "<end of output>";
    if (write(slave_, kMark.data(), kMark.size()) != static_cast<ssize_t>(kMark.size())) return "<mark lost>";
    std::string got;
    char buffer[512];
    pollfd wait = {master_, POLLIN, 0};
    while (got.find(kMark) == std::string::npos && poll(&wait, 1, 5000) == 1) {
      ssize_t n = read(master_, buffer, sizeof buffer);
      if (n <= 0) break;
      got.append(buffer, static_cast<size_t>(n));
    }
    size_t at = got.find(kMark);
    return at == std::string::npos ? got + "<no mark>" : got.substr(0, at);
  }

 private:
  int master_ = -1;
  int slave_ = -1;
};

// A file in place of a terminal.
class File {
 public:
  File() : file_(tmpfile()) {}
  ~File() { fclose(file_); }
  int fd() const { return fileno(file_); }
  std::string received() const {
    std::string got;
    char buffer[512];
    ssize_t n;
    for (off_t at = 0; (n = pread(fd(), buffer, sizeof buffer, at)) > 0; at += n)
      got.append(buffer, static_cast<size_t>(n));
    return got;
  }

 private:
  FILE *file_;
};

// Runs body with standard output on out and standard error on err, put back
// afterwards (before any assertion can print).
inline void with_streams(int out, int err, const std::function<void()> &body) {
  fflush(stdout);
  fflush(stderr);
  int saved_out = dup(STDOUT_FILENO), saved_err = dup(STDERR_FILENO);
  dup2(out, STDOUT_FILENO);
  dup2(err, STDERR_FILENO);
  body();
  fflush(stdout);
  fflush(stderr);
  dup2(saved_out, STDOUT_FILENO);
  dup2(saved_err, STDERR_FILENO);
  close(saved_out);
  close(saved_err);
}

}  // namespace testsupport
