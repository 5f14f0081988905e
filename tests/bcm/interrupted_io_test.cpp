// SPDX-License-Identifier: Apache-2.0
// Signals during line I/O: an interrupted read or write is taken up again, so
// no packet is cut, doubled or left without its type byte.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <mutex>
#include <pthread.h>
#include <thread>
#include <unistd.h>

#include "broadcom_sim.h"
#include "hcd_fixtures.h"

using namespace bcmtest;

namespace {

std::atomic<int> signals_seen{0};
void count_signal(int) { signals_seen++; }

// Interrupts the calling thread with SIGUSR1, without SA_RESTART, as fast as
// it can until stopped; the old disposition comes back at the end.
class SignalStorm {
 public:
  SignalStorm() : target_(pthread_self()) {
    struct sigaction action = {};
    action.sa_handler = count_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // interrupted system calls fail with EINTR
    sigaction(SIGUSR1, &action, &old_);
    signals_seen = 0;
    thread_ = std::thread([this] {
      while (!stop_) {
        pthread_kill(target_, SIGUSR1);
        usleep(20);
      }
    });
  }
  ~SignalStorm() {
    stop_ = true;
    thread_.join();
    sigaction(SIGUSR1, &old_, nullptr);
  }

 private:
  pthread_t target_;
  struct sigaction old_ = {};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

std::string hex_of(const SimBytes &bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string s;
  for (uint8_t b : bytes) {
    s += kDigits[b >> 4];
    s += kDigits[b & 15];
  }
  return s;
}

SimBytes pattern(size_t n, uint8_t seed) {
  SimBytes b(n);
  for (size_t i = 0; i < n; i++) b[i] = static_cast<uint8_t>(seed + i * 5);
  return b;
}

}  // namespace

// A download and a calibration under a storm of signals reach the controller packet for packet.
TEST_F(BroadcomSim, SignalsSplitNoPacketDuringDownloadAndCalibration) {
  sim.modify([](SimState &s) {
    s.manufacturer = 15;
    s.lmp_subversion = 0x6607;  // BCM4350C5: TX pieces and RX data
  });
  const SimBytes tx = pattern(320, 1), rx = pattern(206, 2);
  registry(R"({"entries": [{"name": "bluetooth", "properties": {
      "bluetooth-tx-calibration": {"hex": ")" + hex_of(tx) + R"("},
      "bluetooth-rx-calibration": {"hex": ")" + hex_of(rx) + R"("}}}]})");
  std::vector<Bytes> records;
  for (uint32_t i = 0; i < 150; i++) records.push_back(write_ram_packet(0x00210000 + i * 200, 200, static_cast<uint8_t>(i)));
  records.push_back(record(0xFC4E, {0xFF, 0xFF, 0xFF, 0xFF}, true));
  Bytes file;
  for (const Bytes &r : records) file.insert(file.end(), r.begin() + 1, r.end());  // stored without type bytes
  const std::string path = write_bytes(root.path() + "/storm.hcd", file);

  CommandRun download, calibration;
  {
    // A wait for an answer that never comes would block for good: past a
    // generous bound the line is closed, which ends any wait.
    std::mutex lock;
    std::condition_variable done;
    bool finished = false;
    std::thread guard([&] {
      std::unique_lock<std::mutex> hold(lock);
      if (!done.wait_for(hold, std::chrono::seconds(20), [&] { return finished; })) {
        ADD_FAILURE() << "a command waited for an answer that was never coming";
        sim.close_line();
      }
    });
    SignalStorm storm;
    download = run_line("bcm -w " + path);
    calibration = run_line("bcm -Q");
    {
      std::lock_guard<std::mutex> hold(lock);
      finished = true;
    }
    done.notify_all();
    guard.join();
  }
  EXPECT_GT(signals_seen.load(), 0);
  EXPECT_EQ(download.status, 0) << download.err;
  EXPECT_EQ(calibration.status, 0) << calibration.err;

  // Every byte the controller got belongs to a whole command packet.
  for (const SimPacket &p : sim.packets()) EXPECT_EQ(p.kind, SimPacketKind::Command) << hex_of(p.bytes);
  std::vector<SimBytes> want = {kMinidriver};
  want.insert(want.end(), records.begin(), records.end());
  for (size_t at = 0; at < tx.size(); at += 20) {
    SimBytes piece = {0x01, 0x18, 0xFD, 20};
    piece.insert(piece.end(), tx.begin() + static_cast<long>(at), tx.begin() + static_cast<long>(at) + 20);
    want.push_back(piece);
  }
  SimBytes rx_packet = {0x01, 0x1E, 0xFD, static_cast<uint8_t>(rx.size())};
  rx_packet.insert(rx_packet.end(), rx.begin(), rx.end());
  want.push_back(rx_packet);
  EXPECT_EQ(commands_sent(), want);
  EXPECT_EQ(kept("firmware"), concat(records));
  EXPECT_EQ(kept("tx_cal"), tx);
  EXPECT_EQ(kept("rx_cal"), rx);
}
