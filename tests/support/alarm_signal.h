// SPDX-License-Identifier: Apache-2.0
// Signals sent to the thread under test while it waits, as a user's Ctrl-C
// (or any stray signal) would reach it.
#pragma once

#include <atomic>
#include <chrono>
#include <csignal>
#include <functional>
#include <pthread.h>
#include <thread>

#include "base/interrupt.h"

namespace testsupport {

// SIGALRM stands in for the shell's SIGINT handler. A thread of its own sends
// it to the thread that made this (the simulator's threads must not take it)
// every few milliseconds until the end of the scope; the interrupt flag is
// lowered again at the end.
class AlarmSignal {
 public:
  explicit AlarmSignal(void (*handler)(int)) : target_(pthread_self()) {
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    sigaction(SIGALRM, &action, &previous_);
  }
  ~AlarmSignal() {
    stop_ = true;
    if (sender_.joinable()) sender_.join();
    sigaction(SIGALRM, &previous_, nullptr);
    interrupt_clear();
  }
  AlarmSignal(const AlarmSignal &) = delete;
  AlarmSignal &operator=(const AlarmSignal &) = delete;

  void every_ms(int ms) {
    from([] { return true; }, ms);
  }
  // The same, from the moment ready() first holds (looked at every millisecond).
  void from(std::function<bool()> ready, int ms) {
    sender_ = std::thread([this, ready = std::move(ready), ms] {
      while (!stop_ && !ready()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      while (!stop_) {
        pthread_kill(target_, SIGALRM);
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
      }
    });
  }

 private:
  pthread_t target_;
  std::atomic<bool> stop_{false};
  std::thread sender_;
  struct sigaction previous_ {};
};

// The handler of a user's interrupt.
inline void raise_interrupt_on_signal(int) { interrupt_raise(); }

}  // namespace testsupport
