/*
 * Keeps a script on Cloudflare that calls this computer's alive address and mails the owner when
 * it stops answering, together with the local record of it. Deploy puts up the KV namespace, the
 * Worker with its secrets and the schedule, in that order; Remove takes them down. The methods
 * that change the record hold mu_ from Load to Save, so turning on, turning off, refreshing and
 * disconnecting exclude one another. Parts that turning off couldn't remove stay listed in the
 * record, so a second call can finish. Incoming checks go through Seen, which works on a token
 * hash and atomics and doesn't take mu_.
 */
#include "qvd/watch/watch.h"

#include <openssl/crypto.h>
#include <openssl/sha.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "base/files.h"
#include "base/hex.h"
#include "base/json_value.h"
#include "base/random.h"
#include "base/text.h"
#include "qvd/keys/keys.h"

namespace qv::watch {

using Json = base::json::Value;
using Time = std::chrono::system_clock::time_point;

namespace {

constexpr std::chrono::seconds kSeenEvery{600};
// These names are saved in the record's left list and matched in Remove and PartsText, so a
// renamed part would no longer be recognised in a record saved earlier.
constexpr const char* kParts[] = {"schedule", "worker", "kv"};

// The catalogued error id with values filled, as an error value.
errors::Error Catalog(errors::Id id, const std::map<std::string, std::string>& values = {}) {
  auto e = errors::New(id);
  if (!e) {
    // Ids are constants of this file; a missing one is our own fault.
    std::fprintf(stderr, "qvd: watch: program fault: %s\n", e.error().Message().c_str());
    std::abort();
  }
  e->Fill(values);
  return std::move(*e);
}

base::Err AsErr(errors::Error e) { return base::Err(std::make_shared<const errors::Error>(std::move(e))); }

// A catalogued error passes; anything else is logged and becomes
// QV-MACHINE-004 naming only the action.
base::Err Internal(const base::Logger& log, std::string_view action, const base::Err& err) {
  if (base::As<errors::Error>(err) != nullptr) return err;
  log.Logf("qvd: {}: {}", action, err.Message());
  errors::Error e = Catalog("QV-MACHINE-004", {{"action", std::string(action)}});
  e.evidence.log_lines = {err.Message()};
  return AsErr(std::move(e));
}

std::string Digest(std::string_view s) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(s.data()), s.size(), md);
  return std::string(reinterpret_cast<const char*>(md), sizeof md);
}

int64_t Nanos(Time t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// The offset of the local zone at t.
std::chrono::seconds LocalOffset(Time t) {
  // Taken for t rather than for now, as daylight saving can differ between them. The result is
  // seconds east of UTC, so 3600 for UTC+1; a failed conversion gives 0, which is UTC.
  time_t secs = std::chrono::system_clock::to_time_t(t);
  struct tm tm {};
  if (localtime_r(&secs, &tm) == nullptr) return std::chrono::seconds(0);
  return std::chrono::seconds(tm.tm_gmtoff);
}

bool Has(const std::vector<std::string>& v, std::string_view s) { return std::find(v.begin(), v.end(), s) != v.end(); }

std::string Joined(const std::vector<std::string>& v) {
  std::string out;
  for (size_t i = 0; i < v.size(); i++) out += (i ? ", " : "") + v[i];
  return out;
}

// Whether Cloudflare may have carried the call out: no error, no answer,
// or an answer of 429 or 500 and above.
bool Passes(const base::Status& st) {
  if (st) return true;
  // An error that isn't an APIError means no answer came, so the call may or may not have taken
  // effect. Try uses this to decide on a retry, and Upload to decide whether a Worker may exist.
  const cloudflare::APIError* a = cloudflare::AsAPIError(st.error());
  return a == nullptr || a->status == 429 || a->status >= 500;
}

}  // namespace

// ---- watch.json -----------------------------------------------------------------

