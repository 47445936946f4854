/*
 * Counts the crashes of an app and its parts, decides how long each restart waits, and keeps the
 * crash record and notes the owner reads. Every crash passes through CountCrash, which marks the
 * app as looping at the fifth one inside the window; that step alone stores a record. The record
 * is stored without its log lines, which stay in memory under mu_, and CrashError joins the two
 * again for display. CrashOver ends the loop once the app has run long enough.
 */
#include "cmd/qvd/daemon/run/crash.h"

#include "qvd/runtime/services.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/text.h"
#include "cmd/qvd/daemon/model/answers.h"
#include "cmd/qvd/daemon/model/registry.h"
#include "core/api/events.h"
#include "core/pagetext/pagetext.h"
#include "qvd/applog/applog.h"

namespace qv::daemon {

using std::chrono::nanoseconds;
using namespace std::chrono_literals;

namespace {

// How many lines of the app's output log a crash record shows, and how long
// one may be.
constexpr int kCrashTailLines = 15;
// Counted in code points, including the ellipsis of a shortened line.
constexpr size_t kCrashLineChars = 500;

// Zero and negative durations both count as not set.
void Fill(nanoseconds& v, nanoseconds def) {
  if (v <= 0ns) v = def;
}

}  // namespace

// Works on a copy and leaves the original untouched. Its Backoff is never empty, which CountCrash
// relies on when it picks a wait.
SuperviseConfig SuperviseConfig::Filled() const {
  SuperviseConfig c = *this;
  Fill(c.Every, 5s);
  Fill(c.ProbeEvery, 60s);
  Fill(c.ProbeTimeout, 10s);
  Fill(c.StatusTimeout, 5s);
  if (c.Backoff.empty()) c.Backoff = {1s, 5s, 30s, 2min, 5min};
  Fill(c.Retry, 5min);
  Fill(c.Window, 10min);
  Fill(c.Clear, 10min);
  return c;
}

// The crash list belongs to the whole app, while misses and the due time belong to one part: two
// crashes of a copy and three of a worker within the window make five. With the default settings
// the first four wait 1 s, 5 s, 30 s and 2 min, and the fifth starts the loop with a wait of
// Retry. cfg.Backoff must not be empty.
CrashCount CountCrash(SupApp& app, SupCopy& part, Time now, const SuperviseConfig& cfg) {
  // A crash exactly Window old is dropped. The current one is added afterwards, so the count below
  // is at least 1.
  std::erase_if(app.crashes, [&](Time t) { return !(now - t < cfg.Window); });
  app.crashes.push_back(now);
  part.misses = 0;
  part.up_since = Time{};
  CrashCount out;
  // became_looping stays false for crashes during a loop, so the record and the looping note are
  // made once per loop.
  if (app.looping) {
    out.wait = cfg.Retry;
  } else {
    const size_t n = app.crashes.size();
    if (n < 5) {
      // A list shorter than the crash count repeats its last entry: with {1s, 5s} the third crash
      // waits 5 s.
      out.wait = cfg.Backoff[std::min(n, cfg.Backoff.size()) - 1];
    } else {
      app.looping = true;
      out.wait = cfg.Retry;
      out.became_looping = true;
    }
  }
  part.due = now + std::chrono::duration_cast<Time::duration>(out.wait);
  return out;
}

// From 60 s on the time is rounded to the nearest minute, so 89 s reads "1 minute" and 90 s "2
// minutes". Below that it is rounded up to whole seconds: 1.2 s reads "2 seconds", and zero or
// less reads "1 second".
std::string WaitWords(nanoseconds d) {
  if (d >= 60s) {
    const int64_t minutes = (d + 30s) / 1min;
    return minutes < 2 ? "1 minute" : fmt::format("{} minutes", minutes);
  }
  const int64_t seconds = d <= 0ns ? 0 : (d + 1s - 1ns) / 1s;
  return seconds > 1 ? fmt::format("{} seconds", seconds) : "1 second";
}

Note AppCrashNote(CrashCause cause, nanoseconds wait) {
  switch (cause) {
    case CrashCause::kNotAnswering:
      return {"App not answering",
              "Your app stopped answering (3 checks in a row without an answer). Starting it "
              "again in " +
                  WaitWords(wait) + "."};
    case CrashCause::kDidNotStart:
      return {"App didn't start", "Your app didn't start again. Trying again in " + WaitWords(wait) + "."};
    case CrashCause::kStopped:
      break;
  }
  return {"App stopped", "Your app stopped. Starting it again in " + WaitWords(wait) + "."};
}

Note AppRunningNote() { return {"App running again", "Your app is running again."}; }

// The "5 times" here and in DatabaseLoopingNote is fixed text and has to change together with the
// limit in CountCrash.
Note AppLoopingNote(const SuperviseConfig& cfg) {
  return {"App keeps crashing", "Your app stopped 5 times in " + WaitWords(cfg.Window) + ". Trying again every " +
                                    WaitWords(cfg.Retry) + "."};
}

Note AppClearedNote(const SuperviseConfig& cfg) {
  return {"App running again", "Your app has been running for " + WaitWords(cfg.Clear) + " without a crash."};
}

Note DatabaseStoppedNote(std::string_view service, nanoseconds wait) {
  return {"Database stopped",
          fmt::format("Your app's database ({}) stopped. Starting it again in {}.", service, WaitWords(wait))};
}

Note DatabaseFailedNote(std::string_view service, nanoseconds wait) {
  return {"Database didn't start",
          fmt::format("Your app's database ({}) didn't start again. Trying again in {}.", service, WaitWords(wait))};
}

Note DatabaseRunningNote(std::string_view service) {
  return {"Database running again", fmt::format("Your app's database ({}) is running again.", service)};
}

Note DatabaseLoopingNote(std::string_view service, const SuperviseConfig& cfg) {
  return {"Database keeps crashing",
          fmt::format("Your app's database ({}) stopped 5 times in {}. Trying again every {}.", service,
                      WaitWords(cfg.Window), WaitWords(cfg.Retry))};
}

Note WorkerStoppedNote(std::string_view worker, nanoseconds wait) {
  return {"Worker stopped", fmt::format("Your app's worker {} stopped. Starting it again in {}.",
                                        pagetext::Clean(worker), WaitWords(wait))};
}

Note WorkerFailedNote(std::string_view worker, nanoseconds wait) {
  return {"Worker didn't start", fmt::format("Your app's worker {} didn't start again. Trying again in {}.",
                                             pagetext::Clean(worker), WaitWords(wait))};
}

Note WorkerRunningNote(std::string_view worker) {
  return {"Worker running again", fmt::format("Your app's worker {} is running again.", pagetext::Clean(worker))};
}

// The app's log gets only the text; the title travels as the step of the event. A failed log write
// is reported in the daemon's log and does not hold back the event.
void SupNote(const NoteSink& sink, const std::string& app, std::string_view title, std::string_view text) {
  const Time now = sink.now ? sink.now() : std::chrono::system_clock::now();
  if (base::Status st = applog::Note(sink.data_root, app, text, now); !st)
    sink.log.Logf("qvd: app log of {}: {}", app, st.error().Message());
  if (sink.events == nullptr) return;
  api::Event e;
  e.type = "progress";
  e.project = app;
  e.step = std::string(title);
  e.detail = std::string(text);
  sink.events->Emit(std::move(e));
}

void SupNote(const NoteSink& sink, const std::string& app, const Note& note) {
  SupNote(sink, app, note.title, note.text);
}

// A line of 500 code points stays whole; one of 501 becomes its first 499 and an ellipsis, 500
// again. The cut falls between code points, so no UTF-8 sequence is split.
std::string CutCrashLine(std::string_view line) {
  size_t at = 0;
  size_t chars = 0;
  size_t cut = 0;  // the byte offset after kCrashLineChars - 1 code points
  while (at < line.size()) {
    if (chars == kCrashLineChars - 1) cut = at;
    const base::Rune r = base::DecodeRune(line.substr(at));
    // Moves on by at least one byte, so the loop ends even if the decoder reports no size.
    at += static_cast<size_t>(r.size > 0 ? r.size : 1);
    if (++chars > kCrashLineChars) return std::string(line.substr(0, cut)) + "\u2026";
  }
  return std::string(line);
}

// The three functions hold a reference to the registry, which must outlive the store. read tells
// an app that can't be read (an error) from one without a crash record (an empty optional).
CrashStore CrashStoreOf(AppRegistry& apps) {
  CrashStore s;
  s.read = [&apps](const std::string& app) -> base::Result<std::optional<errors::Error>> {
    QV_ASSIGN(Project p, apps.Get(app));
    return p.crash;
  };
  s.store = [&apps](const std::string& app, const errors::Error& e) {
    return apps.Update(app, [&](Project& p) { p.crash = e; });
  };
  s.drop = [&apps](const std::string& app) {
    return apps.UpdateIf(app, [](Project& p) {
      if (!p.crash) return false;
      p.crash.reset();
      return true;
    });
  };
  return s;
}

void CrashRecords::Crashed(const std::string& app, SupApp& sup, SupCopy& part, Time now, CrashCause cause,
                           const SuperviseConfig& cfg) {
  const CrashCount c = CountCrash(sup, part, now, cfg);
  // The record comes before any note, so an owner who reads "App keeps
  // crashing" already finds it in the app's view.
  if (c.became_looping) SetCrash(app, cfg);
  SupNote(seams_.notes, app, AppCrashNote(cause, c.wait));
}

// A worker's loop is stored as the app's own crash record, so it shows the app's log lines and
// clears by the app's rule.
void CrashRecords::WorkerCrashed(const std::string& app, SupApp& sup, SupCopy& part, Time now, bool failed,
                                 const SuperviseConfig& cfg, const std::string& worker) {
  const CrashCount c = CountCrash(sup, part, now, cfg);
  if (c.became_looping) SetCrash(app, cfg);
  SupNote(seams_.notes, app, failed ? WorkerFailedNote(worker, c.wait) : WorkerStoppedNote(worker, c.wait));
}

void CrashRecords::ServiceCrashed(const std::string& app, SupApp& sup, SupCopy& part, Time now, bool failed,
                                  const SuperviseConfig& cfg, const std::string& service) {
  const CrashCount c = CountCrash(sup, part, now, cfg);
  const std::string label = runtime::ServiceLabel(service);
  if (c.became_looping) {
    errors::Error e = CatalogErr("QV-DATABASE-006", {{"service", label}}, "");
    e.project_id = app;
    // Holds the service's own name, not the label: IsServiceRecord recognises the record by it,
    // and CrashError reads that service's log with it.
    e.context.settings = std::map<std::string, std::string>{{"service", service}};
    if (seams_.service_tail) e.evidence.log_lines = seams_.service_tail(app, service);
    SetServiceCrash(app, label, std::move(e), cfg);
  }
  SupNote(seams_.notes, app, failed ? DatabaseFailedNote(label, c.wait) : DatabaseStoppedNote(label, c.wait));
}

// The lines are taken out first, so the stored record carries none. They are kept in memory even
// when storing fails, and the lock is taken only after the store call.
void CrashRecords::Store(const std::string& app, errors::Error e) {
  std::vector<std::string> lines = std::move(e.evidence.log_lines);
  e.evidence.log_lines.clear();
  if (seams_.store.store) {
    if (base::Status st = seams_.store.store(app, e); !st)
      seams_.notes.log.Logf("qvd: record {}'s crash: {}", app, st.error().Message());
  }
  std::lock_guard lk(mu_);
  lines_[app] = std::move(lines);
}

void CrashRecords::SetCrash(const std::string& app, const SuperviseConfig& cfg) {
  errors::Error e = CatalogErr("QV-START-003", {}, "");
  e.project_id = app;
  e.evidence.log_lines = CrashTail(app);
  Store(app, std::move(e));
  SupNote(seams_.notes, app, AppLoopingNote(cfg));
}

void CrashRecords::SetServiceCrash(const std::string& app, std::string_view service, errors::Error e,
                                   const SuperviseConfig& cfg) {
  Store(app, std::move(e));
  SupNote(seams_.notes, app, DatabaseLoopingNote(service, cfg));
}

// A log that can't be read gives no lines rather than an error, so a crash record can still be
// made without them.
std::vector<std::string> CrashTail(const std::string& data_root, const std::string& app, const Mask& mask) {
  applog::TailResult t = applog::Tail(data_root, app, "app", kCrashTailLines, "");
  if (t.err) return {};
  std::vector<std::string> out;
  out.reserve(t.lines.size());
  for (const applog::Line& l : t.lines) out.push_back(mask ? mask(CutCrashLine(l.text)) : CutCrashLine(l.text));
  return out;
}

std::vector<std::string> CrashRecords::CrashTail(const std::string& app) const {
  return daemon::CrashTail(seams_.notes.data_root, app, seams_.mask ? seams_.mask(app) : MaskValues({}));
}

// Without a service_kind function every record counts as the app's own.
bool CrashRecords::IsServiceRecord(const errors::Error& e) const {
  if (!seams_.service_kind || !e.context.settings) return false;
  auto it = e.context.settings->find("service");
  return it != e.context.settings->end() && seams_.service_kind(it->second);
}

// Lines are kept in memory only, so after a daemon restart the first call reads them from the log
// and keeps them. An empty result is kept as well, which saves reading the log again on the next
// call.
errors::Error CrashRecords::CrashError(const std::string& app, const errors::Error& stored) {
  errors::Error out = stored;
  std::optional<std::vector<std::string>> lines = KeptLines(app);
  if (!lines) {
    // Read outside the lock: a log read may take a while, and the lock is
    // shared by every app.
    std::vector<std::string> read;
    if (IsServiceRecord(stored) && seams_.service_tail) {
      read = seams_.service_tail(app, stored.context.settings->at("service"));
    } else {
      read = CrashTail(app);
    }
    std::lock_guard lk(mu_);
    // Another task's lines win when it stored some meanwhile.
    lines = lines_.emplace(app, std::move(read)).first->second;
  }
  out.evidence.log_lines = std::move(*lines);
  return out;
}

// Does nothing unless the app is looping and a running time is given. With Clear at 10 min, 9
// minutes of running keep an app's record and 10 minutes end the loop.
void CrashRecords::CrashOver(const std::string& app, SupApp& sup, std::optional<nanoseconds> running,
                             const SuperviseConfig& cfg) {
  if (!sup.looping || !running) return;
  if (*running >= cfg.Clear) {
    ClearCrash(app, sup, cfg);
    return;
  }
  // A service's record found at the start of watching (after a daemon
  // restart, or when the app came back) goes as soon as everything runs:
  // the app's own record always waits for Clear.
  if (*running <= 0ns || !sup.crashes.empty() || !seams_.store.read) return;
  auto stored = seams_.store.read(app);
  // If the record can't be read or is the app's own, the loop goes on until Clear.
  if (!stored || !*stored || !IsServiceRecord(**stored)) return;
  sup.looping = false;
  DropCrash(app);
}

// Emptying the list makes the next crash count as the first, with the shortest default wait of 1
// s.
void CrashRecords::ClearCrash(const std::string& app, SupApp& sup, const SuperviseConfig& cfg) {
  sup.looping = false;
  sup.crashes.clear();
  DropCrash(app);
  SupNote(seams_.notes, app, AppClearedNote(cfg));
}

// The kept lines go even when the stored record could not be dropped; CrashError would then read
// them from the log again.
void CrashRecords::DropCrash(const std::string& app) {
  if (seams_.store.drop) {
    if (base::Status st = seams_.store.drop(app); !st)
      seams_.notes.log.Logf("qvd: record {}'s crash: {}", app, st.error().Message());
  }
  std::lock_guard lk(mu_);
  lines_.erase(app);
}

// Returns a copy made under the lock, so the caller can use it without holding mu_. nullopt means
// nothing was kept, while an empty list means that a read found no lines.
std::optional<std::vector<std::string>> CrashRecords::KeptLines(const std::string& app) const {
  std::lock_guard lk(mu_);
  auto it = lines_.find(app);
  if (it == lines_.end()) return std::nullopt;
  return it->second;
}

}  // namespace qv::daemon
