// SPDX-License-Identifier: Apache-2.0
// Records the waits that go through the sleep hook instead of sitting them out.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "base/sleep.h"

namespace testsupport {

class SleepRecorder {
 public:
  // on_sleep (optional) runs at each wait, after it is recorded.
  explicit SleepRecorder(std::function<void()> on_sleep = {}) {
    waits().clear();
    action() = std::move(on_sleep);
    sleep_hook_install(record);
  }
  ~SleepRecorder() {
    sleep_hook_install(nullptr);
    action() = {};
  }
  SleepRecorder(const SleepRecorder &) = delete;
  SleepRecorder &operator=(const SleepRecorder &) = delete;

  // Every wait so far, in microseconds.
  const std::vector<uint64_t> &slept() const { return waits(); }

 private:
  static std::vector<uint64_t> &waits() {
    static std::vector<uint64_t> list;
    return list;
  }
  static std::function<void()> &action() {
    static std::function<void()> fn;
    return fn;
  }
  static void record(uint64_t microseconds) {
    waits().push_back(microseconds);
    if (action()) action()();
  }
};

}  // namespace testsupport
