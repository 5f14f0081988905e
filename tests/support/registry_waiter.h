// SPDX-License-Identifier: Apache-2.0
// What a registry wait's callback is given in the tests: the loop it stops and
// how many times it was called.
#pragma once

#include "platform/registry.h"

namespace testsupport {

struct RegistryWaiter {
  RunLoop *loop;
  int calls = 0;
};

// The notification callback: counts the call and ends the loop's run.
inline void registry_waiter_found(void *context, RegistryIterator *) {
  auto *waiter = static_cast<RegistryWaiter *>(context);
  waiter->calls++;
  run_loop_stop(waiter->loop);
}

}  // namespace testsupport
