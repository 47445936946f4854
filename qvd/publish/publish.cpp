/*
 * Turns an app's source into a release, and turns what fails on the way into errors from the
 * catalogue. A publish first settles which user the source is read as, then runs the builder
 * behind an engine wrapper that looks at the settled plan before a container may start. A
 * website's output goes live through the release store at once, while a server, an image app or a
 * staged website is staged and handed to the start hook, which does the switch. The flows at the
 * end put the daemon's steps around this: recording the outcome, the risk notice, preview,
 * exposure, and going back a release. The store is changed with the app's lock held when a lock
 * hook is set, and the build's work folder must outlast the release made from it.
 */
#include "qvd/publish/publish.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <memory>

#include <re2/re2.h>

#include <nlohmann/json.hpp>

#include "base/fd.h"
#include "base/files.h"
#include "base/json.h"
#include "base/text.h"
#include "core/api/grants.h"
#include "core/api/identity.h"
#include "core/api/records.h"
#include "core/pagetext/pagetext.h"
#include "qvd/build/builder.h"
#include "qvd/build/gitnet.h"
#include "qvd/detect/plan.h"
#include "qvd/releases/store.h"
#include "qvd/runtime/description.h"
#include "qvd/safefs/safefs.h"
#include "qvd/uploads/uploads.h"

namespace qv::publish {
namespace {

// The app's lock while a publish changes its folder, let go on every way
// out.
struct HeldLock {
  // Empty until lock_app has granted the lock, so a refused lock or an unset hook leaves the
  // destructor nothing to do.
  std::function<void()> unlock;
  HeldLock() = default;
  // Two copies would both call unlock, so the holder stays where it was declared.
  HeldLock(const HeldLock&) = delete;
  HeldLock& operator=(const HeldLock&) = delete;
  ~HeldLock() {
    if (unlock) unlock();
  }
};

constexpr std::string_view kNoCreds = "no caller credentials: qvd fetches a project only as the user who asked";

// The ids used here are constants of this program.
errors::Error Catalogued(errors::Id id, const std::map<std::string, std::string>& values = {},
                         std::string_view evidence = "") {
  // The result of New is dereferenced without a test, so an id passed here has to be one the
  // catalogue knows.
  auto e = errors::New(id);
  e->Fill(values);
  // The evidence is stored as a single entry even when it holds many lines, as the tail of a build
  // log does.
  if (!evidence.empty()) e->evidence.log_lines = {std::string(evidence)};
  return std::move(*e);
}

// The release store may link what the builder copied itself; the work
// folder goes once the release is made.
releases::Taking Taking(const build::Result& built) {
  // The second flag asks for more than the first: an output that is the builder's own copy but not
  // the whole of it gives {true, false}, and one that is not its own gives {false, false}.
  return releases::Taking{built.own_output, built.own_output && built.whole_output};
}

// Wrapping keeps the catalogued error whole inside a base::Err, where base::As finds it again;
// CopyFlow::Run and Publishing both rely on that.
base::Err AsErr(errors::Error e) { return base::Err(std::make_shared<const errors::Error>(std::move(e))); }

// The result the sandbox check leaves under the data root.
struct SelftestResult {
  // Starts false, so the gate opens only when the decoded file says so.
  bool ok = false;
  std::string step, msg, log, evidence, time, ptrace_diagnostic;
};
void DecodeFields(base::json::Decoder& d, SelftestResult& r) {
  d.Field("ok", r.ok)
      .Field("step", r.step)
      .Field("msg", r.msg)
      .Field("log", r.log)
      .Field("evidence", r.evidence)
      .Field("time", r.time)
      .Field("ptrace_diagnostic", r.ptrace_diagnostic);
}

base::Err GateRefusal(const std::string& reason, const std::string& evidence = "") {
  return AsErr(Catalogued("QV-MACHINE-011", {{"reason", reason}}, evidence));
}

// Bytes as the build errors print them.
std::string GB(int64_t bytes) {
  // The unit is 2^30 bytes, so 1610612736 prints as "1.5 GB". The largest int64_t gives 15
  // characters, well inside the buffer.
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f GB", static_cast<double>(bytes) / 1073741824.0);
  return buf;
}

// Why the sandbox was not asked to run a build; the publish tells these
// apart by identity.
const base::Err& ErrNotWebsite() {
  // One object is made on first use and handed out by reference, so the error WebsiteBuilds::Run
  // returns is the one CopyRelease later compares with.
  static const base::Err e = base::New("publish: only a website's build runs here yet");
  return e;
}
const base::Err& ErrNoBuildImage() {
  static const base::Err e = base::New("no pinned image for " + base::Quote(kBuildImageKey));
  return e;
}

// The sandbox as a publish's build sees it. The builder settles the plan
// into the result before it runs the container, so this can tell what the
// container would build: a website's install and build run, and a Node.js
// server's only when the daemon can start it (its build would otherwise be
// thrown away). A build without a pinned image is refused before anything
// is made.
class WebsiteBuilds final : public runtime::Engine {
 public:
  WebsiteBuilds(runtime::Engine& inner, const build::Result& built, bool servers)
      : inner_(inner), built_(built), servers_(servers) {}

