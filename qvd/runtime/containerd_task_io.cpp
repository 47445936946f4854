// A task's standard streams: the FIFOs the shim writes to and reads from,
// and the log lines of a started container's output.
#include "qvd/runtime/containerd_task_io.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "base/files.h"
#include "base/text.h"
#include "qvd/runtime/containerd.h"
#include "qvd/runtime/containerd_wait.h"
#include "qvd/runtime/harden.h"

namespace qv::runtime {

// Both output FIFOs are opened here at both ends before the copier threads start, so a failure up
// to that point has no thread to stop and only the folder to remove.
Result<std::shared_ptr<TaskIO>> TaskIO::Make(const std::string& id, Sink out, Sink err, bool input) {
  QV_TRY(base::MkdirAll(paths.FIFODir, 0700));
  std::string tmpl = paths.FIFODir + "/" + id + "-XXXXXX";
  // mkdtemp fills in the X's inside tmpl itself, so two tasks with the same id still get separate
  // folders.
  if (!::mkdtemp(tmpl.data())) return base::SysErr("mkdtemp " + tmpl, errno);
  std::shared_ptr<TaskIO> io(new TaskIO());
  io->dir_ = tmpl;
  io->stdout_path = io->dir_ + "/stdout";
  io->stderr_path = io->dir_ + "/stderr";
  if (input) io->stdin_path = io->dir_ + "/stdin";
  for (const auto* p : {&io->stdout_path, &io->stderr_path, &io->stdin_path}) {
    if (p->empty()) continue;
    if (::mkfifo(p->c_str(), 0600) != 0) {
      Err e = base::SysErr("mkfifo " + *p, errno);
      io->RemoveFiles();
      return e;
    }
  }
  // The read end must come first: a non-blocking open for writing fails with ENXIO while a FIFO
  // has no reader.
  auto open_both = [&](const std::string& p, base::Fd& r, base::Fd& w) -> base::Status {
    r.Reset(::open(p.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!r) return base::SysErr("open " + p, errno);
    w.Reset(::open(p.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
    if (!w) return base::SysErr("open " + p, errno);
    return base::Ok();
  };
  if (base::Status st = open_both(io->stdout_path, io->out_read_, io->out_hold_); !st) {
    io->RemoveFiles();
    return st.error();
  }
  if (base::Status st = open_both(io->stderr_path, io->err_read_, io->err_hold_); !st) {
    io->RemoveFiles();
    return st.error();
  }
  if (input) {
    // Linux opens a FIFO read-write without waiting for a peer; write-only would fail here, as the
    // shim is not reading yet.
    io->in_write.Reset(::open(io->stdin_path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
    if (!io->in_write) {
      Err e = base::SysErr("open " + io->stdin_path, errno);
      io->RemoveFiles();
      return e;
    }
  }
  // Set before the threads exist, since each copier takes one off when it ends.
  io->running_ = 2;
  // The threads hold a plain pointer: a shared_ptr would keep the object alive from its own
  // threads. Close joins them before the members go.
  io->threads_.emplace_back([io = io.get(), out] { io->Copy(io->out_read_.Get(), out); });
  io->threads_.emplace_back([io = io.get(), err] { io->Copy(io->err_read_.Get(), err); });
  return io;
}

void TaskIO::Copy(int fd, const Sink& sink) {
  char buf[32768];
  while (!cancelled_.load()) {
    pollfd p{fd, POLLIN, 0};
    // The 100 ms limit bounds how long an idle copier takes to notice cancelled_.
    int r = ::poll(&p, 1, 100);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) continue;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      if (sink) sink(std::string_view(buf, static_cast<size_t>(n)));
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    break;  // end of file: every writer is gone
  }
  std::lock_guard l(done_mu_);
  --running_;
  done_cv_.notify_all();
}

void TaskIO::Release() {
  out_hold_.Reset();
  err_hold_.Reset();
}

// Our own write ends go first, or the readers could never reach end of file. On false the copiers
// are still running.
bool TaskIO::Drain(std::chrono::milliseconds d) {
  Release();
  std::unique_lock l(done_mu_);
  return done_cv_.wait_for(l, d, [&] { return running_ == 0; });
}

void TaskIO::Cancel() { cancelled_.store(true); }

// Bytes still in the FIFOs are dropped, so call Drain first to keep the tail. The read ends close
// only after the join, as a copier may still be polling them. A second call, such as the
// destructor's, finds nothing left to do.
void TaskIO::Close() {
  Release();
  Cancel();
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
  threads_.clear();
  out_read_.Reset();
  err_read_.Reset();
  in_write.Reset();
  RemoveFiles();
}

// Unlike Drain this does not let go of our write ends, so the streams cannot end until Release has
// been called.
bool TaskIO::WaitDone(const Context* ctx, std::optional<std::chrono::milliseconds> d) {
  return WaitOn(done_mu_, done_cv_, ctx, d, [this] { return running_ == 0; });
}

void TaskIO::RemoveFiles() {
  if (!stdin_path.empty()) ::unlink(stdin_path.c_str());
  ::unlink(stdout_path.c_str());
  ::unlink(stderr_path.c_str());
  ::rmdir(dir_.c_str());
}

TaskIO::~TaskIO() { Close(); }

// ---------------------------------------------------------------- log lines

LineWriter::LineWriter(std::shared_ptr<std::mutex> mu, std::string path, std::string prefix, Now now)
    : mu_(std::move(mu)), path_(std::move(path)), prefix_(std::move(prefix)), now_(std::move(now)) {}

// Only finished lines go out; the rest waits in buf_. For example "a\r\nb" logs "a" and keeps "b"
// for the next call. Lines finished by one call share one time stamp.
size_t LineWriter::Write(std::string_view p) {
  constexpr size_t kMaxLine = 65536;
  std::lock_guard lock(*mu_);
  buf_.append(p);
  auto t = now_ ? now_() : std::chrono::system_clock::now();
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  ::localtime_r(&tt, &tm);
  std::string stamp = base::FormatRFC3339(t, std::chrono::seconds(tm.tm_gmtoff)) + " ";
  std::string out;
  size_t pos = 0;
  while (true) {
    size_t nl = buf_.find('\n', pos);
    std::string_view line;
    if (nl != std::string::npos) {
      line = std::string_view(buf_).substr(pos, nl - pos);
      pos = nl + 1;
    } else if (buf_.size() - pos >= kMaxLine) {
      // A line without a newline is cut at 64 KiB.
      line = std::string_view(buf_).substr(pos, kMaxLine);
      // 70000 bytes without a newline give one line of 65536 and leave 4464 waiting.
      pos += kMaxLine;
    } else {
      break;
    }
    if (line.ends_with('\r')) line.remove_suffix(1);
    out += stamp;
    out += prefix_;
    out += line;
    out += '\n';
  }
  // Erased only now, because each line was a view into buf_.
  buf_.erase(0, pos);
  if (!out.empty()) {
    base::Fd fd(::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640));
    if (fd) {
      // One write per call keeps lines of different containers whole.
      ssize_t n = ::write(fd.Get(), out.data(), out.size());
      (void)n;
    }
  }
  // Counts the input taken, not the longer text with stamps and prefixes.
  return p.size();
}

}  // namespace qv::runtime
