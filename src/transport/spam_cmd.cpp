#include <cstdio>

#include "shell/commands.h"
#include "transport/transport.h"

int cmd_spam(int, char **, char **) {
  // With no device the bound operations may name a closed descriptor.
  if (!transport.is_open) {
    fputs("Device not open yet, use 'device' to open it.\n", stderr);
    return 1;
  }
  transport.ops.spam(transport.handle);
  return 0;
}