std::string EncodeSaved(const Saved& s) {
  Json j = Json::object();
  j["on"] = s.on;
  if (!s.account.empty()) j["account_id"] = s.account;
  if (!s.name.empty()) j["name"] = s.name;
  if (!s.kv.empty()) j["kv_id"] = s.kv;
  if (!s.alive.empty()) j["alive_url"] = s.alive;
  if (!s.left.empty()) j["left"] = s.left;
  if (s.stale) j["stale"] = true;
  return j.dump(2) + "\n";
}

Saved DecodeSaved(std::string_view text) {
  Saved s;
  Json j = Json::parse(text.begin(), text.end(), nullptr, false);
  // A text that isn't a JSON object gives the defaults, and a field of the wrong type is passed
  // over without spoiling the others.
  if (!j.is_object()) return s;
  auto str = [&](const char* k, std::string& out) {
    if (auto it = j.find(k); it != j.end() && it->is_string()) out = it->get<std::string>();
  };
  if (auto it = j.find("on"); it != j.end() && it->is_boolean()) s.on = it->get<bool>();
  str("account_id", s.account);
  str("name", s.name);
  str("kv_id", s.kv);
  str("alive_url", s.alive);
  if (auto it = j.find("left"); it != j.end() && it->is_array()) {
    for (const auto& e : *it) {
      if (e.is_string()) s.left.push_back(e.get<std::string>());
    }
  }
  if (auto it = j.find("stale"); it != j.end() && it->is_boolean()) s.stale = it->get<bool>();
  return s;
}

// For the name w1 with schedule, worker and kv this gives "its schedule, the Worker w1 and its KV
// namespace w1". Unknown names are dropped; if nothing remains the text is "part of it".
std::string PartsText(const std::string& name, const std::vector<std::string>& left) {
  std::vector<std::string> phrases;
  for (const auto& p : left) {
    if (p == "worker") {
      phrases.push_back("the Worker " + name);
    } else if (p == "schedule") {
      phrases.push_back("its schedule");
    } else if (p == "kv") {
      phrases.push_back("its KV namespace " + name);
    }
  }
  if (phrases.empty()) return "part of it";
  std::string out = phrases[0];
  for (size_t i = 1; i < phrases.size(); i++) out += (i + 1 == phrases.size() ? " and " : ", ") + phrases[i];
  return out;
}

// ---- the state ------------------------------------------------------------------

Watcher::Watcher(Uses u) : u_(std::move(u)) {
  if (!u_.now) u_.now = [] { return std::chrono::system_clock::now(); };
}
Watcher::~Watcher() = default;

Time Watcher::Now() const { return u_.now(); }

Saved Watcher::Load() {
  auto text = base::ReadFile(StatePath(), 1 << 20);
  if (!text) return Saved{};
  return DecodeSaved(*text);
}

base::Status Watcher::Save(const Saved& s) {
  // The file exists just while there is something to remember: a watcher that is on, parts left
  // over or a namespace id. Otherwise it is removed, and a file already gone is no error.
  if (s.on || !s.left.empty() || !s.kv.empty()) return base::WriteFileAtomic(StatePath(), EncodeSaved(s), 0600);
  std::error_code ec;
  std::filesystem::remove(StatePath(), ec);
  if (ec) return base::New("watch: remove " + StatePath() + ": " + ec.message());
  return base::Ok();
}

// Gives the stored token or makes one from 32 random bytes, 64 hex digits long. A new one is
// stored before SetToken runs, so checks aren't matched against a token that the store refused.
base::Result<std::string> Watcher::Token() {
  keys::Store* store = u_.secrets ? u_.secrets() : nullptr;
  if (store == nullptr) return base::New("watch: no secrets store");
  auto v = store->Values("host", "private");
  if (!v) return v.error();
  if (auto it = v->find(kTokenName); it != v->end() && !it->second.empty()) {
    SetToken(it->second);
    return it->second;
  }
  auto raw = base::TryRandomBytes(32);
  if (!raw) return raw.error();
  std::string token = base::Hex(*raw);
  if (!store->Set("host", kTokenName, "private", token)) return base::New("the secrets store refused it");
  SetToken(token);
  return token;
}

