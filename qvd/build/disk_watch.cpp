#include "qvd/build/disk_watch.h"

#include <mutex>
#include <thread>

#include "qvd/build/builder.h"
#include "qvd/detect/plan.h"

namespace qv::build {

struct DiskWatch::State {
  std::string dir;
  int64_t limit = 0;
  base::CancelFunc cancel;
  std::chrono::milliseconds poll;
  // Ends with the watched work or with Stop.
  base::Context watch;
  base::CancelFunc done;
  // Written by the task before it ends, read after the join.
  base::Err found;

  std::mutex mu;  // Stop against Stop
  std::thread task;
  bool stopped = false;  // under mu

  void Run() {
    auto next = base::Clock::now() + poll;
    while (!watch.WaitFor(next - base::Clock::now())) {
      // Like a ticker, a period that a slow measurement overran is dropped
      // rather than made up for.
      next += poll;
      if (next < base::Clock::now()) next = base::Clock::now() + poll;
      safefs::Usage used = safefs::Size(dir);
      if (used.err || static_cast<int64_t>(used.bytes) <= limit) continue;
      found = base::Err::Make<SizeError>(false, static_cast<int64_t>(used.bytes), limit);
      if (cancel) cancel();
      return;
    }
  }
};

DiskWatch::DiskWatch(const base::Context& work, std::string dir, int64_t limit, base::CancelFunc cancel,
                     std::chrono::milliseconds poll)
    : s_(std::make_shared<State>()) {
  s_->dir = std::move(dir);
  s_->limit = limit;
  s_->cancel = std::move(cancel);
  s_->poll = poll;
  auto [ctx, done] = base::Context::WithCancel(work);
  s_->watch = ctx;
  s_->done = done;
  s_->task = std::thread([s = s_] { s->Run(); });
}

DiskWatch::~DiskWatch() { (void)Stop(); }

base::Err DiskWatch::Stop() {
  std::lock_guard l(s_->mu);
  if (!s_->stopped) {
    s_->done();
    s_->task.join();
    s_->stopped = true;
  }
  return s_->found;
}

safefs::Usage OutputSize(const std::string& dir, std::string_view kind) {
  safefs::Usage u;
  auto tree = safefs::Open(dir);
  if (!tree) {
    u.err = tree.error();
    return u;
  }
  bool node = kind == detect::kNode;
  base::Status st = tree->Walk([&](const std::string& rel, const safefs::Entry& e, const base::Err& err) -> base::Status {
    if (err) return err;
    if (!e.IsRegular()) return base::Ok();
    u.bytes += static_cast<uint64_t>(e.info.st_size);
    if (node) {
      // The folders on the file's path, the file's own name left out.
      size_t start = 0;
      for (size_t slash = rel.find('/'); slash != std::string::npos; slash = rel.find('/', start)) {
        if (std::string_view(rel).substr(start, slash - start) == "node_modules") return base::Ok();
        start = slash + 1;
      }
    }
    ++u.files;
    return base::Ok();
  });
  if (!st) u.err = st.error();
  return u;
}

}  // namespace qv::build
