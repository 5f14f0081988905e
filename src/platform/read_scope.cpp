// SPDX-License-Identifier: Apache-2.0
#include "platform/read_scope.h"

#include <atomic>

namespace {

std::atomic<int> depth{0};
// Moves on at each outermost end: what was read before no longer serves.
std::atomic<unsigned> current_generation{0};

}  // namespace

void read_scope_enter() { depth++; }

void read_scope_leave() {
  if (depth > 0 && --depth == 0) current_generation++;
}

void read_scope_reset() {
  depth = 0;
  current_generation++;
}

namespace read_scope_detail {
bool held() { return depth > 0; }
unsigned generation() { return current_generation; }
}  // namespace read_scope_detail
