/*
 * Turns the API's records into JSON and back, and holds the small checks and error types that go
 * with them. Each record has one Fields template naming its members; the ToJSON and DecodeFields
 * wrappers run it through the encoder or the decoder, so a change to a template reaches each
 * direction that has a wrapper. Nested records are written through their own templates. The checks
 * near the end work on plain text without shared state, and callers such as the route that adds an
 * app run them before acting on the input.
 */
#include "core/api/records.h"

#include <cctype>
#include <charconv>

#include <re2/re2.h>

#include "base/json.h"
#include "base/json_fields.h"
#include "base/text.h"

namespace qv::api {

namespace json = base::json;

std::string TimeText(Time t) { return base::FormatRFC3339(t); }

namespace {

constexpr json::Opt kOmit = json::kOmitEmpty;

// The ask a job waits for: written when there is one and it is not null.
struct HeldJson {
  // An empty result leaves the member out, and a missing pointer and a JSON null are treated
  // alike.
  std::optional<Json> Write(const std::shared_ptr<const Json>& j) const {
    if (!j || j->is_null()) return std::nullopt;
    return *j;
  }
  // Null becomes an empty pointer, so reading and writing agree on what "no ask" looks like. Any
  // other value is kept as it came, in a shared copy that can't be changed.
  void Read(json::Decoder& /*d*/, const Json& v, std::shared_ptr<const Json>& out) const {
    out = v.is_null() ? nullptr : std::make_shared<const Json>(v);
  }
};

}  // namespace

// Each record's fields, once, in the order of its JSON form (keys in a
// fixed order, optional keys left out when empty, lists never null).
template <class V>
void Fields(V& v, Domain& d) {
  // The order of the Field calls is the order of the keys in the output, so moving a line changes
  // the JSON that clients and tests compare.
  v.Field("name", d.name)
      .Field("route_state", d.route_state)
      .Field("cert", d.cert)
      .Field("address", d.address, kOmit)
      .Field("nameservers", d.nameservers, kOmit)
      .Field("registrar", d.registrar, kOmit)
      .Field("error", d.error, kOmit)
      .Field("only_address", d.only_address, kOmit);
}
template <class V>
void Fields(V& v, Resources& r) {
  v.Field("cpus", r.cpus)
      .Field("ram_mb", r.ram_mb)
      .Field("disk_mb", r.disk_mb)
      .Field("copies", r.copies, kOmit)
      .Field("copies_max", r.copies_max, kOmit);
}
template <class V>
void Fields(V& v, RoomChange& c) {
  v.Field("project", c.project)
      .Field("name", c.name)
      .Field("what", c.what)
      .Field("why", c.why)
      .Field("copies_before", c.copies_before, kOmit);
}
template <class V>
void Fields(V& v, MakeRoom& m) {
  v.Field("by", m.by).Field("since", m.since).Field("ends", m.ends).Field("hours", m.hours).Field("changes", m.changes);
}
template <class V>
void Fields(V& v, PausedBy& p) {
  v.Field("project", p.project).Field("name", p.name);
}
template <class V>
void Fields(V& v, Database& d) {
  v.Field("postgres", d.postgres)
      .Field("redis", d.redis)
      .Field("postgis", d.postgis, kOmit)
      .Field("supabase", d.supabase, kOmit)
      .Field("backend", d.backend, kOmit)
      .Field("kept", d.kept, kOmit);
}
template <class V>
void Fields(V& v, Worker& w) {
  v.Field("name", w.name).Field("state", w.state);
}
template <class V>
void Fields(V& v, Updates& u) {
  v.Field("git_push", u.git_push).Field("failed_commit", u.failed_commit, kOmit);
}
template <class V>
void Fields(V& v, ProjectSource& s) {
  v.Field("kind", s.kind).Field("git_url", s.git_url).Field("ref", s.ref, kOmit);
}
template <class V>
void Fields(V& v, AppGitToken& t) {
  // The time goes out in whole seconds, as in "2023-11-14T22:13:20Z". The record has no member for
  // the token itself, so an answer built from it can't show one.
  v.Field("host", t.host).Field("added", t.added, json::kSeconds);
}
template <class V>
void Fields(V& v, Covers& c) {
  v.Field("mistake", c.mistake).Field("disk", c.disk).Field("machine", c.machine).Field("fire", c.fire);
}
template <class V>
void Fields(V& v, CheckedOK& c) {
  v.Field("ok", c.ok);
}
template <class V>
void Fields(V& v, ProtectionSummary& p) {
  v.Field("level", p.level).Field("covers", p.covers).Field("next_step", p.next_step, kOmit).Field(
      "last_check", p.last_check, kOmit);
}
template <class V>
void Fields(V& v, Usage& u) {
  // The hourly requests have no omit option, so a zero is still written, while the two members
  // before it drop out when empty.
  v.Field("cpu_pct", u.cpu_pct, kOmit).Field("ram_mb", u.ram_mb, kOmit).Field("requests_hour", u.requests_hour);
}
template <class V>
void Fields(V& v, Project& p) {
  // The id, name, path and state are written for each app; the rest appear when they hold
  // something, so a reader must take a missing key as empty.
  v.Field("id", p.id)
      .Field("name", p.name)
      .Field("path", p.path)
      .Field("state", p.state)
      .Field("address", p.address, kOmit)
      .Field("preview_url", p.preview_url, kOmit)
      .Field("release", p.release, kOmit)
      .Field("domains", p.domains, kOmit)
      .Field("error", p.error, kOmit)
      .Field("last_publish_error", p.last_publish_error, kOmit)
      .Field("kind", p.kind, kOmit)
      .Field("kind_label", p.kind_label, kOmit)
      .Field("job_id", p.job_id, kOmit)
      .Field("empty", p.empty, kOmit)
      .Field("taken_offline", p.taken_offline, kOmit)
      .Field("waiting_for_keys", p.waiting_for_keys, kOmit)
      .Field("tailscale_off", p.tailscale_off, kOmit)
      .Field("resources", p.resources, kOmit)
      .Field("copies_now", p.copies_now, kOmit)
      .Field("priority", p.priority, kOmit)
      .Field("make_room", p.make_room, kOmit)
      .Field("paused_by", p.paused_by, kOmit)
      .Field("host_service", p.host_service, kOmit)
      .Field("revalidate_s", p.revalidate_s, kOmit)
      .Field("database", p.database, kOmit)
      .Field("workers", p.workers, kOmit)
      .Field("updates", p.updates, kOmit)
      .Field("source", p.source, kOmit)
      .Field("git_token", p.git_token, kOmit)
      .Field("protection", p.protection, kOmit)
      .Field("usage", p.usage, kOmit)
      .Field("made_by", p.made_by, kOmit)
      .Field("app_tokens", p.app_tokens, kOmit)
      .Field("name_taken", p.name_taken, kOmit);
}
template <class V>
void Fields(V& v, JobStep& s) {
  v.Field("step", s.step)
      .Field("started_at", s.started_at)
      .Field("ended_at", s.ended_at, kOmit)
      .Field("detail", s.detail, kOmit);
}
template <class V>
void Fields(V& v, Safety& s) {
  v.Field("public_count", s.public_count)
      .Field("examples", s.examples)
      .Field("skipped_count", s.skipped_count)
      .Field("public_files", s.public_files)
      .Field("skipped_files", s.skipped_files)
      .Field("truncated", s.truncated, kOmit)
      .Field("archive_count", s.archive_count, kOmit)
      .Field("archives", s.archives, kOmit);
}
template <class V>
void Fields(V& v, Job& j) {
  // The held approval goes through HeldJson instead of the omit option, because a pointer that
  // holds a JSON null must be left out as well.
  v.Field("job_id", j.job_id)
      .Field("project", j.project)
      .Field("state", j.state)
      .Field("step", j.step)
      .Field("started_at", j.started_at)
      .Field("ended_at", j.ended_at, kOmit)
      .Field("first_time", j.first_time)
      .Field("steps", j.steps)
      .Field("release_id", j.release_id, kOmit)
      .Field("error", j.error, kOmit)
      .Field("safety", j.safety, kOmit)
      .Field("approval_required", j.approval_required, HeldJson{});
}
template <class V>
void Fields(V& v, Selftest& t) {
  v.Field("ok", t.ok).Field("step", t.step, kOmit).Field("msg", t.msg, kOmit).Field("log", t.log, kOmit).Field(
      "time", t.time);
}
template <class V>
void Fields(V& v, Exists& e) {
  v.Field("project", e.project).Field("name", e.name).Field("address", e.address).Field("source", e.source, kOmit);
}
template <class V>
void Fields(V& v, AddRequest& r) {
  // Each member is optional, so the encoded request shows just what was given. A body of
  // {"empty":true,"name":"blog"} is handed on as {"name":"blog","empty":true}, in the order listed
  // here.
  v.Field("path", r.path, kOmit)
      .Field("upload_id", r.upload_id, kOmit)
      .Field("git_url", r.git_url, kOmit)
      .Field("ref", r.ref, kOmit)
      .Field("name", r.name, kOmit)
      .Field("on_exists", r.on_exists, kOmit)
      .Field("into", r.into, kOmit)
      .Field("empty", r.empty, kOmit)
      .Field("from_machine", r.from_machine, kOmit)
      .Field("from_path", r.from_path, kOmit);
}
template <class V>
void Fields(V& v, Upload& u) {
  // "exists" is null, not left out, when no app has the name.
  v.Field("upload_id", u.upload_id).Field("kind", u.kind).Field("name", u.name).Field("exists", u.exists);
}

Json ToJSON(const Domain& v) { return json::Encode(v); }
Json ToJSON(const Resources& v) { return json::Encode(v); }
Json ToJSON(const MakeRoom& v) { return json::Encode(v); }
Json ToJSON(const PausedBy& v) { return json::Encode(v); }
void DecodeFields(json::Decoder& d, RoomChange& v) { json::ReadFields(d, v); }
void DecodeFields(json::Decoder& d, MakeRoom& v) { json::ReadFields(d, v); }
void DecodeFields(json::Decoder& d, PausedBy& v) { json::ReadFields(d, v); }
Json ToJSON(const Database& v) { return json::Encode(v); }
Json ToJSON(const ProtectionSummary& v) { return json::Encode(v); }
Json ToJSON(const Project& v) { return json::Encode(v); }
Json ToJSON(const JobStep& v) { return json::Encode(v); }
Json ToJSON(const Safety& v) { return json::Encode(v); }
Json ToJSON(const Job& v) { return json::Encode(v); }
Json ToJSON(const Selftest& v) { return json::Encode(v); }
Json ToJSON(const Exists& v) { return json::Encode(v); }
Json ToJSON(const Upload& v) { return json::Encode(v); }
Json ToJSON(const AddRequest& v) { return json::Encode(v); }
Json ToJSON(const AppGitToken& v) { return json::Encode(v); }

void DecodeFields(base::json::Decoder& d, Resources& r) { json::ReadFields(d, r); }
void DecodeFields(base::json::Decoder& d, AddRequest& r) { json::ReadFields(d, r); }

// Zero means "not set" for the three sizes, and each is filled on its own: 2 cpus with no memory
// given keeps the 2 and takes the standard memory. The two copies members stay as they are, and
// the record it is called on is not changed.
Resources Resources::Filled() const {
  Resources r = *this;
  if (r.cpus == 0) r.cpus = SizeStandard.cpus;
  if (r.ram_mb == 0) r.ram_mb = SizeStandard.ram_mb;
  if (r.disk_mb == 0) r.disk_mb = SizeStandard.disk_mb;
  return r;
}

// Built on the first call and shared after that, so the reference stays valid for callers. The
// transparent comparison lets them look up a string_view without making a string, and iteration
// runs by name: large, small, standard.
const std::map<std::string, Resources, std::less<>>& Sizes() {
  static const std::map<std::string, Resources, std::less<>> sizes = {
      {"small", SizeSmall}, {"standard", SizeStandard}, {"large", SizeLarge}};
  return sizes;
}

// ---- error records ----------------------------------------------------------

ExistsError::ExistsError(errors::Error err, Exists exists)
    : cause_(base::Err::Make<errors::Error>(std::move(err))), exists_(std::move(exists)) {}
std::string ExistsError::Message() const { return error().id + ": " + error().sentence; }
// Hands out the inner error as the cause, so code that walks the chain can find the plain
// errors::Error under this one.
std::vector<base::Err> ExistsError::Unwrap() const { return {cause_}; }

// The record is moved into a shared constant, so copies of the error point to one record instead
// of copying the JSON.
ApprovalRequired::ApprovalRequired(Json record) : record_(std::make_shared<const Json>(std::move(record))) {}
std::string ApprovalRequired::Message() const { return "approval required"; }
NoticeRequired::NoticeRequired(Json record) : record_(std::make_shared<const Json>(std::move(record))) {}
std::string NoticeRequired::Message() const {
  // The tests run from left to right and each guards the next: the key is looked up in an object
  // only, and read only once it is there and an integer. Anything else gives 0, so the message
  // reads "risk notice v0 not accepted".
  int64_t v = record_->is_object() && record_->contains("version") && (*record_)["version"].is_number_integer()
                  ? (*record_)["version"].get<int64_t>()
                  : 0;
  return "risk notice v" + std::to_string(v) + " not accepted";
}

const base::Err ErrNoticeVersion = base::New("notice version is not current");

const std::string& NoticeText() {
  // The lambda runs once, on the first call; later calls return the same finished string.
  static const std::string text = [] {
    std::string t =
        "{name} puts your apps on the public internet, served from this computer. Like any website, they'll get "
        "visits from bots looking for weak spots. Each app runs in its own sandbox, apart from your files, your "
        "home network and your other apps, so a problem in one app stays in that app. No sandbox is perfect, so "
        "{name} keeps it updated and never shares your keys. Your apps are online while this computer is on and "
        "connected. Your public address comes from Tailscale or Cloudflare, and they can suspend your account with "
        "them if an app is misused. You can take any app offline at any time.";
    // Searches from the start again after each replacement and stops when no placeholder is left.
    // The 6 is the length of "{name}", and the inserted name must not contain the placeholder or
    // the loop would not end.
    for (size_t at; (at = t.find("{name}")) != std::string::npos;) t.replace(at, 6, "Quorvane");
    return t;
  }();
  return text;
}

// ---- checks -----------------------------------------------------------------

std::string FreeName(const std::string& name, const std::function<bool(const std::string&)>& taken) {
  // A free name is returned unchanged. Otherwise numbering starts at 2: with "blog" and "blog-2"
  // taken the result is "blog-3". The loop has no upper limit, so taken must answer false for some
  // number.
  if (!taken(name)) return name;
  for (int64_t n = 2;; ++n) {
    std::string c = name + "-" + std::to_string(n);
    if (!taken(c)) return c;
  }
}

// Gives a word that can stand in a shell command without quotes. "my-blog" is used as it is; "my
// blog" has a space and "-x" would read as an option, so both give the id instead.
std::string CommandApp(const std::string& name, const std::string& id) {
  static const re2::RE2 shell_word(R"(^[A-Za-z0-9][A-Za-z0-9._-]*$)");
  return re2::RE2::FullMatch(name, shell_word) ? name : id;
}

bool FromPathOK(std::string_view path) {
  // The limit counts bytes, not characters, and an empty path is refused, unlike in PathTextOK.
  if (path.empty() || path.size() > 4096) return false;
  size_t i = 0;
  while (i < path.size()) {
    base::Rune r = base::DecodeRune(path.substr(i));
    // A size of 1 marks a byte that isn't valid UTF-8. A real U+FFFD in the text takes three bytes
    // and passes.
    if (r.r == base::kRuneError && r.size == 1) return false;
    if (r.r <= 0x1f || (r.r >= 0x7f && r.r <= 0x9f)) return false;
    i += r.size;
  }
  return true;
}

// Rebuilds the "app already exists" error from an HTTP answer. An empty Err means the answer is
// not of that kind, so the caller has to handle the status in its own way.
base::Err ExistsFrom(int status, std::string_view body) {
  if (status != 409) return {};
  auto v = base::json::ParseLenient(body);
  if (!v || !v->is_object()) return {};
  const Json& j = *v;
  // A missing member or one of another type reads as empty, so an odd body can't make the lookup
  // throw.
  auto str = [&](const char* k) -> std::string {
    auto it = j.find(k);
    return it != j.end() && it->is_string() ? it->get<std::string>() : "";
  };
  auto ex = j.find("exists");
  // An id and an "exists" object are both required. A 409 for another reason, or one with "exists"
  // set to null, ends here.
  if (str("id").empty() || ex == j.end() || !ex->is_object()) return {};
  errors::Error e;
  e.id = str("id");
  e.project_id = str("project_id");
  e.release_id = str("release_id");
  e.category = str("category");
  e.step = str("step");
  e.sentence = str("sentence");
  // A time that can't be parsed leaves the field at its default instead of rejecting the whole
  // error.
  if (auto t = base::ParseRFC3339(str("time"))) e.time = *t;
  Exists x;
  auto es = [&](const char* k) -> std::string {
    auto it = ex->find(k);
    return it != ex->end() && it->is_string() ? it->get<std::string>() : "";
  };
  x.project = es("project");
  x.name = es("name");
  x.address = es("address");
  x.source = es("source");
  return base::Err::Make<ExistsError>(std::move(e), std::move(x));
}

bool UsernameLooksLikeAddress(std::string_view user) {
  if (user.find('/') != std::string_view::npos) return true;
  if (user.find('@') != std::string_view::npos) return false;
  size_t dot = user.rfind('.');
  if (dot == std::string_view::npos) return false;
  static const re2::RE2 top(R"(^[A-Za-z]{2,}$)");
  return re2::RE2::FullMatch(user.substr(dot + 1), top);
}

bool TailscaleKeyOK(std::string_view key) {
  static const re2::RE2 re(R"(^tskey-auth-[A-Za-z0-9_-]+$)");
  // The limit of 512 covers the whole key with its prefix, and is tested before the pattern runs.
  return key.size() <= 512 && re2::RE2::FullMatch(key, re);
}

// Splits a version into its numbers: " v1.2.3" gives 1, 2 and 3. One leading "v" is dropped, after
// the white space around the text.
std::optional<std::vector<int64_t>> VersionParts(std::string_view v) {
  while (!v.empty() && std::isspace(static_cast<unsigned char>(v.front()))) v.remove_prefix(1);
  while (!v.empty() && std::isspace(static_cast<unsigned char>(v.back()))) v.remove_suffix(1);
  if (!v.empty() && v.front() == 'v') v.remove_prefix(1);
  std::vector<int64_t> out;
  for (;;) {
    size_t dot = v.find('.');
    std::string_view part = v.substr(0, dot);
    int64_t n = 0;
    auto [p, ec] = std::from_chars(part.data(), part.data() + part.size(), n);
    // from_chars stops at the first character that is no digit, so p short of the end refuses
    // "2-rc1". The error code covers numbers too large for 64 bits, and the empty test catches
    // "1..2" and a trailing dot.
    if (part.empty() || ec != std::errc() || p != part.data() + part.size() || n < 0) return std::nullopt;
    out.push_back(n);
    if (dot == std::string_view::npos) break;
    v.remove_prefix(dot + 1);
  }
  // A single number such as "7" is not taken as a version.
  if (out.size() < 2) return std::nullopt;
  return out;
}

#ifndef QV_INSTALL_SCRIPT_URL
// A build can set its own value, which must be a string literal because the command below joins it
// to its neighbours at compile time.
#define QV_INSTALL_SCRIPT_URL "https://quorvane.dev/install.sh"
#endif

std::string ClientInstallCommand() { return "curl -fsSL " QV_INSTALL_SCRIPT_URL " | sh -s -- --cli"; }

// Compares number by number, so 1.9 is older than 1.10. If either text is no version the answer is
// false, which means false does not prove that a is current.
bool OlderThan(std::string_view a, std::string_view b) {
  auto pa = VersionParts(a), pb = VersionParts(b);
  if (!pa || !pb) return false;
  size_t n = std::max(pa->size(), pb->size());
  for (size_t i = 0; i < n; ++i) {
    // The shorter version is filled up with zeros, so 1.2 and 1.2.0 are equal and neither is
    // older.
    int64_t x = i < pa->size() ? (*pa)[i] : 0;
    int64_t y = i < pb->size() ? (*pb)[i] : 0;
    if (x != y) return x < y;
  }
  return false;
}

// Accepts valid UTF-8 without control characters. Empty text passes, which hAddProject relies on
// when it checks all its text members, set or not; there is no length limit here.
bool PathTextOK(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    base::Rune ru = base::DecodeRune(s.substr(i));
    if (ru.r == base::kRuneError && ru.size <= 1) return false;
    // Refuses the codes below the space, and 0x7f up to 0x9f. The no-break space at 0xa0 is the
    // first one allowed again, so "é" and other scripts pass.
    if (ru.r < 0x20 || (ru.r >= 0x7f && ru.r < 0xa0)) return false;
    i += static_cast<size_t>(ru.size);
  }
  return true;
}

}  // namespace qv::api