void Watcher::SetToken(const std::string& token) {
  std::lock_guard lk(load_mu_);
  // The hash is stored before loaded_ is set: TokenHash reads loaded_ without the lock and must
  // find the hash in place once it's true.
  tok_.store(token.empty() ? nullptr : std::make_shared<const std::string>(Digest(token)));
  loaded_.store(true);
}

std::shared_ptr<const std::string> Watcher::TokenHash() {
  if (loaded_.load()) return tok_.load();
  std::lock_guard lk(load_mu_);
  if (!loaded_.load()) {
    keys::Store* store = u_.secrets ? u_.secrets() : nullptr;
    if (store != nullptr) {
      if (auto v = store->Values("host", "private"); v) {
        if (auto it = v->find(kTokenName); it != v->end() && !it->second.empty()) {
          tok_.store(std::make_shared<const std::string>(Digest(it->second)));
        }
      }
    }
    loaded_.store(true);
  }
  return tok_.load();
}

void Watcher::Seen(const std::string& token) {
  if (token.empty()) return;
  // The shared pointer keeps this hash alive even if SetToken swaps in another one meanwhile.
  auto want = TokenHash();
  if (!want) return;
  std::string got = Digest(token);
  // Every byte is compared whatever the earlier ones gave.
  if (CRYPTO_memcmp(got.data(), want->data(), 32) != 0) return;
  Time now = Now();
  int64_t ns = Nanos(now);
  seen_.store(ns);
  int64_t last = wrote_.load();
  // Limits the writes to one in ten minutes: after a write at second 0, the checks up to second
  // 599 stop here and the one at 600 goes on.
  if (ns - last < std::chrono::duration_cast<std::chrono::nanoseconds>(kSeenEvery).count()) return;
  // Of several checks arriving together, one wins the exchange and writes the file.
  if (!wrote_.compare_exchange_strong(last, ns)) return;
  auto st = base::WriteFileAtomic(SeenPath(), base::FormatRFC3339(now, LocalOffset(now)) + "\n", 0600);
  if (!st) u_.log.Logf("qvd: watch: save the last check: {}", st.error().Message());
}

std::optional<Time> Watcher::LastChecked() {
  // The time in memory is at least as new as the file, which can lag by up to ten minutes. The
  // file answers after a restart, until the first valid check sets seen_.
  if (int64_t ns = seen_.load(); ns != 0) return Time(std::chrono::duration_cast<Time::duration>(std::chrono::nanoseconds(ns)));
  auto text = base::ReadFile(SeenPath(), 4096);
  if (!text) return std::nullopt;
  auto t = base::ParseRFC3339(base::TrimSpace(*text));
  if (!t) return std::nullopt;
  return *t;
}

// Empty unless signed_in holds and there is an address; callers take empty as nothing to watch.
// Slashes at the end are dropped before the path is added, and an address made of slashes alone
// counts as none.
std::string Watcher::AliveURL() {
  if (!u_.signed_in || !u_.signed_in()) return "";
  std::string a = u_.dash_address ? u_.dash_address() : "";
  while (!a.empty() && a.back() == '/') a.pop_back();
  if (a.empty()) return "";
  return a + kAlivePath;
}

// The token goes first, and a failure there returns before the record is touched, so turning off
// can be tried again.
base::Status Watcher::Forget() {
  keys::Store* store = u_.secrets ? u_.secrets() : nullptr;
  if (store == nullptr || !store->Delete("host", kTokenName)) return base::New("the secrets store refused it");
  SetToken("");
  seen_.store(0);
  std::error_code ec;
  std::filesystem::remove(SeenPath(), ec);
  if (ec) u_.log.Logf("qvd: watch: remove the last check: {}", ec.message());
  return Save(Saved{});
}

