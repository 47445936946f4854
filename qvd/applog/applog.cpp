/*
 * Writes stamped lines to the log files of an app and reads the last of them back as records. Note
 * opens, appends to and closes events.log on every call, under one lock for the process, while a
 * Writer keeps its file open and holds bytes back until a line feed ends their line. Both build
 * the line with stampedLine and hand it to writeAll. Tail goes the other way: it picks a file by
 * stream name, reads it from the start in chunks while holding only the last n lines, then splits
 * those into stamp and text. A log that does not exist yet gives an empty result, not an error.
 */
#include "qvd/applog/applog.h"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <deque>

#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/text.h"

namespace qv::applog {

using base::Err;
using base::Status;

namespace {

constexpr mode_t kDirMode = 0750;
constexpr mode_t kFileMode = 0640;

std::mutex note_mu;  // serialises every Note of every app

Err sysErr(const std::string& what, int code) { return base::SysErr("applog: " + what, code); }

// One write of the whole line, retried on short writes and interrupts.
Status writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      // An interrupted call wrote nothing, so the same bytes are tried again.
      if (errno == EINTR) continue;
      return sysErr("write", errno);
    }
    // After a short write of 10 bytes out of 30, the next turn goes on with the remaining 20.
    data.remove_prefix(static_cast<size_t>(n));
  }
  return base::Ok();
}

// The line is built in one string so that stamp, text and line feed go out in the same write call.
// The text must hold no line feed: Note turns them into blanks and Writer splits at them.
std::string stampedLine(Time t, std::string_view text) {
  std::string line = Stamp(t);
  line += ' ';
  line.append(text);
  line += '\n';
  return line;
}

// O_CLOEXEC keeps the descriptor out of programs the process starts. The mode counts only when the
// open creates the file, and the umask is taken off it.
base::Result<base::Fd> openFile(const std::string& path, int flags) {
  int fd = ::open(path.c_str(), flags | O_CLOEXEC | O_NOCTTY, kFileMode);
  if (fd < 0) return sysErr("open " + path, errno);
  return base::Fd(fd);
}

// "a/b.log" gives "a", "b.log" gives "." and "/b.log" gives "/", so the result is a folder that
// can be made or found, not an empty name.
std::string parentOf(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Matches ^(\d{4}-\d\d-\d\dT\S+) (.*)$ and gives the two groups. \S and \s
// are the ASCII white space of the pattern language: tab, line feed, form
// feed, carriage return and blank.
bool matchStamped(std::string_view line, std::string_view* stamp, std::string_view* text) {
  // The bound is checked here, so a line shorter than the shape is refused instead of read past
  // its end.
  auto digit = [&](size_t i) { return i < line.size() && line[i] >= '0' && line[i] <= '9'; };
  // A "d" stands for any digit, the other characters for themselves. Only the shape counts: month
  // 13 passes here and is left for ParseRFC3339 to refuse.
  static constexpr const char* kShape = "dddd-dd-ddT";
  for (size_t i = 0; kShape[i]; i++) {
    if (kShape[i] == 'd') {
      if (!digit(i)) return false;
    } else if (i >= line.size() || line[i] != kShape[i]) {
      return false;
    }
  }
  auto space = [](char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; };
  // The shape is 11 characters long, as in "2025-03-02T", so the scan goes on right after the "T".
  size_t i = 11;
  while (i < line.size() && !space(line[i])) i++;
  // Something must follow the "T", and the stamp must end at a blank; a tab there is no match. The
  // text after the blank may be empty.
  if (i == 11 || i >= line.size() || line[i] != ' ') return false;
  *stamp = line.substr(0, i);
  *text = line.substr(i + 1);
  return true;
}

// Every run of bytes that are not valid UTF-8 becomes one "?".
std::string fixUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  bool in_bad = false;
  while (!s.empty()) {
    base::Rune r = base::DecodeRune(s);
    size_t n = static_cast<size_t>(r.size);
    // The size is checked as well as the value: a rune equal to kRuneError but longer than one
    // byte is copied as it stands. in_bad lasts until the next good rune, so two bad bytes between
    // "a" and "b" give "a?b".
    if (r.r == base::kRuneError && n == 1) {
      if (!in_bad) out += '?';
      in_bad = true;
    } else {
      out.append(s.substr(0, n));
      in_bad = false;
    }
    s.remove_prefix(n);
  }
  return out;
}

// "j_" and then 6 to 32 lower-case letters or digits. Tail puts the id into a file name, so
// neither "/" nor "." may get through.
bool validJob(std::string_view job) {
  if (job.size() < 2 + 6 || job.size() > 2 + 32 || job.substr(0, 2) != "j_") return false;
  for (char c : job.substr(2)) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
  }
  return true;
}

