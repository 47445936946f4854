/*
 * Runs a release's own command once in a one-off sandbox and decides from its end whether the
 * release may go live. RunRelease takes the command from the release store and passes each piece
 * of output to two JobOut writers and a LineTail. It then returns success, a catalogue error with
 * the tail as evidence, or the job's own end. The writers and the tail each hold a lock and the
 * state of the current line, since a piece may end in the middle of one.
 */
#include "cmd/qvd/daemon/run/release_cmd.h"

#include <cmath>

#include <fmt/format.h>

#include "cmd/qvd/daemon/model/answers.h"
#include "cmd/qvd/daemon/run/crash.h"
#include "core/pagetext/pagetext.h"
#include "qvd/applog/applog.h"
#include "qvd/jobs/jobs.h"
#include "qvd/releases/store.h"
#include "qvd/runtime/apps.h"

namespace qv::daemon {

namespace {

using namespace std::chrono_literals;

// Added to the limit for the outer context, so the runtime's own limit strikes first and the
// context ends only a run that overstays it.
constexpr auto kGrace = 60s;
// 500 characters of four bytes each are 2000 bytes, so a line cut here can still fill
// kEvidenceChars.
constexpr size_t kTailLineBytes = 2000;
constexpr size_t kTailLines = 15;
constexpr size_t kEvidenceChars = 500;
constexpr size_t kCommandChars = 200;
constexpr const char* kCutLine = "output cut: only the first 10 MB of a run is kept";

// A text of more than max code points as its first max-1 and "…".
std::string CutChars(std::string_view s, size_t max) {
  size_t chars = 0, cut = std::string::npos;
  for (size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) continue;
    // The byte where character number max begins, used only if more follow. With max 3, "abcd" has
    // cut 2 and becomes "ab…", while "abc" comes back whole.
    if (chars == max - 1) cut = i;
    ++chars;
  }
  if (chars <= max) return std::string(s);
  return std::string(s.substr(0, cut)) + "…";
}

// The bytes of s that form valid UTF-8.
std::string ValidUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    // The sequence's length from the lead byte's top bits; 0 for a byte that can't begin one.
    size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    bool ok = n > 0 && i + n <= s.size();
    for (size_t k = 1; ok && k < n; ++k) ok = (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
    // C0 and C1 would encode ASCII in two bytes, which UTF-8 forbids.
    if (ok && n == 2) ok = c >= 0xC2;
    if (ok && n == 3) {
      auto c1 = static_cast<unsigned char>(s[i + 1]);
      // E0 with a second byte below A0 is an overlong form; ED with one from A0 up is a surrogate.
      ok = !(c == 0xE0 && c1 < 0xA0) && !(c == 0xED && c1 >= 0xA0);
    }
    if (ok && n == 4) {
      auto c1 = static_cast<unsigned char>(s[i + 1]);
      // F0 below 90 is overlong, and F4 from 90 up lies beyond U+10FFFF.
      ok = !(c == 0xF0 && c1 < 0x90) && !(c == 0xF4 && c1 >= 0x90) && c <= 0xF4;
    }
    if (!ok) {
      // Drops one byte, not the length the lead byte promised: in E2 41 the E2 goes and the "A"
      // stays.
      ++i;
      continue;
    }
    out.append(s.substr(i, n));
    i += n;
  }
  return out;
}

}  // namespace

// w_ reads owned_, not the moved-from parameter, and relies on owned_ being declared before it. A
// null writer leaves w_ null, and the object then writes nothing.
JobOut::JobOut(std::unique_ptr<applog::Writer> owned, std::string prefix)
    : owned_(std::move(owned)), w_(owned_.get()), prefix_(std::move(prefix)) {}
JobOut::JobOut(applog::Writer* w, std::string prefix) : w_(w), prefix_(std::move(prefix)) {}
JobOut::~JobOut() { Close(); }

// Needs mu_ held and w_ set. start_ carries the line state between calls: "a\nb" gives two
// prefixes and leaves start_ false, so the next piece continues the "b" line without a prefix.
void JobOut::Prefixed(std::string_view b) {
  while (!b.empty()) {
    if (start_) {
      (void)w_->Write(prefix_);
      start_ = false;
    }
    auto nl = b.find('\n');
    if (nl == std::string_view::npos) {
      (void)w_->Write(b);
      return;
    }
    (void)w_->Write(b.substr(0, nl + 1));
    start_ = true;
    b.remove_prefix(nl + 1);
  }
}