api::Json Watcher::View(const Saved& s) {
  Json v = Json::object();
  v["on"] = s.on;
  if (s.on && !s.name.empty()) v["name"] = s.name;
  if (s.on) {
    if (auto t = LastChecked()) v["last_checked"] = base::FormatRFC3339(*t, LocalOffset(*t));
  }
  std::string key, to;
  if (u_.email_secrets) {
    if (auto e = u_.email_secrets(); e) std::tie(key, to) = *e;
  }
  std::optional<errors::Error> problem;
  // One problem is shown, the first that holds: leftovers, then a stale script, then a missing
  // address, then missing e-mail settings. Leftovers are tested without looking at on, since they
  // are recorded while the watcher is off.
  if (!s.left.empty()) {
    problem = Catalog("QV-WATCH-006", {{"what", PartsText(s.name, s.left)}});
  } else if (s.on && s.stale) {
    problem = Catalog("QV-WATCH-007");
  } else if (s.on && (!u_.dash_address || u_.dash_address().empty())) {
    problem = Catalog("QV-WATCH-010");
  } else if (s.on && (key.empty() || to.empty())) {
    problem = Catalog("QV-WATCH-002");
  }
  if (problem) v["problem"] = errors::ToJSON(*problem);
  if (!s.left.empty()) v["leftover"] = true;
  return v;
}

api::R<api::Json> Watcher::Watch(const api::Ctx&) {
  std::lock_guard lk(mu_);
  return View(Load());
}

// ---- calls to Cloudflare ------------------------------------------------------------

std::optional<cloudflare::Client> Watcher::Client() {
  std::string key = u_.cf_key ? u_.cf_key() : "";
  if (key.empty()) return std::nullopt;
  cloudflare::Client c;
  c.base = u_.cf_api;
  c.token = key;
  c.http.ca_file = u_.cf_ca;
  return c;
}

// Makes up to three attempts. An answer such as 403 is final and returns at once; no answer, 429,
// and 500 and above are tried again after retry_wait. Once ctx is done, the last error is returned
// without another attempt.
base::Status Watcher::Try(const base::Context& ctx, const std::function<base::Status()>& call) {
  base::Status st = base::Ok();
  for (int attempt = 0; attempt < 3; attempt++) {
    if (attempt > 0) ctx.WaitFor(u_.retry_wait);
    st = call();
    if (st || !Passes(st)) return st;
    if (ctx.Done()) return st;
  }
  return st;
}

base::Err Watcher::Fail(const std::string& step, const base::Err& err) {
  if (const cloudflare::APIError* a = cloudflare::AsAPIError(err)) {
    u_.log.Logf("qvd: watch: {}: Cloudflare answered {}", step, a->status);
    // 401 and 403 are about the key and give QV-WATCH-004; other answers, 404 and 500 alike, and
    // silence give QV-WATCH-005.
    return AsErr(Catalog(a->status == 401 || a->status == 403 ? errors::Id("QV-WATCH-004") : errors::Id("QV-WATCH-005")));
  }
  u_.log.Logf("qvd: watch: {}: Cloudflare didn't answer", step);
  return AsErr(Catalog("QV-WATCH-005"));
}

