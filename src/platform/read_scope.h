// SPDX-License-Identifier: Apache-2.0
// How long a reading of the board's description files (the registry files,
// the board files, the boot blob) serves. While a scope is held (one command
// line, one sequence, one service request) each is read at its first lookup
// and that reading serves every later one; the outermost scope's end forgets
// them, so the next command sees the files as they are then. Outside a scope
// every lookup reads the files, as a single call must.
#pragma once

#include <string>
#include <utility>

void read_scope_enter();
void read_scope_leave();
// Forgets every reading and any scope left open (process_state_reset).
void read_scope_reset();

struct ReadScope {
  ReadScope() { read_scope_enter(); }
  ~ReadScope() { read_scope_leave(); }
  ReadScope(const ReadScope &) = delete;
  ReadScope &operator=(const ReadScope &) = delete;
};

namespace read_scope_detail {
bool held();
unsigned generation();
}  // namespace read_scope_detail

// One reading of files found at key (a directory or a file's path), valid
// within the scope it was made in and for that key alone.
template <typename T>
class ScopeReading {
 public:
  // The reading made in this scope for key; null when there is none.
  const T *find(const std::string &key) const {
    if (!filled_ || !read_scope_detail::held() || generation_ != read_scope_detail::generation() || key_ != key)
      return nullptr;
    return &value_;
  }
  // Keeps value for the rest of the scope (nothing outside one).
  void keep(const std::string &key, T value) {
    filled_ = read_scope_detail::held();
    if (!filled_) return;
    generation_ = read_scope_detail::generation();
    key_ = key;
    value_ = std::move(value);
  }
  void forget() {
    filled_ = false;
    value_ = T();
  }

 private:
  bool filled_ = false;
  unsigned generation_ = 0;
  std::string key_;
  T value_{};
};
