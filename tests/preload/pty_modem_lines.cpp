// SPDX-License-Identifier: Apache-2.0
// Preloaded into QEMU by the booted-Debian guests (LD_PRELOAD): a
// pseudo-terminal has no modem lines, so TIOCMGET on one fails; here it
// succeeds instead with CTS, DSR and DCD up, as on a cable to a device that
// is always ready. QEMU's serial model then keeps the guest UART's CTS up
// while its tty backend (-chardev serial on the pty) still carries the
// guest's line settings, speed included, onto the pseudo-terminal.
// Every other call, and TIOCMGET on anything but a pseudo-terminal, is
// passed on unchanged.
#include <dlfcn.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cerrno>
#include <cstdarg>

namespace {

using IoctlFn = int (*)(int, unsigned long, ...);

IoctlFn real_ioctl() {
  static IoctlFn real = reinterpret_cast<IoctlFn>(dlsym(RTLD_NEXT, "ioctl"));
  return real;
}

// The secondary side of a Unix 98 pseudo-terminal (majors 136 to 143).
bool is_pty(int fd) {
  struct stat st;
  if (fstat(fd, &st) < 0 || !S_ISCHR(st.st_mode)) return false;
  unsigned int m = major(st.st_rdev);
  return m >= 136 && m <= 143;
}

}  // namespace

extern "C" int ioctl(int fd, unsigned long request, ...) {
  va_list ap;
  va_start(ap, request);
  void *arg = va_arg(ap, void *);
  va_end(ap);
  IoctlFn real = real_ioctl();
  if (!real) {
    errno = ENOSYS;
    return -1;
  }
  int saved = errno;
  int result = real(fd, request, arg);
  if (result < 0 && request == TIOCMGET && arg && is_pty(fd)) {
    *static_cast<int *>(arg) = TIOCM_CTS | TIOCM_DSR | TIOCM_CAR;
    errno = saved;
    return 0;
  }
  return result;
}
