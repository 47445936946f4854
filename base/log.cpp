#include "base/log.h"

#include <time.h>
#include <unistd.h>

#include <cerrno>

namespace qv::base {

namespace {

struct Output {
  std::mutex mu;  // guards fd and sink, and orders lines
  int fd = 2;
  LogSink sink;
};

Output& Out() {
  static Output* o = new Output;  // never destroyed: threads may log during exit
  return *o;
}

void WriteLine(std::string_view line) {
  Output& o = Out();
  std::lock_guard lk(o.mu);
  if (o.sink) {
    o.sink(line);
    return;
  }
  // One write per line: a pipe or terminal gets the line whole. A short
  // write (a full disk, a signal) finishes the rest rather than dropping it.
  while (!line.empty()) {
    ssize_t n = ::write(o.fd, line.data(), line.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report it
    }
    line.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

std::string FormatLogLine(std::chrono::system_clock::time_point t, std::string_view msg) {
  time_t secs = std::chrono::system_clock::to_time_t(t);
  // to_time_t may round; the stamp shows the second the moment falls in.
  if (std::chrono::system_clock::from_time_t(secs) > t) secs--;
  struct tm tm;
  localtime_r(&secs, &tm);
  std::string line = fmt::format("{:04d}/{:02d}/{:02d} {:02d}:{:02d}:{:02d} ", tm.tm_year + 1900, tm.tm_mon + 1,
                                 tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  line.append(msg);
  if (msg.empty() || msg.back() != '\n') line.push_back('\n');
  return line;
}

void Log(std::string_view msg) { WriteLine(FormatLogLine(std::chrono::system_clock::now(), msg)); }

void SetLogFd(int fd) {
  Output& o = Out();
  std::lock_guard lk(o.mu);
  o.fd = fd;
}

void SetLogSink(LogSink sink) {
  Output& o = Out();
  std::lock_guard lk(o.mu);
  o.sink = std::move(sink);
}

Logger Logger::Discard() {
  Logger l;
  l.discard_ = true;
  return l;
}

void Logger::Log(std::string_view msg) const {
  if (discard_) return;
  if (prefix_.empty()) {
    base::Log(msg);
    return;
  }
  std::string m = prefix_;
  m.append(msg);
  base::Log(m);
}

Logger Logger::With(std::string_view more) const {
  Logger l = *this;
  l.prefix_.append(more);
  return l;
}

Limiter::Limiter(Clock::duration period, NowFunc now) : period_(period), now_(std::move(now)) {
  if (!now_) now_ = [] { return Clock::now(); };
}

bool Limiter::Allow(const std::string& key) {
  Clock::time_point now = now_();
  std::lock_guard lk(mu_);
  auto it = last_.find(key);
  if (it != last_.end() && now - it->second < period_) return false;
  // Keys come from app names and addresses; forget the ones whose period
  // is over so the map stays as small as the set of currently noisy keys.
  if (last_.size() >= 1024) std::erase_if(last_, [&](const auto& kv) { return now - kv.second >= period_; });
  last_[key] = now;
  return true;
}

}  // namespace qv::base
