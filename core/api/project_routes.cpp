// Adding apps, and an app's git token for its private repository.

#include <re2/re2.h>

#include "base/json_value.h"
#include "base/text.h"
#include "core/api/git.h"
#include "core/api/handler_kit.h"

namespace qv::api {

// Keeps the visible ASCII bytes from '!' to '~', so spaces, control bytes and both bytes of an "é"
// drop out. The cut comes after this filter, so 60 counts kept bytes and can't split a character;
// the ellipsis is added on top of the 60.
std::string CleanRef(std::string_view ref) {
  std::string out;
  for (char c : ref)
    if (c >= '!' && c <= '~') out += c;
  if (out.size() > 60) out = out.substr(0, 60) + "\u2026";
  return out;
}

namespace kit {

Answer hAddProject(Req& r) {
  auto* projects = Want<ProjectsBackend>(r);
  if (!projects) return NotFound();
  AddRequest in;
  if (!r.Decode(in)) return BadRequest();
  // Each of these ends up as a path or a name on this computer.
  for (const std::string* t : {&in.path, &in.name, &in.into, &in.upload_id, &in.from_path, &in.git_url, &in.ref})
    if (!PathTextOK(*t)) return BadRequest();
  // Each non-empty source counts as 1: a path together with a git link gives 2. An empty app needs
  // 0 and the other kind exactly 1.
  int sources = !in.path.empty() + !in.upload_id.empty() + !in.git_url.empty();
  if (in.empty) {
    if (sources != 0 || in.name.empty() || !in.ref.empty() || !in.on_exists.empty() || !in.into.empty() ||
        !in.from_machine.empty() || !in.from_path.empty())
      return BadRequest();
    return Map(r, "", projects->AddProject(r.ctx, ToJSON(in)));
  }
  if (sources != 1) return BadRequest();
  if (!in.ref.empty() && in.git_url.empty()) return BadRequest();
  if (!in.path.empty() && in.path.front() != '/') return BadRequest();
  if (!in.on_exists.empty() && in.on_exists != "update" && in.on_exists != "new") return BadRequest();
  // Either field brings in the check of both, so a from_path alone is refused because the blank
  // from_machine doesn't match 32 hex digits.
  if (!in.from_machine.empty() || !in.from_path.empty()) {
    static const re2::RE2 machine_re("^[0-9a-f]{32}$");
    if (in.upload_id.empty() || !re2::RE2::FullMatch(in.from_machine, machine_re) || !FromPathOK(in.from_path))
      return BadRequest();
  }
  if (!in.git_url.empty()) {
    if (!ParseGitURL(in.git_url)) return Refuse(422, "QV-GIT-001");
    // The refusal repeats the ref to the caller, so it goes through CleanRef first.
    if (!in.ref.empty() && !GitRefOK(in.ref)) return Server::Refuse(422, "QV-GIT-004", {{"ref", CleanRef(in.ref)}});
  }
  if (!in.path.empty()) {
    // Only local users and full-control tokens add apps from a path on
    // this computer: a token's holder may be somewhere else entirely.
    if (auto [g, has] = GrantFrom(r.ctx); has && g.kind != kKindMaster) return Forbidden();
    // Cleaning comes after the check for a leading slash and before encoding, so the backend gets
    // "/home/ann/blog" for "/home/ann/site/../blog/".
    in.path = base::CleanSlashPath(in.path);
  }
  return Map(r, "", projects->AddProject(r.ctx, ToJSON(in)));
}

namespace {

struct GitTokenBody {
  std::string host;
  std::string token;
};
void DecodeFields(base::json::Decoder& d, GitTokenBody& b) { d.Field("host", b.host).Field("token", b.token); }

// One line for a change of an app's git token; it names the host, never
// the token.
void AuditGitToken(Req& r, std::string action, const std::string& app, const std::string& host) {
  AuditLine l = CallerLine(r, std::move(action));
  l.project = app;
  l.via = ViaWord(Classify(l.session));
  l.result = "ok";
  l.host = host;
  r.s.WriteAudit(l);
}

}  // namespace

Answer hAppGitToken(Req& r) {
  auto* git = Want<GitTokenBackend>(r);
  if (!git) return NotFound();
  std::string id = r.Param("id");
  auto t = git->GetAppGitToken(r.ctx, id);
  if (!t) return r.s.Result(id, nullptr, t.error());
  // Two levels: an error in t was answered above, while a success holding no token is a 200 with a
  // null git_token.
  return Answer::Value(200, Json{{"git_token", *t ? ToJSON(**t) : Json(nullptr)}});
}

Answer hSetAppGitToken(Req& r) {
  auto* git = Want<GitTokenBackend>(r);
  if (!git) return NotFound();
  GitTokenBody in;
  if (!r.Decode(in)) return BadRequest();
  auto host = NormalizeGitHost(in.host);
  // The test of host comes first because *host is read below; the backend and the audit line both
  // get the normalized host, not the text as sent.
  if (!host || !GitHostOK(in.host) || !GitTokenOK(in.token)) return Refuse(400, "QV-GIT-007");
  std::string id = r.Param("id");
  St st = git->SetAppGitToken(r.ctx, id, *host, in.token);
  // Written after the backend has agreed, so a refused or failed change leaves no audit line.
  if (st) AuditGitToken(r, "app_git_token_add", id, *host);
  return MapStatus(r, id, st);
}

Answer hDeleteAppGitToken(Req& r) {
  auto* git = Want<GitTokenBackend>(r);
  if (!git) return NotFound();
  std::string id = r.Param("id");
  St st = git->DeleteAppGitToken(r.ctx, id);
  // The request carries no host to name here, so the line gets an empty one.
  if (st) AuditGitToken(r, "app_git_token_remove", id, "");
  return MapStatus(r, id, st);
}

}  // namespace kit
}  // namespace qv::api