void JobOut::Write(std::string_view b) {
  std::lock_guard l(mu_);
  if (w_ == nullptr || cut_) return;
  auto size = static_cast<int64_t>(b.size());
  // Counts the run's own bytes; prefixes and the daemon's lines are not in n_.
  if (n_ + size <= kRunOutputCap) {
    n_ += size;
    Prefixed(b);
    return;
  }
  cut_ = true;
  // Fills the cap exactly: with 10 bytes left, a write of 20 puts out its first 10. cut_ is set by
  // then, so later output is dropped and the cut line appears once.
  Prefixed(b.substr(0, static_cast<size_t>(kRunOutputCap - n_)));
  n_ = kRunOutputCap;
  if (!start_) Prefixed("\n");
  Prefixed(std::string(kCutLine) + "\n");
}

// Neither the cap nor cut_ is looked at, so how a run ended is still logged after its output was
// cut.
void JobOut::Line(std::string_view text) {
  std::lock_guard l(mu_);
  if (w_ == nullptr) return;
  if (!start_) Prefixed("\n");
  Prefixed(std::string(text) + "\n");
}

// Ends an open line first, while the writer is still there. With w_ null a second call, such as
// the destructor's, does nothing, and so do later writes.
void JobOut::Close() {
  std::lock_guard l(mu_);
  if (w_ == nullptr) return;
  if (!start_) Prefixed("\n");
  if (owned_) (void)owned_->Close();
  owned_.reset();
  w_ = nullptr;
}

void LineTail::Push() {
  // Checked once the line is complete, not piece by piece, because a character may be split
  // between two writes. One halved by the byte limit is dropped here.
  std::string line = ValidUTF8(part_);
  part_.clear();
  while (!line.empty() && line.back() == '\r') line.pop_back();
  last_.push_back(std::move(line));
  if (last_.size() > kTailLines) last_.erase(last_.begin(), last_.end() - kTailLines);
}

void LineTail::Write(std::string_view b) {
  std::lock_guard l(mu_);
  while (!b.empty()) {
    auto nl = b.find('\n');
    std::string_view piece = nl == std::string_view::npos ? b : b.substr(0, nl);
    // Bytes past the limit are dropped, but the search for the newline goes on, so the next line
    // begins in the right place.
    if (part_.size() < kTailLineBytes) part_.append(piece.substr(0, kTailLineBytes - part_.size()));
    if (nl == std::string_view::npos) return;
    Push();
    b.remove_prefix(nl + 1);
  }
}

std::vector<std::string> LineTail::Lines() {
  std::lock_guard l(mu_);
  // Ends the unfinished line, so output written after this call begins a new one.
  if (!part_.empty()) Push();
  return last_;
}

std::string JobDuration(std::chrono::nanoseconds d) {
  if (d < 1s) {
    if (d < 0ns) d = 0ns;
    auto ms = static_cast<int64_t>(std::llround(static_cast<double>(d.count()) / 1e6));
    if (ms == 0) return "0s";
    // 999.6 ms rounds to 1000, which would read "1000ms".
    if (ms >= 1000) return "1s";
    return fmt::format("{}ms", ms);
  }
  // Rounded before it is split: 59.6 s becomes 60 and reads "1m0s", not "60s".
  auto s = static_cast<int64_t>(std::llround(static_cast<double>(d.count()) / 1e9));
  int64_t h = s / 3600, m = s / 60 % 60, sec = s % 60;
  if (h > 0) return fmt::format("{}h{}m{}s", h, m, sec);
  if (m > 0) return fmt::format("{}m{}s", m, sec);
  return fmt::format("{}s", sec);
}

std::string ReleaseCmdText(std::string_view command) { return CutChars(pagetext::Phrase(command), kCommandChars); }