std::vector<std::string> Watcher::Remove(const base::Context& ctx, const cloudflare::Client& c, Saved& s,
                                         const std::vector<std::string>& parts) {
  std::vector<std::string> left;
  auto one = [&](const char* part, const char* step, const std::function<base::Status()>& call) {
    auto st = Try(ctx, call);
    if (st) return;
    // A 404 means the part is already gone, which makes removal repeatable: a second try isn't
    // stopped by what the first one removed.
    if (const cloudflare::APIError* a = cloudflare::AsAPIError(st.error()); a && a->status == 404) return;
    (void)Fail(step, st.error());
    left.push_back(part);
  };
  // The schedule goes first, so a Worker that can't be deleted at least no longer runs every
  // minute. The namespace goes after the Worker that is bound to it.
  if (Has(parts, "schedule")) {
    one("schedule", "remove the schedule", [&] { return c.PutWorkerSchedules(ctx, s.account, s.name, {}); });
  }
  if (Has(parts, "worker")) {
    one("worker", "remove the Worker", [&] { return c.DeleteWorker(ctx, s.account, s.name); });
  }
  if (Has(parts, "kv") && !s.kv.empty()) {
    one("kv", "remove the KV namespace", [&] { return c.DeleteKV(ctx, s.account, s.kv); });
  }
  // The id is kept while its namespace remains, because DeleteKV needs it on the next try.
  if (!Has(left, "kv")) s.kv.clear();
  return left;
}

api::St Watcher::WatchOff(const api::Ctx&) {
  std::lock_guard lk(mu_);
  Saved s = Load();
  if (!s.account.empty() && !s.name.empty()) {
    auto c = Client();
    if (!c) return AsErr(Catalog("QV-WATCH-008", {{"name", s.name}}));
    // A caller that goes away does not cut the removal short.
    auto limited = base::Context::WithTimeout(base::Context::Background(), u_.limit);
    const base::Context& ctx = limited.ctx;
    auto left = Remove(ctx, *c, s, {kParts[0], kParts[1], kParts[2]});
    limited.cancel();
    // Forget isn't reached from here: the record and the token are kept, so another WatchOff can
    // finish the job.
    if (!left.empty()) {
      s.on = false;
      s.stale = false;
      s.left = left;
      if (auto st = Save(s); !st) u_.log.Logf("qvd: watch: save: {}", st.error().Message());
      u_.log.Logf("qvd: watch: turned off, but {} is left", Joined(left));
      return AsErr(Catalog("QV-WATCH-006", {{"what", PartsText(s.name, left)}}));
    }
  }
  if (auto st = Forget(); !st) return Internal(u_.log, "turn the watcher off", st.error());
  u_.log.Log("qvd: watch: turned off");
  return base::Ok();
}

// Unlike WatchOff, this forgets the watcher even when parts remain, and names them in the notice.
// A failure is never a reason to stop the disconnect.
std::optional<errors::Error> Watcher::BeforeDisconnect(const base::Context&) {
  std::lock_guard lk(mu_);
  Saved s = Load();
  if (s.account.empty() || s.name.empty()) return std::nullopt;
  std::vector<std::string> left;
  if (auto c = Client()) {
    bool had_kv = !s.kv.empty();
    auto limited = base::Context::WithTimeout(base::Context::Background(), u_.limit);
    const base::Context& ctx = limited.ctx;
    left = Remove(ctx, *c, s, {kParts[0], kParts[1], kParts[2]});
    limited.cancel();
    if (!had_kv) left.erase(std::remove(left.begin(), left.end(), "kv"), left.end());
  } else {
    left = {kParts[0], kParts[1], kParts[2]};
  }
  // This computer loses the key that could remove the rest.
  if (auto st = Forget(); !st) u_.log.Logf("qvd: watch: forget: {}", st.error().Message());
  if (!left.empty()) {
    u_.log.Logf("qvd: watch: Cloudflare is disconnected with the watcher {} left ({})", s.name, Joined(left));
    return Catalog("QV-WATCH-009", {{"what", PartsText(s.name, left)}, {"name", s.name}});
  }
  u_.log.Logf("qvd: watch: the watcher {} is removed before Cloudflare is disconnected", s.name);
  return std::nullopt;
}

// ---- turning it on and keeping it current ---------------------------------------------

