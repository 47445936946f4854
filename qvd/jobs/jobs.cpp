#include "base/random.h"
#include "qvd/jobs/jobs.h"

#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <map>
#include <mutex>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/task_group.h"
#include "base/text.h"

namespace qv::jobs {

using base::Context;
using base::Err;

namespace {

constexpr char kIDAlphabet[] = "abcdefghijklmnopqrstuvwxyz234567";
// Cancel and CancelProject give up waiting after this long (the work may
// ignore its context).
constexpr auto kCancelWait = std::chrono::seconds(30);

bool active(const std::string& state) { return state == "queued" || state == "running"; }

std::string newID() {
  std::string id = "j_";
  for (unsigned char c : base::RandomBytes(12)) id += kIDAlphabet[c & 31];
  return id;
}

nlohmann::ordered_json timeJSON(Time t) { return base::FormatRFC3339(t); }

}  // namespace

struct Entry {
  Job job;
  base::CancelFunc cancel;
  Context ctx;
  bool preview_only = false;
  std::string source;
  bool began = false;
  std::string after;
  std::shared_ptr<Entry> after_entry;  // kept so the wait outlives trimming
  bool done = false;
  std::string end_step;
  bool reported = false;  // its queued record went out; the task waits for it
};

struct RegistryState : std::enable_shared_from_this<RegistryState> {
  Hooks hooks;
  mutable std::mutex mu;  // guards everything below and every Entry
  std::condition_variable changed;  // a job ended or was cancelled
  std::map<std::string, std::shared_ptr<Entry>> jobs;
  std::map<std::string, std::vector<std::string>> by_project;
  bool closed = false;
  // The jobs' threads, by job id. A job's own context ends it, not the
  // group's.
  base::TaskGroup tasks{Context::Background()};

  Time now() const {
    Time t = hooks.now ? hooks.now() : std::chrono::system_clock::now();
    return t;
  }

  void emit(const Job& j, const std::string& detail) {
    if (hooks.emit) hooks.emit(Event{j, detail});
  }

  Entry* find(const std::string& id) {
    auto it = jobs.find(id);
    return it == jobs.end() ? nullptr : it->second.get();
  }

  // The app's newest kept job that is queued or running.
  std::shared_ptr<Entry> newestActive(const std::string& app) {
    auto it = by_project.find(app);
    if (it == by_project.end()) return nullptr;
    for (auto id = it->second.rbegin(); id != it->second.rend(); ++id) {
      auto e = jobs.find(*id);
      if (e != jobs.end() && active(e->second->job.state)) return e->second;
    }
    return nullptr;
  }

  Started start(const std::string& app, const std::string& source, bool first_time, bool preview_only, Work work);
  void task(std::shared_ptr<Entry> e, Work work);
  void finish(const std::shared_ptr<Entry>& e, Err err);
  void cancelAndWait(const std::vector<std::string>& ids);

