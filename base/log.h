// The one logger of a program: lines on standard error, each
// "YYYY/MM/DD HH:MM:SS " (local time) then the message, written with a single
// write() so that lines from different threads never mix.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace qv::base {

// Writes one line: the time stamp, msg, and a newline unless msg already
// ends with one.
void Log(std::string_view msg);

template <class... Args>
void Logf(fmt::format_string<Args...> f, Args&&... args) {
  Log(fmt::format(f, std::forward<Args>(args)...));
}

// The whole line Log writes for msg at time t (local time).
std::string FormatLogLine(std::chrono::system_clock::time_point t, std::string_view msg);

// Where lines go. The default is descriptor 2. A sink receives whole lines,
// time stamp and newline included; it is called under the logger's lock, so
// it sees lines one at a time. Meant for tests and for a program that sends
// its log elsewhere; SetLogSink(nullptr) goes back to the descriptor.
using LogSink = std::function<void(std::string_view line)>;
void SetLogFd(int fd);
void SetLogSink(LogSink sink);

// A component's view of the logger: every message gets the prefix ("qvd: ",
// "api: "). Serious lines are logged by the caller with "qvd: ERROR " as its
// prefix; there is no separate level. Copies share nothing but the output.
class Logger {
 public:
  // A logger with no prefix.
  Logger() = default;
  explicit Logger(std::string prefix) : prefix_(std::move(prefix)) {}
  // A logger that drops every line: the default of a seam nobody set.
  static Logger Discard();

  void Log(std::string_view msg) const;
  template <class... Args>
  void Logf(fmt::format_string<Args...> f, Args&&... args) const {
    Log(fmt::format(f, std::forward<Args>(args)...));
  }
  // This logger with more prefix after its own ("qvd: " + "front: ").
  Logger With(std::string_view more) const;
  const std::string& Prefix() const { return prefix_; }
  bool Discards() const { return discard_; }

 private:
  std::string prefix_;
  bool discard_ = false;
};

// Lets a noisy line through at most once per period for each key: the first
// Allow for a key is true, later ones are false until the period has passed
// since the last line that went through. Safe from any thread.
class Limiter {
 public:
  using Clock = std::chrono::steady_clock;
  using NowFunc = std::function<Clock::time_point()>;

  explicit Limiter(Clock::duration period = std::chrono::minutes(1), NowFunc now = nullptr);
  bool Allow(const std::string& key);

 private:
  Clock::duration period_;
  NowFunc now_;
  std::mutex mu_;  // guards last_
  std::map<std::string, Clock::time_point, std::less<>> last_;
};

}  // namespace qv::base