base::Result<std::string> Watcher::Account(const base::Context& ctx, const cloudflare::Client& c, const Saved& s) {
  // Three sources in order: the configured account, the one in the record, then the first that the
  // key can list.
  if (u_.cf_account) {
    if (std::string id = u_.cf_account(); !id.empty()) return id;
  }
  if (!s.account.empty()) return s.account;
  Json found;
  auto st = Try(ctx, [&] {
    cloudflare::Json out;
    auto r = c.Do(ctx, "GET", "/accounts?per_page=50", nullptr, &out);
    if (r) found = Json::parse(out.dump(), nullptr, false);
    return r;
  });
  if (!st) return st.error();
  if (!found.is_array() || found.empty() || !found[0].is_object() || !found[0].contains("id") ||
      !found[0]["id"].is_string() || found[0]["id"].get<std::string>().empty()) {
    // Shaped like a refusal, so that Fail turns an empty list into QV-WATCH-004, the error for a
    // key that isn't allowed.
    return cloudflare::MakeAPIError(403, {"the key sees no account"});
  }
  return found[0]["id"].get<std::string>();
}

bool Watcher::KVExists(const base::Context& ctx, const cloudflare::Client& c, const std::string& account,
                       const std::string& id) {
  std::vector<cloudflare::KVNamespace> list;
  auto st = Try(ctx, [&]() -> base::Status {
    auto r = c.KVNamespaces(ctx, account);
    if (!r) return r.error();
    list = std::move(*r);
    return base::Ok();
  });
  // A failed listing also counts as not found. That alone makes no second namespace: Deploy then
  // lists again itself and stops if that fails too.
  if (!st) return false;
  return std::any_of(list.begin(), list.end(), [&](const auto& n) { return n.id == id; });
}

base::Status Watcher::Upload(const base::Context& ctx, const cloudflare::Client& c, Saved& s,
                             const std::string& token) {
  std::string key, to;
  if (u_.email_secrets) {
    auto e = u_.email_secrets();
    if (!e) return Internal(u_.log, "read the email settings", e.error());
    std::tie(key, to) = *e;
  }
  // When there is no address now, the one from the record stays in use, so an upload doesn't wipe
  // it.
  if (std::string alive = AliveURL(); !alive.empty()) s.alive = alive;
  cloudflare::WorkerMeta meta;
  meta.main_module = "watch.js";
  meta.compatibility_date = kCompatibilityDate;
  meta.bindings.push_back({"kv_namespace", "STATE", s.kv, ""});
  if (!s.alive.empty()) meta.bindings.push_back({"plain_text", "ALIVE_URL", "", s.alive});
  meta.bindings.push_back({"plain_text", "WATCH_HEADER", "", kHeader});
  if (std::string m = u_.machine_name ? u_.machine_name() : ""; !m.empty()) {
    meta.bindings.push_back({"plain_text", "MACHINE", "", m});
  }
  meta.bindings.push_back({"plain_text", "BRAND", "", "Quorvane"});
  meta.bindings.push_back({"plain_text", "EMAIL_FROM", "", u_.mail_from});
  if (!to.empty()) meta.bindings.push_back({"plain_text", "EMAIL_TO", "", to});
  auto st = Try(ctx, [&] { return c.PutWorker(ctx, s.account, s.name, meta, kWatchWorkerJS); });
  // A call without a clear answer may still have created the Worker, so it counts as uploaded and
  // WatchOn removes it after a failed first start.
  if (Passes(st)) s.uploaded = true;
  if (!st) return Fail("upload the Worker", st.error());
  // Secrets are set on a Worker by name, so they follow the upload. The mail key goes along just
  // when there is an address to mail to.
  std::vector<std::pair<std::string, std::string>> secrets = {{"WATCH_TOKEN", token}};
  if (!key.empty() && !to.empty()) secrets.emplace_back("RESEND_KEY", key);
  for (const auto& [name, value] : secrets) {
    auto r = Try(ctx, [&] { return c.PutWorkerSecret(ctx, s.account, s.name, name, value); });
    if (!r) return Fail("set the secret " + name, r.error());
  }
  return base::Ok();
}

