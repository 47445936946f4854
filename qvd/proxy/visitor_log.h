// The visitor log: one line per request that reached an app through a
// front door, kept as one JSON Lines file per app and UTC day under
// <projects>/<app>/logs/visitors/, at most 10 MiB a day and for 30 days.
// The proxy makes the lines; the daemon writes, prunes and reads them.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/result.h"
#include "qvd/proxy/counters.h"

namespace qv::proxy {

// One visit as logged and as it crosses the front link.
struct VisitorLine {
  Time time{};  // when the request started, UTC
  std::string hostname{};
  std::string visitor_ip{};
  std::string method{};  // 1 to 16 capital letters, or "OTHER"
  int status = 0;
  int64_t bytes = 0;
  double duration = 0;  // seconds
  bool operator==(const VisitorLine&) const = default;
};

// Lines as handed to the log together, each with the app it is for.
struct AppVisit {
  std::string app{};
  VisitorLine line{};
};
using VisitBatch = std::vector<AppVisit>;

// One visit as read back.
struct Visit {
  Time time{};
  std::string hostname{};
  std::string method{};
  int status = 0;
  int64_t bytes = 0;
  int64_t duration_ms = 0;
  std::string visitor_ip{};
};

// The method as logged: itself when 1 to 16 capital letters, else "OTHER".
std::string LoggedMethod(std::string_view method);

// The line's JSON object, keys in the logged order.
std::string EncodeVisitorLine(const VisitorLine& l);
base::Result<VisitorLine> DecodeVisitorLine(std::string_view text);

class VisitorLog {
 public:
  static constexpr int64_t kDayCap = 10485760;
  static constexpr int kKeepDays = 30;
  using Clock = std::function<Time()>;

  VisitorLog(std::string projects, Clock clock, base::Logger log = base::Logger::Discard())
      : projects_(std::move(projects)), clock_(std::move(clock)), log_(std::move(log)) {}
  ~VisitorLog();
  VisitorLog(const VisitorLog&) = delete;
  VisitorLog& operator=(const VisitorLog&) = delete;

  // Never fails to its caller: problems are logged, invalid lines dropped.
  // The lines of one day file in a batch go in one write, after one check
  // of its folder and path.
  void Write(const VisitBatch& batch);
  void Write(const std::string& app, VisitorLine line) { Write(VisitBatch{{app, std::move(line)}}); }
  void Close();
  // Removes day files before today minus 30 days, of every app.
  base::Status Prune();
  // At most limit visits, newest first.
  base::Result<std::vector<Visit>> Read(const std::string& app, int limit);

  // Hands the file's lines to f from the last to the first; f returns
  // false to stop.
  static base::Status LinesBack(const std::string& path, const std::function<bool(std::string_view)>& f);

 private:
  std::string projects_;
  Clock clock_;
  base::Logger log_;
  std::mutex mu_;
  // Day files written before, kept open by path with the file they were
  // (device and inode): a line to the same path costs a check of the
  // folder and the path rather than opening and closing the file again.
  struct OpenFile {
    int fd = -1;
    uint64_t dev = 0, ino = 0;
  };
  static constexpr size_t kOpenFiles = 64;
  // One day file's lines of a batch, encoded.
  struct DayLines {
    std::string app, day;
    std::string text;
    std::vector<size_t> ends;  // where each line ends in text
  };
  static std::vector<DayLines> ByDayFile(const VisitBatch& batch);
  void WriteDay(const DayLines& f);
  void CloseFiles();
  // The day file's descriptor and size, or false when no line can go to it.
  bool DayFile(const std::string& dir, const std::string& path, int& fd, int64_t& size);
  std::map<std::string, std::string> full_;
  std::map<std::string, OpenFile> open_;
  bool closed_ = false;
};

}  // namespace qv::proxy
