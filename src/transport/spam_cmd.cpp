// SPDX-License-Identifier: Apache-2.0
#include "transport/transport_cmd.h"
#include "transport/transport.h"

int cmd_spam(int, char **, char **) {
  // With no device the bound operations may name a closed descriptor.
  if (!transport_open_or_say()) return 1;
  transport.ops.spam(transport.handle);
  return 0;
}