base::Status Watcher::Deploy(const base::Context& ctx, const cloudflare::Client& c, Saved& s,
                             const std::string& token) {
  std::string host = u_.host_id ? u_.host_id() : "";
  // The first 12 characters of the host id, or all of a shorter one, make the name the same on
  // each run, so a repeated deploy replaces its own Worker.
  std::string name = kNamePrefix + host.substr(0, std::min<size_t>(12, host.size()));
  auto account = Account(ctx, c, s);
  if (!account) return Fail("find the account", account.error());
  // Account and name are put into s before the calls that create anything, so the caller can clean
  // up after a failure at a later step.
  s.account = *account;
  s.name = name;
  if (s.kv.empty() || !KVExists(ctx, c, s.account, s.kv)) {
    std::vector<cloudflare::KVNamespace> list;
    auto st = Try(ctx, [&]() -> base::Status {
      auto r = c.KVNamespaces(ctx, s.account);
      if (!r) return r.error();
      list = std::move(*r);
      return base::Ok();
    });
    if (!st) return Fail("list the KV namespaces", st.error());
    s.kv.clear();
    for (const auto& n : list) {
      if (n.title == name) s.kv = n.id;  // of several, the last wins
    }
    if (s.kv.empty()) {
      std::string made;
      auto mk = Try(ctx, [&]() -> base::Status {
        auto r = c.CreateKV(ctx, s.account, name);
        if (!r) return r.error();
        made = r->id;
        return base::Ok();
      });
      if (!mk) return Fail("make the KV namespace", mk.error());
      s.kv = made;
    }
  }
  QV_TRY(Upload(ctx, c, s, token));
  // The schedule comes last, so the first timed run finds the Worker, its namespace and its
  // secrets in place.
  auto st = Try(ctx, [&] { return c.PutWorkerSchedules(ctx, s.account, s.name, {kCron}); });
  if (!st) return Fail("set the schedule", st.error());
  return base::Ok();
}

api::R<api::Json> Watcher::WatchOn(const api::Ctx&) {
  std::lock_guard lk(mu_);
  // Key, e-mail settings, address and token are checked before the first call to Cloudflare, so a
  // missing one leaves nothing to clean up there.
  auto c = Client();
  if (!c) return AsErr(Catalog("QV-WATCH-001"));
  std::string key, to;
  if (u_.email_secrets) {
    auto e = u_.email_secrets();
    if (!e) return Internal(u_.log, "read the email settings", e.error());
    std::tie(key, to) = *e;
  }
  if (key.empty() || to.empty()) return AsErr(Catalog("QV-WATCH-002"));
  if (AliveURL().empty()) return AsErr(Catalog("QV-WATCH-003"));
  auto token = Token();
  if (!token) return Internal(u_.log, "make the watch token", token.error());

  auto limited = base::Context::WithTimeout(base::Context::Background(), u_.limit);
  const base::Context& ctx = limited.ctx;
  Saved s = Load();
  // Decides what a failure means: a failed update keeps the watcher that was there, while a failed
  // first start is undone.
  const bool was_on = s.on;
  const std::vector<std::string> earlier = s.left;
  auto st = Deploy(ctx, *c, s, *token);
  if (st) {
    limited.cancel();
    s.on = true;
    s.stale = false;
    s.left.clear();
    if (auto sv = Save(s); !sv) return Internal(u_.log, "save the watcher", sv.error());
    if (was_on) {
      u_.log.Logf("qvd: watch: the watcher {} is updated", s.name);
    } else {
      u_.log.Logf("qvd: watch: the watcher {} is on", s.name);
    }
    return View(s);
  }
  if (was_on) {
    limited.cancel();
    // The earlier watcher may still be running, so it stays on and is marked stale, which View
    // shows as QV-WATCH-007.
    s.stale = true;
    if (auto sv = Save(s); !sv) u_.log.Logf("qvd: watch: save: {}", sv.error().Message());
    return st.error();
  }
  // A first turn-on that failed takes away what it may have made.
  std::vector<std::string> parts;
  if (s.uploaded) parts.push_back("worker");
  if (!s.kv.empty()) parts.push_back("kv");
  // Parts left from an earlier turn-off are tried again, each one once even if this call made it
  // as well.
  for (const auto& p : earlier) {
    if (!Has(parts, p)) parts.push_back(p);
  }
  std::vector<std::string> left;
  if (!parts.empty() && !s.account.empty() && !s.name.empty()) left = Remove(ctx, *c, s, parts);
  limited.cancel();
  if (!left.empty()) {
    s.on = false;
    s.stale = false;
    s.left = left;
    if (auto sv = Save(s); !sv) u_.log.Logf("qvd: watch: save: {}", sv.error().Message());
    u_.log.Logf("qvd: watch: the failed on left {}", Joined(left));
    return AsErr(Catalog("QV-WATCH-006", {{"what", PartsText(s.name, left)}}));
  }
  // With nothing listed as left, the token and the record go too. The caller gets the error from
  // Deploy, not one from the clean-up.
  if (auto f = Forget(); !f) u_.log.Logf("qvd: watch: forget: {}", f.error().Message());
  return st.error();
}

