// The frame of the self-test: the log, the evidence file, the result file
// and the one line a failure is reported in.
#include "qvd/selftest/selftest.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/files.h"
#include "qvd/runtime/containerd.h"
#include "qvd/runtime/leftovers.h"
#include "qvd/selftest/steps.h"

namespace qv::selftest {

namespace {

using Clock = std::chrono::system_clock;

// UTC to the second, without colons, so it fits in a file name and sorts as text in time order, as
// in 20260102T000000Z.
std::string Stamp(Clock::time_point t) {
  std::time_t s = Clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&s, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  return buf;
}

std::string RFC3339(Clock::time_point t) {
  std::time_t s = Clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&s, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count() % 1000000000;
  // Padding to nine digits keeps the leading zeros that give the fraction its value: 50 ms is
  // 050000000, which loses its trailing zeros and becomes .05. A whole second leaves nothing, and
  // then the dot is dropped too.
  std::string frac = fmt::format("{:09d}", ns);
  while (!frac.empty() && frac.back() == '0') frac.pop_back();
  return std::string(buf) + (frac.empty() ? "" : "." + frac) + "Z";
}

// Whole seconds with unit letters: 45s, 3m7s, 1h0m5s.
std::string Duration(Clock::duration d) {
  auto s = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  // Rounds to the nearest second before splitting into units, so 59.6 s becomes 1m0s and not 60s.
  int64_t secs = (s + 500) / 1000;
  int64_t h = secs / 3600, m = secs / 60 % 60, r = secs % 60;
  if (h > 0) return fmt::format("{}h{}m{}s", h, m, r);
  if (m > 0) return fmt::format("{}m{}s", m, r);
  return fmt::format("{}s", r);
}

// The containerd engine as the self-test drives it.
class RuntimeEngine : public Engine {
 public:
  explicit RuntimeEngine(std::shared_ptr<runtime::Engine> e) : e_(std::move(e)) {}
  runtime::ExitResult Run(const base::Context& ctx, runtime::Spec spec, const runtime::Writer& out) override {
    return e_->Run(ctx, std::move(spec), out);
  }
  base::Result<runtime::Instance> Start(const base::Context& ctx, runtime::Spec spec) override {
    return e_->Start(ctx, std::move(spec));
  }
  base::Result<runtime::State> Status(const base::Context& ctx, const std::string& id) override {
    return e_->Status(ctx, id);
  }
  base::Status Stop(const base::Context& ctx, const std::string& id) override { return e_->Stop(ctx, id); }
  base::Result<runtime::Info> Inspect(const base::Context& ctx, const std::string& id) override {
    // Inspect and Pull are reached through the concrete containerd type; with another engine
    // behind the wrapper they return an error instead.
    if (auto* c = dynamic_cast<runtime::ContainerdEngine*>(e_.get())) return c->Inspect(ctx, id);
    return base::New("this sandbox engine can't inspect containers");
  }
  base::Status Pull(const base::Context& ctx, const std::string& ref) override {
    if (auto* c = dynamic_cast<runtime::ContainerdEngine*>(e_.get())) return c->Pull(ctx, ref);
    return base::New("this sandbox engine can't pull images");
  }
  bool HasLeftovers() const override { return dynamic_cast<runtime::LeftoverRemover*>(e_.get()) != nullptr; }
  base::Result<std::vector<std::string>> ListManaged(const base::Context& ctx,
                                                     const std::vector<std::string>& prefixes) override {
    // An engine that can't list leftovers gives an empty list, not an error. HasLeftovers tells
    // that case from a host with nothing left.
    if (auto* l = dynamic_cast<runtime::LeftoverRemover*>(e_.get())) return l->ListManaged(ctx, prefixes);
    return std::vector<std::string>{};
  }
  base::Result<std::vector<std::string>> RemoveLeftovers(const base::Context& ctx,
                                                         const std::vector<std::string>& prefixes,
                                                         std::vector<std::string>& removed) override {
    removed.clear();
    auto* l = dynamic_cast<runtime::LeftoverRemover*>(e_.get());
    if (l == nullptr) return removed;
    runtime::LeftoverResult r = l->RemoveLeftovers(ctx, prefixes);
    // Filled before the error is looked at: a failed Result carries no list, so removed is how the
    // caller learns what went before the failure.
    removed = r.Removed;
    if (r.Error) return r.Error;
    return removed;
  }