// The build-j_*.log of the folder modified last, or "" when there is none.
std::string newestBuildLog(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return "";
  std::string best;
  Time best_time{};
  while (dirent* e = ::readdir(d)) {
    // The "j_" in the pattern keeps out other logs of the folder, such as build-rebuild-k3j2.log.
    if (::fnmatch("build-j_*.log", e->d_name, FNM_PERIOD) != 0) continue;
    std::string path = dir + "/" + e->d_name;
    Time t = Mtime(path);
    // Ties go to the greater name, so the choice does not depend on the
    // order the folder lists its entries in.
    if (best.empty() || t > best_time || (t == best_time && path > best)) {
      best = path;
      best_time = t;
    }
  }
  ::closedir(d);
  return best;
}

}  // namespace

std::string Dir(const std::string& data_root, const std::string& app) {
  return data_root + "/projects/" + app + "/logs";
}
std::string AppPath(const std::string& data_root, const std::string& app) {
  return Dir(data_root, app) + "/app.log";
}
std::string EventsPath(const std::string& data_root, const std::string& app) {
  return Dir(data_root, app) + "/events.log";
}
std::string BuildPath(const std::string& data_root, const std::string& app, const std::string& job) {
  return Dir(data_root, app) + "/build-" + job + ".log";
}

std::string Stamp(Time t) { return base::FormatRFC3339(t); }

// The file is opened by path after the rotation, so the first note after a rename creates a new
// events.log.
Status Note(const std::string& data_root, const std::string& app, std::string_view text, Time t) {
  std::lock_guard lock(note_mu);
  QV_TRY(base::MkdirAll(Dir(data_root, app), kDirMode));
  std::string path = EventsPath(data_root, app);
  struct stat st;
  // The size is checked before the append, so the file may pass the limit by the note that reaches
  // it. With no file yet, stat fails and there is nothing to rotate.
  if (::stat(path.c_str(), &st) == 0 && st.st_size >= kEventsRotateBytes) {
    // The rename replaces an older events.log.1, so one old generation is kept. If it fails, the
    // note is not written.
    if (::rename(path.c_str(), (path + ".1").c_str()) != 0) return sysErr("rotate " + path, errno);
  }
  QV_ASSIGN(base::Fd f, openFile(path, O_WRONLY | O_CREAT | O_APPEND));
  std::string one(text);
  // Each character is replaced by one blank, so "\r\n" leaves two.
  for (char& c : one) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  Status w = writeAll(f.Get(), stampedLine(t, one));
  Err werr = w ? Err() : w.error();
  Err cerr;
  // Closed by hand because close can report an error of its own, which the caller gets joined with
  // the write's. Release takes the descriptor out of f, so it is not closed twice.
  if (::close(f.Release()) != 0) cerr = sysErr("close " + path, errno);
  if (werr || cerr) return base::Join({werr, cerr});
  return base::Ok();
}

// An empty now, as Create passes, means the system clock.
Writer::Writer(base::Fd f, NowFunc now) : f_(std::move(f)), now_(std::move(now)) {
  if (!now_) now_ = [] { return std::chrono::system_clock::now(); };
}

// An error is dropped here; a caller that needs to know it must call Close first.
Writer::~Writer() {
  if (f_) (void)Close();
}

base::Result<size_t> Writer::Write(std::string_view bytes) {
  std::lock_guard lock(mu_);
  if (!f_) return base::New("applog: write to a closed log");
  buf_.append(bytes);
  // start is the first byte not yet written out. Written lines are cut from the buffer together at
  // the end, not one by one, which would move the rest each time.
  size_t start = 0;
  for (;;) {
    size_t lf = buf_.find('\n', start);
    if (lf == std::string::npos) break;
    // The view points into buf_, which must not change until the line is written.
    std::string_view line(buf_.data() + start, lf - start);
    while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    Status s = writeAll(f_.Get(), stampedLine(now_(), line));
    if (!s) {
      // Lines already written are dropped, while the failed one and all after it stay, so the next
      // Write tries them again with a new stamp.
      buf_.erase(0, start);
      return s.error();
    }
    start = lf + 1;
  }
  buf_.erase(0, start);
  // The count covers bytes that are only buffered so far, too.
  return bytes.size();
}

Status Writer::Close() {
  std::lock_guard lock(mu_);
  if (!f_) return base::Ok();
  if (!buf_.empty()) {
    // What the caller learns is whether the file closed; a failed last
    // line is not worth more than that.
    (void)writeAll(f_.Get(), stampedLine(now_(), buf_));
    buf_.clear();
  }
  // Release also empties f_, which is how a later Write or Close sees that the log is closed.
  if (::close(f_.Release()) != 0) return sysErr("close", errno);
  return base::Ok();
}

