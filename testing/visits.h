// A steady stream of visits of a site while something happens to the
// computer that serves it, counted by the phase (0 to 2) each visit began
// in: the test moves the phase on as what happens goes from step to step.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>

namespace qv::testing {

class Visits {
 public:
  // visit makes one visit and says whether the page came; the next one
  // follows after pause.
  explicit Visits(std::function<bool()> visit, std::chrono::milliseconds pause = std::chrono::milliseconds(20))
      : visit_(std::move(visit)), pause_(pause), t_([this] { Loop(); }) {}
  ~Visits() { Stop(); }
  Visits(const Visits&) = delete;
  Visits& operator=(const Visits&) = delete;

  void Phase(int p) { phase_ = p; }
  void Stop() {
    stop_ = true;
    if (t_.joinable()) t_.join();
  }
  struct Count {
    int ok = 0, failed = 0, failed_after_ok = 0;
    // From the first failed visit's start to the last one's end.
    std::chrono::steady_clock::time_point first_failed{}, last_failed{};
    long long FailedMs() const {
      return std::chrono::duration_cast<std::chrono::milliseconds>(last_failed - first_failed).count();
    }
  };
  Count At(int phase) {
    std::lock_guard lk(mu_);
    return counts_[phase];
  }

 private:
  void Loop() {
    while (!stop_) {
      const int phase = phase_;
      const auto began = std::chrono::steady_clock::now();
      const bool ok = visit_();
      {
        std::lock_guard lk(mu_);
        Count& c = counts_[phase];
        (ok ? c.ok : c.failed)++;
        if (!ok && c.ok > 0) c.failed_after_ok++;
        if (!ok && c.failed == 1) c.first_failed = began;
        if (!ok) c.last_failed = std::chrono::steady_clock::now();
      }
      std::this_thread::sleep_for(pause_);
    }
  }
  std::function<bool()> visit_;
  std::chrono::milliseconds pause_;
  std::atomic<int> phase_{0};
  std::atomic<bool> stop_{false};
  std::mutex mu_;  // guards counts_
  Count counts_[3];
  std::thread t_;
};

}  // namespace qv::testing