 private:
  std::shared_ptr<runtime::Engine> e_;
};

}  // namespace

std::shared_ptr<Engine> FromRuntime(std::shared_ptr<runtime::Engine> e) {
  // An engine that already implements the self-test's interface is used as it is, which lets one
  // be passed in without the containerd wrapper. Otherwise the wrapper shares ownership of the
  // engine.
  if (auto s = std::dynamic_pointer_cast<Engine>(e)) return s;
  return std::make_shared<RuntimeEngine>(std::move(e));
}

const std::vector<std::string>& Prefixes() {
  static const std::vector<std::string> p = {"quorvane-selftest-", "quorvane-build-selftest-",
                                             "quorvane-app-qvselftest"};
  return p;
}

// Ties the step's name to the error as a StepError, which FailedStep and Finish look for later.
base::Err Fail(std::string step, base::Err err) { return base::Err::Make<StepError>(std::move(step), std::move(err)); }
base::Err Fail(std::string step, std::string msg) { return Fail(std::move(step), base::New(std::move(msg))); }

std::string FailedStep(const base::Err& err) {
  if (const auto* s = base::As<StepError>(err)) return s->step;
  return "";
}

std::vector<std::string> AllowedRoots(const std::string& data_root) {
  return {data_root + "/builds", data_root + "/selftest"};
}

std::string OneLine(std::string_view text) {
  std::string s;
  for (char c : text) {
    if (c == '\n')
      s += " | ";
    else
      s += c;
  }
  // The length is taken after newlines have become " | ", so each of them counts as three bytes
  // towards the 400.
  if (s.size() > 400) s = s.substr(0, 400) + "\u2026";
  return s;
}

void PrefixWriter::Write(std::string_view p) {
  std::string buf;
  for (char c : p) {
    // mid_ outlives the call, so a line that arrives in pieces gets one prefix: "ab" and then
    // "c\n" print as "  | abc". The prefix waits for the first byte of a line, so a final newline
    // leaves no bare prefix behind.
    if (!mid_) {
      buf += "  | ";
      mid_ = true;
    }
    buf += c;
    if (c == '\n') mid_ = false;
  }
  w_ << buf;
  w_.flush();
}

// The ordered type writes the keys in the order they are set here. Empty optional fields are left
// out, and Read leaves a missing field at its default, so a result survives the round trip.
std::string EncodeResult(const Result& r) {
  nlohmann::ordered_json j;
  j["ok"] = r.ok;
  if (!r.step.empty()) j["step"] = r.step;
  if (!r.msg.empty()) j["msg"] = r.msg;
  j["log"] = r.log;
  if (!r.evidence.empty()) j["evidence"] = r.evidence;
  j["time"] = r.time;
  if (!r.ptrace_diagnostic.empty()) j["ptrace_diagnostic"] = r.ptrace_diagnostic;
  return j.dump(2) + "\n";
}

base::Result<Result> Read(const std::string& data_root) {
  QV_ASSIGN(std::string text, base::ReadFile(data_root + "/selftest.json", 1 << 20));
  Result r;
  // With exceptions turned off, bad JSON comes back as a discarded value, which the next line
  // turns into an error.
  nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return base::New("selftest.json: not a JSON object");
  auto str = [&](const char* k, std::string& v) {
    if (auto it = j.find(k); it != j.end() && it->is_string()) v = it->get<std::string>();
  };
  if (auto it = j.find("ok"); it != j.end() && it->is_boolean()) r.ok = it->get<bool>();
  str("step", r.step);
  str("msg", r.msg);
  str("log", r.log);
  str("evidence", r.evidence);
  str("time", r.time);
  str("ptrace_diagnostic", r.ptrace_diagnostic);
  return r;
}

namespace {

base::Err Finish(base::Err err, Clock::time_point start, const Options& o, Result& r) {
  // From here on a failure is sure to be a StepError, which the unchecked use of s below relies
  // on. Errors that name no step are put under setup.
  if (err && base::As<StepError>(err) == nullptr) err = Fail("setup", err);
  if (err) {
    const auto* s = base::As<StepError>(err);
    r.ok = false;
    r.step = s->step;
    // Takes the inner error's message, because the FAIL line prints the step itself.
    r.msg = OneLine(s->err.Message());
    *o.Out << "FAIL " << r.step << ": " << r.msg << "\n";
  } else {
    r.ok = true;
    *o.Out << "PASS sandbox " << Duration(o.Now() - start) << "\n";
  }
  o.Out->flush();
  base::Status w = base::WriteFileAtomic(o.DataRoot + "/selftest.json", EncodeResult(r), 0644);
  // A run that had already failed keeps its own error; only a passed run turns into a setup
  // failure when its result can't be saved.
  if (!w && !err) {
    r.ok = false;
    r.step = "setup";
    r.msg = OneLine(w.error().Message());
    *o.Out << "FAIL setup: " << r.msg << "\n";
    return Fail("setup", w.error());
  }
  return err;
}

}  // namespace

base::Status Run(const base::Context& ctx, Options o, Result* out) {
  if (!o.Now) o.Now = [] { return Clock::now(); };
  // The one return that bypasses done: no result file is written and out is left untouched.
  if (o.Out == nullptr) return Fail("setup", "the self-test has no terminal to write to");
  const Clock::time_point start = o.Now();
  const std::string stamp = Stamp(start);
  Result r;
  r.log = o.DataRoot + "/logs/selftest-" + stamp + ".log";
  r.evidence = o.DataRoot + "/logs/selftest-" + stamp + ".evidence.json";
  r.time = RFC3339(start);
  // Each later return goes through here, so the verdict is printed, the result file written and
  // out filled whether the run failed early or late.
  auto done = [&](base::Err e) -> base::Status {
    base::Err got = Finish(std::move(e), start, o, r);
    if (out) *out = r;
    if (got) return got;
    return {};
  };
  if (base::Status st = base::MkdirAll(o.DataRoot + "/logs", 0750); !st) return done(st.error());
  // O_CLOEXEC keeps the log from being inherited by programs the steps may start.
  int fd = ::open(r.log.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return done(base::New(fmt::format("open {}: {}", r.log, std::strerror(errno))));
  // Closes the log on each way out, after done has run.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  // write may take only part of the text, so it loops over the rest. An error ends it quietly, and
  // a log that can't be written does not fail the test.
  auto to_log = [fd](std::string_view p) {
    while (!p.empty()) {
      ssize_t n = ::write(fd, p.data(), p.size());
      if (n <= 0) return;
      p.remove_prefix(static_cast<size_t>(n));
    }
  };
  *o.Out << "LOG " << r.log << "\n";
  o.Out->flush();
  Evidence ev;
  PrefixWriter pw(*o.Out);
  // The log gets the steps' output as it comes, the terminal gets it with the line prefix.
  StepWriter w = [&](std::string_view p) {
    to_log(p);
    pw.Write(p);
  };
  base::Err err = RunSteps(ctx, w, ev, o);
  // Copied before done, because Finish encodes r into the result file.
  r.ptrace_diagnostic = ev.ptrace_diagnostic;
  std::string evj = ev.JSON();
  if (!evj.empty()) {
    int efd = ::open(r.evidence.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0640);
    if (efd >= 0) {
      (void)!::write(efd, evj.data(), evj.size());
      ::close(efd);
    }
  }
  // Finish prints the failure to the terminal only, so the log gets its own line here, while err
  // still holds the error that is moved next.
  if (err) to_log("FAIL " + err.Message() + "\n");
  return done(std::move(err));
}

}  // namespace qv::selftest