base::Result<std::unique_ptr<Writer>> Create(const std::string& path) {
  QV_TRY(base::MkdirAll(parentOf(path), kDirMode));
  QV_ASSIGN(base::Fd f, openFile(path, O_WRONLY | O_CREAT | O_TRUNC));
  return std::make_unique<Writer>(std::move(f), nullptr);
}

base::Result<std::unique_ptr<Writer>> AppendApp(const std::string& data_root, const std::string& app, NowFunc now) {
  QV_TRY(base::MkdirAll(Dir(data_root, app), kDirMode));
  QV_ASSIGN(base::Fd f, openFile(AppPath(data_root, app), O_WRONLY | O_CREAT | O_APPEND));
  return std::make_unique<Writer>(std::move(f), std::move(now));
}

// The ordered object prints its keys in the order set here. Dumping throws on text that is not
// valid UTF-8, which is why Tail passes each text through fixUTF8.
nlohmann::ordered_json ToJSON(const Line& l) {
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  o["time"] = base::FormatRFC3339(l.time, l.offset);
  o["stream"] = l.stream;
  o["text"] = l.text;
  return o;
}

Time Mtime(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return Time{};
  return Time(std::chrono::duration_cast<Time::duration>(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                         std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

TailResult Tail(const std::string& data_root, const std::string& app, const std::string& stream, int n,
                const std::string& job) {
  TailResult res;
  std::string path;
  if (stream == "app") {
    path = AppPath(data_root, app);
  } else if (stream == "events") {
    path = EventsPath(data_root, app);
  } else if (stream == "build") {
    if (!job.empty()) {
      if (!validJob(job)) {
        res.err = base::New("applog: bad job id " + base::Quote(job));
        return res;
      }
      path = BuildPath(data_root, app, job);
    } else {
      path = newestBuildLog(Dir(data_root, app));
      if (path.empty()) return res;
    }
  } else {
    res.err = base::New("applog: unknown stream " + base::Quote(stream));
    return res;
  }
  if (n <= 0) n = kDefaultTailLines;

  int raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (raw < 0) {
    // No file means nothing was logged yet, which is not an error.
    if (errno != ENOENT) res.err = sysErr("open " + path, errno);
    return res;
  }
  base::Fd f(raw);
  // Taken once, and used for every line without a readable stamp.
  Time mtime = Mtime(path);

  std::deque<std::string> kept;
  // Dropping from the front as lines arrive keeps memory at n lines, however long the file is.
  auto keep = [&](std::string line) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    kept.push_back(std::move(line));
    if (kept.size() > static_cast<size_t>(n)) kept.pop_front();
  };
  // Holds the start of a line that runs on into the next chunk.
  std::string pending;
  std::string chunk(64 << 10, '\0');
  for (;;) {
    ssize_t got = ::read(f.Get(), chunk.data(), chunk.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      // The loop is left rather than the function, so the lines kept so far are still returned
      // with the error.
      res.err = sysErr("read " + path, errno);
      break;
    }
    if (got == 0) {
      // A last line without a line feed counts as a line.
      if (!pending.empty()) keep(std::move(pending));
      break;
    }
    std::string_view data(chunk.data(), static_cast<size_t>(got));
    while (!data.empty()) {
      size_t lf = data.find('\n');
      if (lf == std::string_view::npos) {
        pending.append(data);
        break;
      }
      pending.append(data.substr(0, lf));
      data.remove_prefix(lf + 1);
      if (pending.size() > kMaxLineBytes) break;
      keep(std::move(pending));
      pending.clear();
    }
    // Reached with a line that has ended as well as with one still growing, so pending passes the
    // limit by one chunk at most. A line of exactly kMaxLineBytes is accepted.
    if (pending.size() > kMaxLineBytes) {
      res.err = base::New("applog: " + path + ": a line is longer than 1048576 bytes");
      break;
    }
  }

  std::string reported = stream == "events" ? "app" : stream;
  res.lines.reserve(kept.size());
  for (const std::string& raw_line : kept) {
    Line l;
    l.stream = reported;
    std::string_view stamp, text;
    bool stamped = false;
    if (matchStamped(raw_line, &stamp, &text)) {
      std::chrono::seconds off{0};
      auto t = base::ParseRFC3339(stamp, &off);
      if (t) {
        l.time = *t;
        l.offset = off;
        l.text = fixUTF8(text);
        stamped = true;
      }
    }
    // The whole line becomes the text, including a start that looked like a stamp but did not
    // parse.
    if (!stamped) {
      l.time = mtime;
      l.text = fixUTF8(raw_line);
    }
    res.lines.push_back(std::move(l));
  }
  return res;
}

}  // namespace qv::applog