// Uploads the script with the current settings but doesn't touch the schedule or look for the
// namespace: both stay as Deploy left them. A failure isn't returned but saved as stale.
void Watcher::Refresh(const base::Context& given, const std::string& what, bool only_address) {
  std::lock_guard lk(mu_);
  Saved s = Load();
  if (!s.on) return;
  if (only_address) {
    std::string alive = AliveURL();
    if (alive.empty() || alive == s.alive) return;
  }
  auto c = Client();
  auto token = Token();
  if (!c || !token) {
    s.stale = true;
  } else {
    auto limited = base::Context::WithTimeout(given, u_.limit);
    const base::Context& ctx = limited.ctx;
    s.stale = !Upload(ctx, *c, s, *token);
    limited.cancel();
  }
  if (auto sv = Save(s); !sv) u_.log.Logf("qvd: watch: save: {}", sv.error().Message());
  if (s.stale) {
    u_.log.Logf("qvd: watch: {} didn't reach the watcher {}", what, s.name);
  } else {
    u_.log.Logf("qvd: watch: the watcher {} has {}", s.name, what);
  }
}

void Watcher::AddressChanged() {
  if (!u_.go) return;
  // The work is handed on because an upload waits on Cloudflare. It captures this, so the Watcher
  // has to outlive what it gives to go.
  u_.go([this](const base::Context& ctx) { Refresh(ctx, "the new address", true); });
}

std::optional<errors::Error> Watcher::RemoteOffNotice() {
  Saved s = Load();
  if (!s.on || (u_.dash_address && !u_.dash_address().empty())) return std::nullopt;
  u_.log.Logf("qvd: watch: the online dashboard is off while the watcher {} is on", s.name);
  return Catalog("QV-WATCH-010");
}

// ---- the notices ----------------------------------------------------------------------

api::R<std::optional<errors::Error>> Notices::DisableRemoteNotice(const api::Ctx& ctx) {
  if (remote_ == nullptr) return base::New("watch: no online dashboard");
  // RemoteOffNotice looks at the dashboard address, so it is asked after the switch-off; while the
  // address is still there it gives no notice.
  QV_TRY(remote_->DisableRemote(ctx));
  return w_.RemoteOffNotice();
}

api::R<std::optional<errors::Error>> Notices::FrontdoorSignOutNotice(const api::Ctx& ctx,
                                                                      const std::string& provider) {
  std::optional<errors::Error> notice;
  // Signing out takes away the key that Remove needs, so the watcher is taken down first.
  if (provider == "cloudflare") notice = w_.BeforeDisconnect(ctx);
  if (doors_ == nullptr) return base::New("watch: no front doors");
  QV_TRY(doors_->FrontdoorSignOut(ctx, provider));
  return notice;
}

}  // namespace qv::watch
