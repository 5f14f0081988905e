// SPDX-License-Identifier: Apache-2.0
// How long a reading of the board's description files (the registry files,
// the board files, the boot blob) serves. While a scope is held (one command
// line, one sequence, one service request) each is read at its first lookup
// and that reading serves every later one; the outermost scope's end forgets
// them, so the next command sees the files as they are then. Outside a scope
// every lookup reads the files, as a single call must.
#pragma once

#include <mutex>
#include <string>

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
// within the scope it was made in and for that key alone. Lookups may come
// from more than one thread (the registry's load walks the live tree).
template <typename T>
class ScopeReading {
 public:
  // The reading made in this scope for key, or else what load() reads, kept
  // for the rest of the scope (nothing is kept outside one).
  template <typename Load>
  T read(const std::string &key, Load load) {
    std::lock_guard<std::mutex> guard(lock_);
    if (filled_ && read_scope_detail::held() && generation_ == read_scope_detail::generation() && key_ == key)
      return value_;
    T value = load();
    filled_ = read_scope_detail::held();
    if (filled_) {
      generation_ = read_scope_detail::generation();
      key_ = key;
      value_ = value;
    }
    return value;
  }
  void forget() {
    std::lock_guard<std::mutex> guard(lock_);
    filled_ = false;
    value_ = T();
  }

 private:
  std::mutex lock_;
  bool filled_ = false;
  unsigned generation_ = 0;
  std::string key_;
  T value_{};
};
