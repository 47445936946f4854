#include "core/api/records.h"

#include <cctype>
#include <charconv>

#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include "base/json.h"
#include "base/text.h"

namespace qv::api {

using base::json::SetArray;
using base::json::SetIf;

std::string TimeText(Time t) { return base::FormatRFC3339(t); }

namespace {

Json ToJSON(const RoomChange& v) {
  Json j = Json::object();
  j["project"] = v.project;
  j["name"] = v.name;
  j["what"] = v.what;
  j["why"] = v.why;
  SetIf(j, "copies_before", v.copies_before);
  return j;
}

Json ToJSON(const Worker& v) { return Json{{"name", v.name}, {"state", v.state}}; }

template <class T>
Json Array(const std::vector<T>& items) {
  Json a = Json::array();
  for (const auto& x : items) {
    if constexpr (std::is_same_v<T, std::string>) {
      a.push_back(x);
    } else {
      a.push_back(ToJSON(x));
    }
  }
  return a;
}

void SetTimeIf(Json& j, const char* key, Time t) {
  if (t != Time{}) j[key] = TimeText(t);
}

void SetErrorIf(Json& j, const char* key, const std::optional<errors::Error>& e) {
  if (e) j[key] = errors::ToJSON(*e);
}

}  // namespace

Resources Resources::Filled() const {
  Resources r = *this;
  if (r.cpus == 0) r.cpus = SizeStandard.cpus;
  if (r.ram_mb == 0) r.ram_mb = SizeStandard.ram_mb;
  if (r.disk_mb == 0) r.disk_mb = SizeStandard.disk_mb;
  return r;
}

void DecodeFields(base::json::Decoder& d, Resources& r) {
  d.Field("cpus", r.cpus).Field("ram_mb", r.ram_mb).Field("disk_mb", r.disk_mb).Field("copies", r.copies).Field(
      "copies_max", r.copies_max);
}

const std::map<std::string, Resources, std::less<>>& Sizes() {
  static const std::map<std::string, Resources, std::less<>> sizes = {
      {"small", SizeSmall}, {"standard", SizeStandard}, {"large", SizeLarge}};
  return sizes;
}

Json ToJSON(const Domain& v) {
  Json j = Json::object();
  j["name"] = v.name;
  j["route_state"] = v.route_state;
  j["cert"] = v.cert;
  SetIf(j, "address", v.address);
  if (!v.nameservers.empty()) j["nameservers"] = Array(v.nameservers);
  SetIf(j, "registrar", v.registrar);
  SetErrorIf(j, "error", v.error);
  SetIf(j, "only_address", v.only_address);
  return j;
}

Json ToJSON(const Resources& v) {
  Json j = Json::object();
  j["cpus"] = v.cpus;
  j["ram_mb"] = v.ram_mb;
  j["disk_mb"] = v.disk_mb;
  SetIf(j, "copies", v.copies);
  SetIf(j, "copies_max", v.copies_max);
  return j;
}

Json ToJSON(const MakeRoom& v) {
  Json j = Json::object();
  j["by"] = v.by;
  j["since"] = TimeText(v.since);
  j["ends"] = TimeText(v.ends);
  j["hours"] = v.hours;
  j["changes"] = Array(v.changes);
  return j;
}

Json ToJSON(const Database& v) {
  Json j = Json::object();
  j["postgres"] = v.postgres;
  j["redis"] = v.redis;
  SetIf(j, "postgis", v.postgis);
  SetIf(j, "supabase", v.supabase);
  SetIf(j, "backend", v.backend);
  if (!v.kept.empty()) j["kept"] = Array(v.kept);
  return j;
}

Json ToJSON(const ProtectionSummary& v) {
  Json j = Json::object();
  j["level"] = v.level;
  j["covers"] = Json{{"mistake", v.covers.mistake}, {"disk", v.covers.disk},
                     {"machine", v.covers.machine}, {"fire", v.covers.fire}};
  SetIf(j, "next_step", v.next_step);
  if (v.last_check) j["last_check"] = Json{{"ok", v.last_check->ok}};
  return j;
}

Json ToJSON(const Project& v) {
  Json j = Json::object();
  j["id"] = v.id;
  j["name"] = v.name;
  j["path"] = v.path;
  j["state"] = v.state;
  SetIf(j, "address", v.address);
  SetIf(j, "preview_url", v.preview_url);
  SetIf(j, "release", v.release);
  if (!v.domains.empty()) j["domains"] = Array(v.domains);
  SetErrorIf(j, "error", v.error);
  SetErrorIf(j, "last_publish_error", v.last_publish_error);
  SetIf(j, "kind", v.kind);
  SetIf(j, "kind_label", v.kind_label);
  SetIf(j, "job_id", v.job_id);
  SetIf(j, "empty", v.empty);
  SetIf(j, "taken_offline", v.taken_offline);
  if (!v.waiting_for_keys.empty()) j["waiting_for_keys"] = Array(v.waiting_for_keys);
  SetIf(j, "tailscale_off", v.tailscale_off);
  if (v.resources) j["resources"] = ToJSON(*v.resources);
  SetIf(j, "copies_now", v.copies_now);
  SetIf(j, "priority", v.priority);
  if (v.make_room) j["make_room"] = ToJSON(*v.make_room);
  if (v.paused_by) j["paused_by"] = Json{{"project", v.paused_by->project}, {"name", v.paused_by->name}};
  SetIf(j, "host_service", v.host_service);
  SetIf(j, "revalidate_s", v.revalidate_s);
  if (v.database) j["database"] = ToJSON(*v.database);
  if (!v.workers.empty()) j["workers"] = Array(v.workers);
  if (v.updates) {
    Json u = Json::object();
    u["git_push"] = v.updates->git_push;
    SetIf(u, "failed_commit", v.updates->failed_commit);
    j["updates"] = std::move(u);
  }
  if (v.source) {
    Json s = Json::object();
    s["kind"] = v.source->kind;
    s["git_url"] = v.source->git_url;
    SetIf(s, "ref", v.source->ref);
    j["source"] = std::move(s);
  }
  if (v.git_token)
    j["git_token"] = ToJSON(*v.git_token);
  if (v.protection) j["protection"] = ToJSON(*v.protection);
  if (v.usage) {
    Json u = Json::object();
    SetIf(u, "cpu_pct", v.usage->cpu_pct);
    SetIf(u, "ram_mb", v.usage->ram_mb);
    u["requests_hour"] = v.usage->requests_hour;
    j["usage"] = std::move(u);
  }
  SetIf(j, "made_by", v.made_by);
  SetIf(j, "app_tokens", v.app_tokens);
  SetIf(j, "name_taken", v.name_taken);
  return j;
}

Json ToJSON(const JobStep& v) {
  Json j = Json::object();
  j["step"] = v.step;
  j["started_at"] = TimeText(v.started_at);
  SetTimeIf(j, "ended_at", v.ended_at);
  SetIf(j, "detail", v.detail);
  return j;
}

Json ToJSON(const Safety& v) {
  Json j = Json::object();
  j["public_count"] = v.public_count;
  j["examples"] = Array(v.examples);
  j["skipped_count"] = v.skipped_count;
  j["public_files"] = Array(v.public_files);
  j["skipped_files"] = Array(v.skipped_files);
  SetIf(j, "truncated", v.truncated);
  SetIf(j, "archive_count", v.archive_count);
  if (!v.archives.empty()) j["archives"] = Array(v.archives);
  return j;
}

Json ToJSON(const Job& v) {
  Json j = Json::object();
  j["job_id"] = v.job_id;
  j["project"] = v.project;
  j["state"] = v.state;
  j["step"] = v.step;
  j["started_at"] = TimeText(v.started_at);
  SetTimeIf(j, "ended_at", v.ended_at);
  j["first_time"] = v.first_time;
  j["steps"] = Array(v.steps);
  SetIf(j, "release_id", v.release_id);
  SetErrorIf(j, "error", v.error);
  if (v.safety) j["safety"] = ToJSON(*v.safety);
  if (v.approval_required && !v.approval_required->is_null()) j["approval_required"] = *v.approval_required;
  return j;
}

Json ToJSON(const Selftest& v) {
  Json j = Json::object();
  j["ok"] = v.ok;
  SetIf(j, "step", v.step);
  SetIf(j, "msg", v.msg);
  SetIf(j, "log", v.log);
  j["time"] = TimeText(v.time);
  return j;
}

Json ToJSON(const Exists& v) {
  Json j = Json::object();
  j["project"] = v.project;
  j["name"] = v.name;
  j["address"] = v.address;
  SetIf(j, "source", v.source);
  return j;
}

Json ToJSON(const AppGitToken& v) {
  return Json{{"host", v.host}, {"added", base::FormatRFC3339Seconds(v.added)}};
}

void DecodeFields(base::json::Decoder& d, AddRequest& r) {
  d.Field("path", r.path)
      .Field("upload_id", r.upload_id)
      .Field("git_url", r.git_url)
      .Field("ref", r.ref)
      .Field("name", r.name)
      .Field("on_exists", r.on_exists)
      .Field("into", r.into)
      .Field("empty", r.empty)
      .Field("from_machine", r.from_machine)
      .Field("from_path", r.from_path);
}

Json ToJSON(const AddRequest& v) {
  Json j = Json::object();
  SetIf(j, "path", v.path);
  SetIf(j, "upload_id", v.upload_id);
  SetIf(j, "git_url", v.git_url);
  SetIf(j, "ref", v.ref);
  SetIf(j, "name", v.name);
  SetIf(j, "on_exists", v.on_exists);
  SetIf(j, "into", v.into);
  SetIf(j, "empty", v.empty);
  SetIf(j, "from_machine", v.from_machine);
  SetIf(j, "from_path", v.from_path);
  return j;
}

Json ToJSON(const Upload& v) {
  Json j = Json::object();
  j["upload_id"] = v.upload_id;
  j["kind"] = v.kind;
  j["name"] = v.name;
  j["exists"] = v.exists ? ToJSON(*v.exists) : Json(nullptr);
  return j;
}

// ---- error records ----------------------------------------------------------

ExistsError::ExistsError(errors::Error err, Exists exists)
    : cause_(base::Err::Make<errors::Error>(std::move(err))), exists_(std::move(exists)) {}
std::string ExistsError::Message() const { return error().id + ": " + error().sentence; }
std::vector<base::Err> ExistsError::Unwrap() const { return {cause_}; }

ApprovalRequired::ApprovalRequired(Json record) : record_(std::make_shared<const Json>(std::move(record))) {}
std::string ApprovalRequired::Message() const { return "approval required"; }
NoticeRequired::NoticeRequired(Json record) : record_(std::make_shared<const Json>(std::move(record))) {}
std::string NoticeRequired::Message() const {
  int64_t v = record_->is_object() && record_->contains("version") && (*record_)["version"].is_number_integer()
                  ? (*record_)["version"].get<int64_t>()
                  : 0;
  return "risk notice v" + std::to_string(v) + " not accepted";
}

const base::Err ErrNoticeVersion = base::New("notice version is not current");

const std::string& NoticeText() {
  static const std::string text = [] {
    std::string t =
        "{name} puts your apps on the public internet, served from this computer. Like any website, they'll get "
        "visits from bots looking for weak spots. Each app runs in its own sandbox, apart from your files, your "
        "home network and your other apps, so a problem in one app stays in that app. No sandbox is perfect, so "
        "{name} keeps it updated and never shares your keys. Your apps are online while this computer is on and "
        "connected. Your public address comes from Tailscale or Cloudflare, and they can suspend your account with "
        "them if an app is misused. You can take any app offline at any time.";
    for (size_t at; (at = t.find("{name}")) != std::string::npos;) t.replace(at, 6, "Quorvane");
    return t;
  }();
  return text;
}

// ---- checks -----------------------------------------------------------------

std::string FreeName(const std::string& name, const std::function<bool(const std::string&)>& taken) {
  if (!taken(name)) return name;
  for (int64_t n = 2;; ++n) {
    std::string c = name + "-" + std::to_string(n);
    if (!taken(c)) return c;
  }
}

std::string CommandApp(const std::string& name, const std::string& id) {
  static const re2::RE2 shell_word(R"(^[A-Za-z0-9][A-Za-z0-9._-]*$)");
  return re2::RE2::FullMatch(name, shell_word) ? name : id;
}

bool FromPathOK(std::string_view path) {
  if (path.empty() || path.size() > 4096) return false;
  size_t i = 0;
  while (i < path.size()) {
    base::Rune r = base::DecodeRune(path.substr(i));
    if (r.r == base::kRuneError && r.size == 1) return false;
    if (r.r <= 0x1f || (r.r >= 0x7f && r.r <= 0x9f)) return false;
    i += r.size;
  }
  return true;
}

base::Err ExistsFrom(int status, std::string_view body) {
  if (status != 409) return {};
  auto v = base::json::ParseLenient(body);
  if (!v || !v->is_object()) return {};
  const Json& j = *v;
  auto str = [&](const char* k) -> std::string {
    auto it = j.find(k);
    return it != j.end() && it->is_string() ? it->get<std::string>() : "";
  };
  auto ex = j.find("exists");
  if (str("id").empty() || ex == j.end() || !ex->is_object()) return {};
  errors::Error e;
  e.id = str("id");
  e.project_id = str("project_id");
  e.release_id = str("release_id");
  e.category = str("category");
  e.step = str("step");
  e.sentence = str("sentence");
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
  return key.size() <= 512 && re2::RE2::FullMatch(key, re);
}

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
    if (part.empty() || ec != std::errc() || p != part.data() + part.size() || n < 0) return std::nullopt;
    out.push_back(n);
    if (dot == std::string_view::npos) break;
    v.remove_prefix(dot + 1);
  }
  if (out.size() < 2) return std::nullopt;
  return out;
}

bool OlderThan(std::string_view a, std::string_view b) {
  auto pa = VersionParts(a), pb = VersionParts(b);
  if (!pa || !pb) return false;
  size_t n = std::max(pa->size(), pb->size());
  for (size_t i = 0; i < n; ++i) {
    int64_t x = i < pa->size() ? (*pa)[i] : 0;
    int64_t y = i < pb->size() ? (*pb)[i] : 0;
    if (x != y) return x < y;
  }
  return false;
}

std::optional<std::string_view> MinClient(const Route& r) {
  if (r == Route{"PUT", "/v1/projects/{id}/domain"}) return "1.0.11";
  if (r == Route{"DELETE", "/v1/projects/{id}/domains/{name}"}) return "1.0.9";
  return std::nullopt;
}

}  // namespace qv::api