base::Status ReleaseCommand::RunRelease(const base::Context& ctx, jobs::Run& run, const std::string& app,
                                        const std::string& rel, applog::Writer* build_log, bool step) {
  releases::Store* store = u_.store ? u_.store() : nullptr;
  if (store == nullptr) return base::New("releases: no release store");
  auto read = releases::Store::Read(store->Dir(app, rel));
  if (read.err) return read.err;
  const std::string command = read.release.release_command;
  // Most steps below touch the job or the logs; a release without a command leaves both as they
  // were.
  if (command.empty()) return base::Ok();
  if (step) run.Step("starting");
  const std::string shown = ReleaseCmdText(command);
  run.Detail("Runs your Procfile's release: line (" + shown + ") before going live.");

  if (u_.runtime == nullptr || (u_.up && !u_.up())) {
    base::Err cause = base::New("no app runtime");
    return u_.engine_down ? u_.engine_down(cause) : cause;
  }
  auto mask = [&](const base::Err& e) { return u_.mask_err ? u_.mask_err(app, e) : e; };
  auto desc = u_.describe(ctx, app, rel);
  if (!desc) return mask(desc.error());

  std::unique_ptr<applog::Writer> app_log;
  if (u_.open_app_log) {
    auto opened = u_.open_app_log(app);
    if (opened) {
      app_log = std::move(*opened);
    } else {
      // A log that can't be opened doesn't stop the release: to_app then has no writer, and the
      // build log and the tail still get the output.
      u_.log.Logf("qvd: {}: release command: open the app's log: {}", app, opened.error().Message());
    }
  }
  JobOut to_app(std::move(app_log), "[release] ");
  JobOut to_build(build_log, "[release] ");
  LineTail tail;
  auto out = [&](std::string_view b) {
    to_app.Write(b);
    to_build.Write(b);
    tail.Write(b);
  };

  const auto limit = u_.limit > 0ns ? u_.limit : std::chrono::nanoseconds(kReleaseLimit);
  auto [rctx, cancel] = base::Context::WithTimeout(ctx, limit + kGrace);
  const auto begun = base::Clock::now();
  runtime::ExitResult r = u_.runtime->RunOnce(rctx, *desc, "release", command, limit, out);
  const auto took = base::Clock::now() - begun;
  bool timed_out = false;
  // When the job itself has ended, the run's end is the job's and not a timeout.
  if (!ctx.Done()) {
    // Either the outer context ran out, or the process was killed at the limit: 137 is 128 plus
    // signal 9. The time is compared too, because a kill before the limit gives the same code and
    // is an ordinary failure.
    timed_out = (rctx.Done() && base::Is(rctx.Error(), base::ErrDeadlineExceeded)) ||
                (!r.Error && r.Code == 137 && took >= limit);
  }
  // Comes after the check above, which still has to read how rctx ended.
  cancel();

  const std::string limit_words = WaitWords(limit);
  if (timed_out) {
    std::string line = "stopped: it was still running after " + limit_words;
    to_app.Line(line);
    to_build.Line(line);
  } else if (ctx.Done()) {
    return ctx.Error();
  } else if (r.Error) {
    return Internal(u_.log, "run your Procfile's release: line", mask(r.Error));
  } else {
    std::string line = fmt::format("finished in {}, exit {}", JobDuration(took), r.Code);
    to_app.Line(line);
    to_build.Line(line);
  }

  if (timed_out || r.Code != 0) {
    std::string what = timed_out ? "was still running after " + limit_words + ", so it was stopped"
                                 : fmt::format("exited with code {}", r.Code);
    std::string live = store->CurrentID(app);
    // The reassuring words need another release to be live; if none is, or it is this very one,
    // the plain outcome is used.
    std::string outcome = !live.empty() && live != rel
                              ? "this release didn't go live; the release that was live still is"
                              : "the app didn't go live";
    errors::Error e = CatalogErr("QV-START-009", {{"cmd", shown}, {"what", what}, {"outcome", outcome}}, "");
    e.project_id = app;
    e.release_id = rel;
    for (const auto& l : tail.Lines()) {
      std::string line = "[release] " + l;
      // Masked before the cut to 500 characters, since cutting first could split a text the mask
      // looks for.
      if (u_.mask_line) line = u_.mask_line(app, line);
      e.evidence.log_lines.push_back(CutChars(line, kEvidenceChars));
    }
    return Catalogued(std::move(e));
  }
  // Reached only after exit 0 in time, when the command may have changed the database.
  if (u_.reload_schema) u_.reload_schema(app);
  return base::Ok();
}

}  // namespace qv::daemon
