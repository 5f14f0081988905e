// SPDX-License-Identifier: Apache-2.0
// Ownership of what malloc, strdup and the C libraries hand out.
#pragma once

#include <cstdlib>
#include <memory>

struct FreeDeleter {
  void operator()(void *p) const { free(p); }
};

// A malloc'd block or text, freed when it goes out of scope.
template <typename T>
using MallocPtr = std::unique_ptr<T, FreeDeleter>;