  runtime::ExitResult Run(const base::Context& ctx, runtime::Spec spec, const runtime::Writer& out) override {
    const bool server = servers_ && built_.plan.kind == detect::kNode;
    // The plan is judged before the image, so a project of the wrong kind is refused as such even
    // when no image is pinned either.
    if (built_.plan.kind != detect::kStatic && !server) return {-1, ErrNotWebsite()};
    if (spec.Image.empty()) return {-1, ErrNoBuildImage()};
    return inner_.Run(ctx, std::move(spec), out);
  }
  // A publish needs a container only for as long as the build runs; long-lived instances are the
  // start hook's business, so these three always refuse.
  base::Result<runtime::Instance> Start(const base::Context&, runtime::Spec) override { return Refused(); }
  base::Result<runtime::State> Status(const base::Context&, const std::string&) override { return Refused(); }
  base::Status Stop(const base::Context&, const std::string&) override { return Refused(); }

 private:
  static base::Err Refused() { return base::New("publish: a build only runs its container to its end"); }

  runtime::Engine& inner_;
  // Has to be a reference: the wrapper is made before the build, when the plan is still empty, and
  // Run must see what the builder has written into the same object since.
  const build::Result& built_;
  bool servers_;
};

// The words of an image plan's error: what makes the app one that runs
// from an image.
std::string ImageApp(const detect::Plan& plan) {
  // Whatever framework is not named here falls through to the Dockerfile wording.
  if (plan.framework == "python") return "a Python app";
  if (plan.framework == "go") return "a Go app";
  if (plan.framework == "compose") return "an app with a compose file";
  return "an app with a Dockerfile";
}

// Trailing slashes are dropped first, so "/srv/site/" gives "site" rather than an empty name. A
// path of "/" alone keeps its slash in the loop and gives "".
std::string LastElement(const std::string& path) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  size_t slash = p.rfind('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

}  // namespace

std::string SizeText(int64_t bytes) {
  if (bytes >= 1073741824) return GB(bytes);
  // Adding one byte less than a MiB before dividing rounds up: 1048577 bytes give "2 MB". Just
  // under 1 GiB this prints "1024 MB", since the switch to GB comes at the full GiB.
  return std::to_string((bytes + 1048575) / 1048576) + " MB";
}

std::string Thousands(int64_t n) {
  std::string digits = std::to_string(n < 0 ? -n : n);
  std::string out;
  for (size_t i = 0; i < digits.size(); ++i) {
    // A comma goes in where the digits still to come are a multiple of three. For 20000 that holds
    // at i = 2, with three digits left, and the test on i keeps a comma from leading.
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return n < 0 ? "-" + out : out;
}

std::string LastLines(std::string_view text, size_t n) {
  while (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  size_t start = text.size();
  // Walks back from the end and stops just behind the nth newline it meets. For "a\nb\nc" and n =
  // 2 the second newline found is the one after "a", so start is 2 and "b\nc" is returned. A text
  // with fewer lines runs down to start = 0 and comes back whole.
  for (size_t lines = 0; start > 0; --start) {
    if (text[start - 1] == '\n' && ++lines == n) break;
  }
  return std::string(text.substr(start));
}

NpmFind NpmMissing(std::string_view log) {
  // Two alternatives share one pattern, so the earliest match in the log decides between them. In
  // the first, the greedy \S+ runs to the last slash of the address, leaving just the package name
  // for the group.
  static const re2::RE2 re(R"((?:404 Not Found - GET \S+/(@?[\w./-]+)|No matching version found for (@?[\w./-]+)@(\S+)))");
  std::string any, pkg, ver;
  if (!re2::RE2::PartialMatch(log, re, &any, &pkg, &ver)) return {};
  if (!any.empty()) return {any, "any", true};
  return {pkg, ver, true};
}

ImportFind MissingImport(std::string_view log) {
  static const re2::RE2 vite(R"re(Could not resolve "([^"]+)" from "([^"]+)")re");
  // The $ matches only at the end of the text RE2 is given, which is why the log is fed in line by
  // line. The lazy file group lets a trailing number split off: "x.mjs:3" becomes file "x.mjs" and
  // line "3".
  static const re2::RE2 node(R"re(Cannot find module '([^']+)' imported from (\S+?)(?::(\d+))?$)re");
  static const re2::RE2 esbuild(R"re(([^\s:]+):(\d+):\d+: ERROR: Could not resolve "([^"]+)")re");
  size_t at = 0;
  // When the last line has no newline, end becomes log.size() and at then moves one past it, which
  // ends the loop. An at equal to the size is still valid for substr and gives an empty line.
  while (at <= log.size()) {
    size_t end = log.find('\n', at);
    if (end == std::string_view::npos) end = log.size();
    std::string_view line = log.substr(at, end - at);
    std::string a, b, c;
    // The three tools name things in different orders: here the import comes first and the file
    // second, in the esbuild form the file and line come before the import. ImportFind is always
    // filled as file, then path.
    if (re2::RE2::PartialMatch(line, vite, &a, &b)) return {b, a, true};
    if (re2::RE2::PartialMatch(line, node, &a, &b, &c)) return {c.empty() ? b : b + ":" + c, a, true};
    if (re2::RE2::PartialMatch(line, esbuild, &a, &b, &c)) return {a + ":" + b, c, true};
    at = end + 1;
  }
  return {};
}

int64_t GidOf(int64_t uid) {
  // Root and negative values go back unchanged, before the cast to uid_t could turn a negative one
  // into some other user.
  if (uid <= 0) return uid;
  struct passwd pw;
  struct passwd* found = nullptr;
  std::vector<char> buf(16384);
  // getpwuid_r also returns 0 when the user has no entry and then leaves found null, so both are
  // tested. An entry too big for the buffer makes the call fail. In these cases, and for a group
  // of 0, the uid stands in, so a positive uid never ends up with root's group.
  if (::getpwuid_r(static_cast<uid_t>(uid), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr &&
      static_cast<int64_t>(found->pw_gid) > 0)
    return static_cast<int64_t>(found->pw_gid);
  return uid;
}

const base::Err& ErrRootFolder() {
  static const base::Err e = base::New("the project folder belongs to root: qvd never reads a project as root");
  return e;
}

base::Result<Requester> RequesterOf(const base::Context& ctx, const App& app) {
  api::PeerInfo peer = api::PeerFrom(ctx);
  // Missing credentials are not treated as root: there is no falling back to the source's owner
  // without a known caller.
  if (!peer.present) return base::New(std::string(kNoCreds));
  int64_t uid = peer.cred.uid;
  if (app.source.kind == "git") {
    // A git source has no folder whose owner could be asked, so the uid recorded on the app takes
    // that place for a root caller.
    if (uid <= 0) uid = app.source.owner;
    if (uid <= 0) return ErrRootFolder();
  } else if (uid <= 0) {
    struct stat st;
    // lstat looks at the path itself, so for a symbolic link the owner of the link counts and not
    // that of its target. A path that can't be examined is refused in the same way as one owned by
    // root.
    if (::lstat(app.source.path.c_str(), &st) != 0 || static_cast<int64_t>(st.st_uid) <= 0) return ErrRootFolder();
    uid = static_cast<int64_t>(st.st_uid);
  }
  return Requester{uid, GidOf(uid)};
}

build::Source BuildSource(const App& app, int64_t uid, int64_t gid) {
  build::Source s;
  // Either git or repo is filled, never both. Every kind other than "git" is read from its path.
  if (app.source.kind == "git") {
    s.git = std::make_shared<const build::GitSource>(build::GitSource{app.source.git_url, app.source.ref, app.git_token});
  } else {
    s.repo = app.source.path;
  }
  s.uid = uid;
  s.gid = gid;
  // MiB to bytes in 64 bits: 512 gives 536870912, and 0 or less takes the default of 4096, which
  // is 4294967296 and would not fit 32 bits.
  s.disk_limit = (app.disk_mb > 0 ? app.disk_mb : 4096) * int64_t{1048576};
  s.env = app.build_env;
  s.site_env = app.site_env;
  s.keys = app.keys;
  return s;
}

base::Err SandboxGate(const GateConfig& cfg) {
  // Only an explicit false switches the gate off; an absent setting still demands a passing check.
  if (cfg.require_selftest.has_value() && !*cfg.require_selftest) return {};
  auto text = base::ReadFile(cfg.selftest_file, 1 << 20);
  if (!text) {
    // A file that isn't there means the check is still to come, which is the state SelftestPending
    // tells apart. Other read failures and a broken file count as a refusal with evidence.
    if (base::ErrnoOf(text.error()) == ENOENT) return GateRefusal("the sandbox check hasn't run yet");
    return GateRefusal("the sandbox check's result can't be read", text.error().Message());
  }
  SelftestResult r;
  if (base::Status st = base::json::Unmarshal(*text, r, base::json::Mode::kLenient); !st)
    return GateRefusal("the sandbox check's result can't be read", st.error().Message());
  if (r.ok) return {};
  std::string reason;
  // The diagnostic wins over the step, so a check that carries both gets the wording about this
  // computer whichever step it stopped at.
  if (!r.ptrace_diagnostic.empty())
    reason =
        "this computer can't run Quorvane's app sandbox yet (gVisor crashes here); we're working on support for "
        "this setup";
  else if (r.step == "isolation")
    reason = "the sandbox check found a safety problem (" + r.step + ")";
  else
    reason = "the sandbox check failed at " + r.step;
  return GateRefusal(reason, r.msg + " (log " + r.log + ")");
}

bool SelftestPending(const GateConfig& cfg) {
  if (cfg.require_selftest.has_value() && !*cfg.require_selftest) return false;
  struct stat st;
  // Only a missing file counts as pending. Any other stat failure leaves the refusal of
  // SandboxGate to speak for itself.
  return ::stat(cfg.selftest_file.c_str(), &st) != 0 && errno == ENOENT;
}

PublishingState Publishing(const GateConfig& cfg) {
  base::Err refusal = SandboxGate(cfg);
  if (!refusal) return {true, ""};
  // A missing result file makes SandboxGate refuse too, so this has to be asked before the refusal
  // is worded; otherwise the first minutes would read as a failure.
  if (SelftestPending(cfg))
    return {false, "Publishing: checking\u2026 the first sandbox check hasn't finished yet (it takes a few minutes)."};
  if (const auto* e = base::As<errors::Error>(refusal)) return {false, e->sentence + " (" + e->id + ")"};
  return {false, refusal.Message()};
}

std::optional<errors::Error> UploadCatalogErr(const base::Err& err) {
  if (!err) return std::nullopt;
  if (auto* e = base::As<uploads::TooBigError>(err)) return Catalogued("QV-BUILD-005", {{"limit", e->limit}});
  if (auto* e = base::As<uploads::RejectError>(err)) {
    // A refusal of the whole archive names no entry.
    if (e->name.empty()) return Catalogued("QV-BUILD-029", {{"reason", e->reason}});
    return Catalogued("QV-BUILD-006", {{"reason", e->reason}, {"name", e->name}});
  }
  if (auto* e = base::As<uploads::UnreachableError>(err))
    return Catalogued("QV-MACHINE-028", {{"folder", e->folder}}, err.Message());
  if (base::Is(err, uploads::ErrLowDisk())) return Catalogued("QV-BUILD-007");
  if (auto* e = base::As<uploads::QuotaError>(err)) return Catalogued("QV-BUILD-008", {{"n", std::to_string(e->n)}});
  if (base::Is(err, uploads::ErrStalled())) return Catalogued("QV-BUILD-009");
  if (base::Is(err, uploads::ErrNoPage())) return Catalogued("QV-BUILD-012");
  return std::nullopt;
}

std::optional<errors::Error> LastError(const base::Err& err) {
  const auto* e = base::As<errors::Error>(err);
  if (e == nullptr) return std::nullopt;
  // The error is shared and const, so the lines are cleared in a copy, and the caller of the
  // publish still gets its full evidence.
  errors::Error copy = *e;
  copy.evidence.log_lines.clear();
  return copy;
}

std::optional<errors::Error> BuildCatalogErr(const base::Err& err, const std::string& name) {
  if (!err) return std::nullopt;
  const auto* step = base::As<build::Error>(err);
  // Only the evidence is cut to 50 lines. The searches for a missing package or import below read
  // the whole tail, so they can name a cause that the shown lines no longer include.
  const std::string tail = step != nullptr ? LastLines(step->tail, 50) : "";
  if (const auto* s = base::As<build::SizeError>(err)) {
    if (s->files) return Catalogued("QV-BUILD-010", {{"size", GB(s->size)}}, err.Message());
    return Catalogued("QV-BUILD-011", {}, err.Message());
  }
  if (const auto* t = base::As<releases::TooBigError>(err))
    return Catalogued("QV-BUILD-010", {{"size", GB(t->Size())}}, err.Message());
  if (const auto* o = base::As<build::OutputError>(err)) {
    // The same error type covers both ends: no files at all is an empty output, any other count is
    // reported as too large, with texts such as "20,000" files.
    if (o->files == 0) return Catalogued("QV-BUILD-015", {{"folder", o->folder}}, tail);
    return Catalogued("QV-BUILD-014", {{"files", Thousands(o->files)}, {"size", SizeText(o->size)}}, tail);
  }
  if (step == nullptr) return std::nullopt;
  if (step->step == build::kInstalling) {
    if (NpmFind npm = NpmMissing(step->tail); npm.found)
      return Catalogued("QV-BUILD-001", {{"cmd", "install"}, {"pkg", npm.pkg}, {"ver", npm.ver}}, tail);
    return Catalogued("QV-BUILD-016", {{"name", name}}, tail);
  }
  if (step->step == build::kBuilding) {
    // A build killed by SIGKILL ran out of memory, whatever else its log
    // says.
    if (step->code == 137) return Catalogued("QV-BUILD-003", {{"limit", "4 GB"}}, tail);
    if (ImportFind imp = MissingImport(step->tail); imp.found)
      return Catalogued("QV-BUILD-002", {{"file", imp.file}, {"path", imp.path}}, tail);
    return Catalogued("QV-BUILD-017", {{"name", name}}, tail);
  }
  // A failure in any other step, such as getting the files, is left for the caller to word.
  return std::nullopt;
}

errors::Error GitCatalogErr(const build::GitError& err, const std::string& app) {
  const std::string& f = err.failure;
  if (f == "no_ref") return Catalogued("QV-GIT-004", {{"ref", pagetext::Clean(err.ref)}});
  if (f == "timeout") return Catalogued("QV-GIT-006");
  if (f == "too_big") return Catalogued("QV-GIT-005", {{"files", Thousands(err.files)}, {"size", GB(err.size)}});
  if (f == "bad_link") return Catalogued("QV-GIT-001");
  if (f == "redirect") return Catalogued("QV-GIT-009");
  if (f == "token_refused") return Catalogued("QV-GIT-008", {{"host", err.host}, {"app", app}});
  if (f == "private_address") return Catalogued("QV-GIT-002");
  // Unreadable, missing, or a code this table does not know yet.
  return Catalogued("QV-GIT-003", {{"host", err.host}, {"app", app}});
}

errors::Error StartCatalogErr(const detect::StartError& err) {
  std::string what = "Python app";
  std::string why = "it has no Procfile `web:` line and no app.py or main.py";
  std::string fix = "a file named `Procfile` with the line that starts it, for example `web: python server.py`";
  if (err.kind == "go") {
    what = "Go app";
    why = "it has no main package";
    fix = "a `main.go` with `package main` at the top of the folder";
    // Several main packages need another explanation than none. Up to four are named; with five,
    // the fifth is replaced by an ellipsis.
    if (err.mains.size() > 1) {
      std::string names;
      for (size_t i = 0; i < err.mains.size() && i < 4; ++i) {
        if (i > 0) names += ", ";
        names += "`" + pagetext::Clean(err.mains[i]) + "`";
      }
      if (err.mains.size() > 4) names += ", \u2026";
      why = "it has more than one main package (" + names + ")";
      fix = "a `main.go` with `package main` at the top of the folder that starts the web server";
    }
  }
  return Catalogued("QV-DETECT-004", {{"what", what}, {"why", why}, {"fix", fix}}, err.Message());
}

std::string FilesIn(const std::string& folder) {
  auto tree = safefs::Open(folder);
  if (!tree) return "nothing readable";
  // The files stack detection looks for come first, whatever their place
  // in the listing.
  static constexpr std::string_view kMarkers[] = {"docker-compose.yml", "docker-compose.yaml", "compose.yml",
                                                  "compose.yaml",       "Dockerfile",          "requirements.txt",
                                                  "pyproject.toml",     "go.mod"};
  constexpr size_t kMost = 8;
  std::vector<std::string> names;
  // Only regular files count, so a folder that happens to be called "Dockerfile" is listed later
  // as "Dockerfile/" and not as a marker.
  for (std::string_view m : kMarkers)
    if (tree->IsRegular(m)) names.emplace_back(m);
  // Not a failure: returning an error is how the callback ends the walk early, and the walk's
  // result is thrown away.
  const base::Err enough = base::New("publish: enough names");
  // There are eight markers and eight places, so a folder with all of them is not walked at all.
  if (names.size() < kMost) {
    (void)tree->Walk([&](const std::string& rel, const safefs::Entry& e, const base::Err& err) -> base::Status {
      // The folder itself comes as "." and is not listed, though an error on it ends the walk. An
      // error on an entry below just leaves that entry out.
      if (rel == ".") return err ? err : base::Ok();
      if (err) return base::Ok();
      if (e.IsDir()) {
        names.push_back(e.name + "/");
      } else if (std::find(names.begin(), names.end(), e.name) == names.end()) {
        names.push_back(e.name);
      }
      if (names.size() >= kMost) return enough;
      // Only the top level is listed.
      return e.IsDir() ? safefs::SkipDir() : base::Ok();
    });
  }
  (void)tree->Close();
  if (names.empty()) return "an empty folder";
  std::string out;
  for (const std::string& n : names) out += (out.empty() ? "" : ", ") + n;
  return out;
}

base::Result<std::string> EarlierRelease(const releases::Store& store, const std::string& app) {
  QV_ASSIGN(std::vector<releases::Release> list, store.List(app));
  std::string live = store.CurrentID(app);
  for (size_t i = 0; i < list.size(); ++i) {
    if (list[i].id != live) continue;
    if (i == 0) break;
    // Relies on the store listing older releases first: with a, b, c and b live, the answer is a.
    // A live release at the front, or one that isn't in the list, ends in ErrNoRelease.
    return list[i - 1].id;
  }
  return releases::ErrNoRelease();
}

std::string PreviewURL(const std::string& running, int port) {
  if (!running.empty()) return running;
  if (port > 0) return "http://127.0.0.1:" + std::to_string(port) + "/";
  return "";
}

base::Result<releases::Release> Copier::CopyRelease(const base::Context& ctx, const App& app) const {
  auto internal = [this](std::string_view action, const base::Err& err) {
    if (this->internal) return this->internal(action, err);
    if (log) log("qvd: " + std::string(action) + ": " + err.Message());
    return AsErr(Catalogued("QV-MACHINE-004", {{"action", std::string(action)}}, err.Message()));
  };
  // A git source has no folder of its own to show, so the messages use the app's name for it.
  std::string folder = app.source.kind == "git" ? app.name : LastElement(app.source.path);
  // A queued job brings its requester along, because the context it runs in need not be the
  // caller's.
  auto who = requester ? base::Result<Requester>(*requester) : RequesterOf(ctx, app);
  if (!who) return internal("publish", who.error());

  std::string id = build_id;
  if (id.empty()) {
    auto at = (now ? now() : std::chrono::system_clock::now()).time_since_epoch();
    // Only the part below one second is kept, a number from 0 to 999999999, so the id stays short
    // but is not a full timestamp.
    int64_t nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(at).count() % 1000000000;
    id = "copy-" + app.id + "-" + std::to_string(nanos);
  }
  build::Result built;
  // The shared builder is const, so a copy gets the wrapped engine. The wrapper lives in this
  // frame and refers to built, so both must be declared ahead of the build and outlast it.
  build::Builder sandboxed = *builder;
  std::optional<WebsiteBuilds> gate;
  // Whether start_app is set decides if a Node.js build may run at all; without an engine nothing
  // is wrapped, and the builder handles that case itself.
  if (builder->engine != nullptr) sandboxed.engine = &gate.emplace(*builder->engine, built, start_app != nullptr);
  base::Status st = sandboxed.Build(ctx, id, BuildSource(app, who->uid, who->gid), output, built);
  if (after_build) {
    // The hook runs after a failed build as well, but its error counts only when the build
    // succeeded, so the first cause is the one reported.
    if (base::Status flushed = after_build(); st && !flushed) st = flushed;
  }
  if (fetched && !built.commit.empty()) fetched(built.commit);
  // The work folder goes on every way out once the build made it; one that
  // was there already belongs to another build.
  bool made = st || st.error().Message().rfind("build: work dir: ", 0) != 0;
  // Runs as CopyRelease returns, so the store has already taken the output. It is declared before
  // the lock's holder and so is destroyed after it: the removal happens with the lock released. An
  // empty id means nothing to remove.
  struct Cleanup {
    const build::Builder* b;
    std::string id;
    std::function<void(std::string_view)> log;
    ~Cleanup() {
      if (id.empty()) return;
      if (base::Status st = b->Remove(id); !st && log) log("qvd: remove build " + id + ": " + st.error().Message());
    }
  } cleanup{builder, made ? built.id : "", log};

  if (!st) {
    const base::Err& err = st.error();
    // From here the order goes from causes only the daemon can recognise to ever more general
    // ones, and the first match returns. A general test moved up would swallow the special wording
    // below it.
    if (git_error) {
      if (auto g = git_error(app, err)) {
        if (log) log("qvd: publish " + app.id + ": " + err.Message());
        return *g;
      }
    }
    if (engine_error) {
      if (auto down = engine_error(err)) return *down;
    }
    if (base::Is(err, ErrNotWebsite())) return AsErr(Catalogued("QV-MACHINE-012", {{"folder", folder}}));
    // With a sandbox, a project that is none of what runs here is told what
    // was found in it, not that the computer lacks a sandbox.
    if (stage_all && base::Is(err, detect::ErrUnsupported())) {
      if (const auto* se = base::As<detect::StartError>(err)) return AsErr(StartCatalogErr(*se));
      // A refused worker line is the job's error mapping's to word.
      if (base::As<detect::WorkerError>(err)) return err;
      // The source is read while the cleanup is still to come, so the listing also works when it
      // lies in the work folder.
      const std::string files = FilesIn(built.source);
      if (const auto* u = base::As<detect::UnsupportedError>(err); u != nullptr && u->other == "compose")
        return AsErr(Catalogued("QV-DETECT-003", {{"what", pagetext::Clean(u->what)}, {"files", files}}, err.Message()));
      return AsErr(Catalogued("QV-DETECT-002", {{"files", files}}, err.Message()));
    }
    if (base::Is(err, build::ErrNoSandbox()) || base::Is(err, detect::ErrUnsupported()))
      return AsErr(Catalogued("QV-MACHINE-012", {{"folder", folder}}, err.Message()));
    if (base::Is(err, ErrNoBuildImage())) return internal("get the build image", err);
    if (auto u = UploadCatalogErr(err)) return AsErr(std::move(*u));
    if (auto b = BuildCatalogErr(err, app.name.empty() ? app.id : app.name)) return AsErr(std::move(*b));
    const auto* be = base::As<build::Error>(err);
    // BuildCatalogErr has no entry for this step, so it gets here and is at least named by its own
    // action instead of the general "publish".
    if (be != nullptr && be->step == build::kGettingFiles) return internal("getting the project's files", err);
    return internal("publish", err);
  }
  // An app that runs from an image has its image built elsewhere; with a
  // sandbox here that is what is missing, not the sandbox.
  const bool staged_road = stage_all && start_app && builder->engine != nullptr;
  if (built.plan.kind == detect::kImage && builder->engine != nullptr) {
    // Only a release that was live as a preview already has its image.
    if (staged_road) return ServerRelease(ctx, app, built, detect::kImage);
    return AsErr(Catalogued("QV-BUILD-030", {{"folder", folder}, {"what", ImageApp(built.plan)}},
                            "publish: the plan " + built.plan.String() + " needs an image build"));
  }
  if (built.plan.kind == detect::kNode && start_app && builder->engine != nullptr)
    return ServerRelease(ctx, app, built, detect::kNode);
  // Catches what no road above took, for instance a Node.js plan when start_app is unset.
  if (built.plan.kind != detect::kStatic) return AsErr(Catalogued("QV-MACHINE-012", {{"folder", folder}}));

  // Stands before either website road, so a refusal leaves the store untouched and no lock taken.
  if (check_databases) QV_TRY(check_databases(app, who->uid));
  if (staged_road) return ServerRelease(ctx, app, built, detect::kStatic);
  // From here the app's folder changes: never beside a deletion, a restart
  // or another publish's going live.
  HeldLock held;
  if (lock_app) {
    QV_ASSIGN(held.unlock, lock_app(app.id));
  }
  auto rel = store->PublishBuilt(app.id, built.source, built.output, "static", Taking(built));
  if (!rel) return internal("publish", rel.error());
  if (!built.commit.empty()) {
    std::string message = pagetext::Clean(built.message);
    if (base::Status s = store->SetCommit(app.id, rel->id, built.commit, message); !s)
      return internal("publish", s.error());
    // The store was told by id, so the release object at hand needs the same values before it is
    // returned.
    rel->commit = built.commit;
    rel->message = message;
  }
  if (set_kind) {
    if (base::Status s = set_kind(app.id, "static"); !s) return internal("publish", s.error());
  }
  return *rel;
}

base::Result<releases::Release> Copier::ServerRelease(const base::Context& ctx, const App& app,
                                                     const build::Result& built, std::string_view kind) const {
  auto internal = [this](std::string_view action, const base::Err& err) {
    if (this->internal) return this->internal(action, err);
    return AsErr(Catalogued("QV-MACHINE-004", {{"action", std::string(action)}}, err.Message()));
  };
  // The release, its copies and the switch all happen under the app's
  // lock, as a website's going live does.
  HeldLock held;
  if (lock_app) {
    QV_ASSIGN(held.unlock, lock_app(app.id));
  }
  // Staged, not live: the switch of the live mark is the start's, once the
  // new copies answer.
  auto rel = store->Stage(app.id, built.source, built.output, std::string(kind), Taking(built));
  if (!rel) return internal("publish", rel.error());
  const bool image = kind == detect::kImage;
  // The discard comes first because gc_images removes only images that no release names; the other
  // way round, this release would still hold on to its image. A failed discard is merely logged,
  // so the error that led here is the one returned.
  auto drop = [&] {
    if (base::Status st = store->Discard(app.id, rel->id); !st && log)
      log("qvd: discard release " + rel->id + " of " + app.id + ": " + st.error().Message());
    if (image && gc_images) gc_images(app.id);
  };
  // A build is skipped only when the store gave back an existing release that already names an
  // image. A reused one without an image is built like a new one.
  if (image && !(rel->reused && rel->image)) {
    if (!build_image) {
      // The store may have given back the release that is live now, and that one must survive a
      // failed publish.
      if (store->CurrentID(app.id) != rel->id) drop();
      std::string folder = app.source.kind == "git" ? app.name : LastElement(app.source.path);
      return AsErr(Catalogued("QV-BUILD-030", {{"folder", folder}, {"what", ImageApp(built.plan)}},
                              "publish: the plan " + built.plan.String() + " needs an image build"));
    }
    auto img = build_image(ctx, app, *rel);
    if (!img) {
      // The store keeps a live release whatever is asked.
      if (store->CurrentID(app.id) != rel->id) drop();
      return img.error();
    }
    // start_app is given this object, so it must carry the image as well.
    rel->image = *img;
  }
  if (image && built.plan.compose && compose) {
    if (base::Status st = compose(ctx, app, built.plan); !st) {
      // A reused release was there before this publish and is not this publish's to remove.
      if (!rel->reused) drop();
      return st.error();
    }
  }
  if (!built.commit.empty()) {
    std::string message = pagetext::Clean(built.message);
    if (base::Status s = store->SetCommit(app.id, rel->id, built.commit, message); !s) {
      drop();
      return internal("publish", s.error());
    }
    rel->commit = built.commit;
    rel->message = message;
  }
  // The plan's workers and release line go with the release, which the
  // start reads them from.
  if (!rel->reused && (!built.plan.workers.empty() || !built.plan.release_command.empty())) {
    std::vector<releases::Worker> workers;
    for (const auto& w : built.plan.workers) workers.push_back({w.name, w.command, w.keep_entrypoint});
    base::Status s = workers.empty() ? base::Ok() : store->SetWorkers(app.id, rel->id, workers);
    if (s && !built.plan.release_command.empty())
      s = store->SetReleaseCommand(app.id, rel->id, built.plan.release_command);
    if (!s) {
      drop();
      return internal("publish", s.error());
    }
    // Moved only now, after SetWorkers has read the list.
    rel->workers = std::move(workers);
    rel->release_command = built.plan.release_command;
  }
  if (set_kind) {
    if (base::Status s = set_kind(app.id, std::string(kind)); !s) {
      drop();
      return internal("publish", s.error());
    }
  }
  if (base::Status st = start_app(ctx, app, *rel); !st) {
    // A release that never went live is not kept; one the start switched
    // to stays.
    if (store->CurrentID(app.id) != rel->id) drop();
    return st.error();
  }
  if (image && gc_images) gc_images(app.id);
  return *rel;
}

}  // namespace qv::publish

namespace qv::publish {

base::Result<releases::Release> CopyFlow::Run(const base::Context& ctx, const App& app) const {
  auto internal = [this](const base::Err& err) {
    if (copier->internal) return copier->internal("publish", err);
    if (copier->log) copier->log("qvd: publish: " + err.Message());
    return AsErr(Catalogued("QV-MACHINE-004", {{"action", "publish"}}, err.Message()));
  };
  auto rel = copier->CopyRelease(ctx, app);
  if (!rel) {
    // Only catalogued errors are recorded; any other failure leaves the app's last error as it
    // was.
    if (base::As<errors::Error>(rel.error()) != nullptr && record_result)
      record_result(app.id, LastError(rel.error()));
    return rel;
  }
  if (record_result) record_result(app.id, std::nullopt);

  // Ends the flow after the release is live but before the record, the routes and the exposure are
  // touched, so nothing goes online while the notice is open.
  if (notice_required && notice_required()) {
    std::string url;
    if (ensure_preview) {
      auto u = ensure_preview(app.id);
      if (!u) return internal(u.error());
      url = *u;
    }
    base::json::Value notice = {{"version", api::kNoticeVersion}, {"text", api::NoticeText()}};
    // The name and the address are left out when empty, so a reader of the notice has to expect
    // either to be absent.
    if (!app.name.empty()) notice["name"] = app.name;
    if (!url.empty()) notice["preview_url"] = url;
    return base::Err::Make<api::NoticeRequired>(std::move(notice));
  }
  if (update_record) {
    if (base::Status st = update_record(app.id, *rel); !st) return internal(st.error());
  }
  if (ensure_preview) {
    if (auto u = ensure_preview(app.id); !u) return internal(u.error());
  }
  if (refresh_routes) refresh_routes();

  // An app that was online before is not asked about again, whoever publishes.
  if (api::AsksFirst(ctx).second && !app.was_public) {
    // The hold comes before the question, so the app is already offline while the owner decides,
    // and stays so if asking fails.
    if (hold) QV_TRY(hold(app.id));
    if (ask_public) {
      auto approval = ask_public(ctx, app);
      if (!approval) return internal(approval.error());
      return base::Err::Make<api::ApprovalRequired>(std::move(*approval));
    }
  }
  if (!app.offline && expose) expose(app.id);
  // The release is live by now, so a failure here is logged and the publish still counts as done.
  if (edge_project) {
    if (base::Status st = edge_project(app.id); !st && copier->log)
      copier->log("qvd: edge project " + app.id + ": " + st.error().Message());
  }
  return rel;
}

}  // namespace qv::publish

namespace qv::publish {

base::Result<releases::Release> UndoFlow::Run(const std::string& app) const {
  auto fail = [this](const base::Err& err) {
    if (internal) return internal("undo", err);
    return AsErr(Catalogued("QV-MACHINE-004", {{"action", "undo"}}, err.Message()));
  };
  std::string left_commit;
  // Has to be read before the undo, which moves the live mark to another release. It stays empty
  // when nothing is live.
  if (auto dir = store->Current(app)) left_commit = releases::Store::Read(*dir).release.commit;
  // Only a check of the workers needs the release before the live one
  // found first; the store's own undo finds it again.
  if (workers_fit) {
    // A refusal returns before the live mark moves. When no earlier release is found, nothing is
    // said here, and the store's undo reports it below.
    if (auto earlier = EarlierRelease(*store, app)) QV_TRY(workers_fit(app, *earlier));
  }
  auto rel = store->Undo(app);
  if (!rel) {
    if (base::Is(rel.error(), releases::ErrNoRelease())) return AsErr(Catalogued("QV-MACHINE-005"));
    return fail(rel.error());
  }
  // Called only after the undo worked, so a failed one leaves publishing on push as it was.
  if (hold_left) hold_left(app, left_commit);
  // The earlier release brings its own headers and rewrites.
  if (refresh_routes) refresh_routes();
  return rel;
}

}  // namespace qv::publish