  void step(const std::string& id, std::string_view name, std::string_view detail);
  void detail(const std::string& id, std::string_view detail);
};

Started RegistryState::start(const std::string& app, const std::string& source, bool first_time,
                             bool preview_only, Work work) {
  std::unique_lock lock(mu);
  std::shared_ptr<Entry> prev = newestActive(app);
  // Only publishes join publishes: a request without a source key (a
  // backup, restore or check) would otherwise be swallowed by whatever the
  // app is doing, and a publish could take over a waiting backup, and
  // either way the work asked for would never run.
  if (prev && !source.empty() && !prev->source.empty() && (!prev->preview_only || preview_only) &&
      (!prev->began || prev->source == source)) {
    if (!prev->began) prev->source = source;
    Job copy = prev->job;
    return Started{std::move(copy), false};
  }

  auto e = std::make_shared<Entry>();
  auto wc = Context::WithCancel(Context::Background());
  e->ctx = wc.ctx;
  e->cancel = wc.cancel;
  e->job.id = newID();
  e->job.project = app;
  e->job.state = "queued";
  e->job.started_at = now();
  e->job.first_time = first_time;
  e->preview_only = preview_only;
  e->source = source;
  if (prev) {
    e->after = prev->job.id;
    e->after_entry = prev;
  }
  if (closed) {
    e->cancel();
    e->job.state = "cancelled";
    e->job.ended_at = now();
    e->done = true;
  }
  jobs[e->job.id] = e;
  auto& list = by_project[app];
  list.push_back(e->job.id);
  while (list.size() > kKeptPerApp) {
    auto old = jobs.find(list.front());
    if (old != jobs.end() && active(old->second->job.state)) break;
    if (old != jobs.end()) jobs.erase(old);
    list.erase(list.begin());
  }
  Job copy = e->job;
  bool run = !closed;
  // Started before the lock goes, so that a Close, which takes it to refuse
  // new work, waits for this job too.
  if (run) {
    tasks.Go(copy.id, [self = shared_from_this(), e, work = std::move(work)](const Context&) mutable {
      self->task(std::move(e), std::move(work));
    });
  }
  lock.unlock();

  emit(copy, "");
  if (run) {
    {
      std::lock_guard reported(mu);
      e->reported = true;
    }
    changed.notify_all();
  }
  return Started{std::move(copy), true};
}

void RegistryState::task(std::shared_ptr<Entry> e, Work work) {
  bool cancelled_waiting = false;
  {
    std::unique_lock lock(mu);
    // Whoever hears of the job hears it queued before anything it does.
    changed.wait(lock, [&] { return e->reported; });
    if (std::shared_ptr<Entry> pred = std::move(e->after_entry)) {
      changed.wait(lock, [&] { return pred->done || e->ctx.Done(); });
      cancelled_waiting = e->ctx.Done();
    }
    if (!cancelled_waiting) e->began = true;
  }
  if (cancelled_waiting) {
    finish(e, e->ctx.Error());
  } else {
    Run run(shared_from_this(), e->job.id);
    Err err;
    try {
      base::Status s = work(e->ctx, run);
      if (!s) err = s.error();
    } catch (const std::exception& ex) {
      err = base::New(std::string("jobs: work: ") + ex.what());
    } catch (...) {
      err = base::New("jobs: work: unknown exception");
    }
    finish(e, err);
  }
  // What the work holds goes before the job counts as ended: Close may
  // return as soon as the task has.
  work = nullptr;
}

void RegistryState::finish(const std::shared_ptr<Entry>& e, Err err) {
  Job j;
  std::string end_step;
  {
    std::lock_guard lock(mu);
    j = e->job;
    end_step = e->end_step;
  }
  Time t = now();
  if (!j.steps.empty() && !j.steps.back().ended_at) j.steps.back().ended_at = t;
  j.ended_at = t;
  bool ctx_done = e->ctx.Done();
  if (ctx_done && (!err || base::Is(err, base::ErrCanceled) || base::Is(err, e->ctx.Error()))) {
    j.state = "cancelled";
  } else if (err) {
    j.state = "failed";
    if (hooks.map_error) j.error = hooks.map_error(j.project, err);
  } else {
    j.state = "done";
    j.step = end_step.empty() ? "live" : end_step;
    j.steps.push_back(StepRec{j.step, t, t, ""});
  }
  if (hooks.ending) hooks.ending(j);
  Job copy;
  {
    std::lock_guard lock(mu);
    e->job = std::move(j);
    e->cancel();
    e->done = true;
    copy = e->job;
  }
  changed.notify_all();
  emit(copy, "");
}

void RegistryState::step(const std::string& id, std::string_view name, std::string_view detail) {
  Job copy;
  {
    std::lock_guard lock(mu);
    Entry* e = find(id);
    if (!e) return;
    Time t = now();
    if (!e->job.steps.empty() && !e->job.steps.back().ended_at) e->job.steps.back().ended_at = t;
    e->job.state = "running";
    e->job.step = std::string(name);
    e->job.steps.push_back(StepRec{std::string(name), t, std::nullopt, std::string(detail)});
    copy = e->job;
  }
  emit(copy, std::string(detail));
}

void RegistryState::detail(const std::string& id, std::string_view detail) {
  Job copy;
  {
    std::lock_guard lock(mu);
    Entry* e = find(id);
    if (!e) return;
    if (!e->job.steps.empty()) e->job.steps.back().detail = std::string(detail);
    copy = e->job;
  }
  emit(copy, std::string(detail));
}

void RegistryState::cancelAndWait(const std::vector<std::string>& ids) {
  std::unique_lock lock(mu);
  for (const auto& id : ids) {
    if (Entry* e = find(id)) e->cancel();
  }
  changed.notify_all();
  changed.wait_for(lock, kCancelWait, [&] {
    for (const auto& id : ids) {
      Entry* e = find(id);
      if (e && active(e->job.state)) return false;
    }
    return true;
  });
}

void Run::Step(std::string_view step, std::string_view detail) { s_->step(id_, step, detail); }

void Run::Detail(std::string_view detail) { s_->detail(id_, detail); }

void Run::EndAt(std::string_view step) {
  std::lock_guard lock(s_->mu);
  if (Entry* e = s_->find(id_)) e->end_step = std::string(step);
}

void Run::Release(std::string_view release_id, std::optional<releases::Safety> safety) {
  std::lock_guard lock(s_->mu);
  if (Entry* e = s_->find(id_)) {
    e->job.release_id = std::string(release_id);
    e->job.safety = std::move(safety);
  }
}

const Err& ErrNotFound() {
  static const Err e = base::New("jobs: no such job");
  return e;
}

const Err& ErrFinished() {
  static const Err e = base::New("jobs: job already finished");
  return e;
}

Registry::Registry(Hooks hooks) : s_(std::make_shared<RegistryState>()) { s_->hooks = std::move(hooks); }

Registry::~Registry() {
  (void)Close(kCancelWait);
  // Work that still runs holds the state, and the last of it to end takes
  // the group with it.
  (void)s_->tasks.Close(base::Clock::duration::zero());
}

Started Registry::StartPublish(const std::string& app, const std::string& source, bool first_time,
                               bool preview_only, Work work) {
  return s_->start(app, source, first_time, preview_only, std::move(work));
}

Started Registry::StartJob(const std::string& app, bool first_time, bool preview_only, Work work) {
  return s_->start(app, "", first_time, preview_only, std::move(work));
}

Started Registry::Start(const std::string& app, bool first_time, Work work) {
  return s_->start(app, "", first_time, false, std::move(work));
}

std::optional<Job> Registry::Get(const std::string& id) const {
  std::lock_guard lock(s_->mu);
  Entry* e = s_->find(id);
  if (!e) return std::nullopt;
  return e->job;
}

std::string Registry::Active(const std::string& app) const {
  std::lock_guard lock(s_->mu);
  auto e = s_->newestActive(app);
  return e ? e->job.id : "";
}

Cancelled Registry::Cancel(const std::string& id) {
  std::vector<std::string> ids;
  {
    std::lock_guard lock(s_->mu);
    Entry* e = s_->find(id);
    if (!e) return Cancelled{Job{}, ErrNotFound()};
    if (!active(e->job.state)) return Cancelled{e->job, ErrFinished()};
    // Cancelling a publish also cancels the earlier publishes it waits for;
    // other jobs never pull their predecessors in.
    ids.push_back(id);
    Entry* cur = e;
    while (!cur->source.empty() && !cur->after.empty()) {
      Entry* prev = s_->find(cur->after);
      if (!prev || prev->source.empty() || !active(prev->job.state)) break;
      ids.push_back(prev->job.id);
      cur = prev;
    }
  }
  s_->cancelAndWait(ids);
  auto j = Get(id);
  return Cancelled{j ? *j : Job{}, Err()};
}

void Registry::CancelProject(const std::string& app) {
  std::vector<std::string> ids;
  {
    std::lock_guard lock(s_->mu);
    auto it = s_->by_project.find(app);
    if (it != s_->by_project.end()) {
      for (const auto& id : it->second) {
        Entry* e = s_->find(id);
        if (e && active(e->job.state)) ids.push_back(id);
      }
    }
  }
  s_->cancelAndWait(ids);
}

std::vector<std::string> Registry::Close(std::chrono::milliseconds limit) {
  {
    std::lock_guard lock(s_->mu);
    s_->closed = true;
    for (auto& [id, e] : s_->jobs) {
      if (active(e->job.state)) e->cancel();
    }
  }
  s_->changed.notify_all();
  if (s_->tasks.Wait(limit)) return {};
  std::lock_guard lock(s_->mu);
  std::vector<std::string> left;
  for (auto& [id, e] : s_->jobs) {
    if (active(e->job.state)) left.push_back(id);
  }
  std::sort(left.begin(), left.end());
  return left;
}

nlohmann::ordered_json ToJSON(const Job& j) {
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  o["job_id"] = j.id;
  o["project"] = j.project;
  o["state"] = j.state;
  o["step"] = j.step;
  o["started_at"] = timeJSON(j.started_at);
  if (j.ended_at) o["ended_at"] = timeJSON(*j.ended_at);
  o["first_time"] = j.first_time;
  nlohmann::ordered_json steps = nlohmann::ordered_json::array();
  for (const StepRec& s : j.steps) {
    nlohmann::ordered_json r = nlohmann::ordered_json::object();
    r["step"] = s.step;
    r["started_at"] = timeJSON(s.started_at);
    if (s.ended_at) r["ended_at"] = timeJSON(*s.ended_at);
    base::json::SetIf(r, "detail", s.detail);
    steps.push_back(std::move(r));
  }
  o["steps"] = std::move(steps);
  base::json::SetIf(o, "release_id", j.release_id);
  if (j.error) o["error"] = errors::ToJSON(*j.error);
  if (j.safety) o["safety"] = releases::ToJSON(*j.safety);
  return o;
}

}  // namespace qv::jobs
