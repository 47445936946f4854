// The plain-text log files of one app: app.log (the app's own output),
// events.log (notes the daemon leaves for the app's owner) and one
// build-<job>.log per publish job. Every line in every file is
// "<RFC 3339 UTC stamp> <text>\n".
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/err.h"
#include "base/fd.h"
#include "base/result.h"

namespace qv::applog {

using Time = std::chrono::system_clock::time_point;
using NowFunc = std::function<Time()>;

// Notes rotate to events.log.1 once events.log holds this much.
inline constexpr int64_t kEventsRotateBytes = 1 << 20;
// Tail keeps this many lines when asked for none or fewer than none.
inline constexpr int kDefaultTailLines = 200;
// One line longer than this stops Tail's reading.
inline constexpr size_t kMaxLineBytes = 1 << 20;

// Paths. They only join names and check nothing.
std::string Dir(const std::string& data_root, const std::string& app);
std::string AppPath(const std::string& data_root, const std::string& app);
std::string EventsPath(const std::string& data_root, const std::string& app);
std::string BuildPath(const std::string& data_root, const std::string& app, const std::string& job);

// The stamp of one line: UTC, up to nine fraction digits without trailing
// zeros, "Z" for the zone.
std::string Stamp(Time t);

// Appends one note for the app's owner to events.log, stamped with t.
// Line breaks in text become blanks so a note is always one line. All notes
// of all apps are serialised by one lock, so the size check, the rotation
// and the append of one note never interleave with another's.
base::Status Note(const std::string& data_root, const std::string& app, std::string_view text, Time t);

// A writer that stamps each complete line as its line feed arrives and
// writes it to the file in one write.
class Writer {
 public:
  Writer(base::Fd f, NowFunc now);
  ~Writer();
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // Takes any bytes and writes every line they complete. Returns the count
  // given, or the write's error (the unwritten lines stay buffered).
  base::Result<size_t> Write(std::string_view bytes);
  // Writes the unfinished line, if any, and closes the file.
  base::Status Close();

 private:
  std::mutex mu_;  // guards f_ and buf_
  base::Fd f_;
  std::string buf_;
  NowFunc now_;
};

// Creates or empties the file at path (making its folder) and returns a
// writer stamped by the system clock. Used for build logs.
base::Result<std::unique_ptr<Writer>> Create(const std::string& path);
// Opens the app's app.log for appending, stamped by now.
base::Result<std::unique_ptr<Writer>> AppendApp(const std::string& data_root, const std::string& app, NowFunc now);

// One line read back.
struct Line {
  Time time;
  // The zone offset the stamp was written with (zero for "Z" and for
  // lines without a stamp).
  std::chrono::seconds offset{0};
  std::string stream;
  std::string text;
};

// {"time", "stream", "text"}, the time in the zone it was written with.
nlohmann::ordered_json ToJSON(const Line& l);

// Lines and the error that stopped the reading; the lines kept so far are
// returned with it.
struct TailResult {
  std::vector<Line> lines;
  base::Err err;
};

// The last n lines (200 when n <= 0) of one stream, oldest first: "app",
// "events" (reported as stream "app") or "build" (the given job's build
// log, or without a job the most recently modified one).
TailResult Tail(const std::string& data_root, const std::string& app, const std::string& stream, int n,
                const std::string& job);

// The file's modification time, or the zero time when it can't be examined.
Time Mtime(const std::string& path);

}  // namespace qv::applog
