// What a request gets back: answers, the mapping of an operation's outcome
// to one, the owner approvals a gated operation files, and the JSON writer.

#include <map>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <openssl/sha.h>

#include "base/http/http.h"
#include "base/http/server.h"
#include "base/json.h"
#include "base/json_value.h"
#include "core/api/approvals.h"
#include "core/api/handler_kit.h"
#include "core/api/server.h"

namespace qv::api {
namespace {

// Each byte becomes two digits, padded with a zero (5 gives "05"), so a 32-byte SHA-256 digest is
// always 64 characters.
std::string Hex64(const unsigned char* d, size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s += fmt::format("{:02x}", d[i]);
  return s;
}

}  // namespace

Answer Answer::None(int status) {
  Answer a;
  a.status = status;
  return a;
}

// The value is held as shared and const, so copies of the answer share one Json that none of them
// can change.
Answer Answer::Value(int status, Json v) {
  Answer a;
  a.status = status;
  a.kind = Kind::kJson;
  a.value = std::make_shared<const Json>(std::move(v));
  return a;
}

// Returns a reference, so an answer without a value needs a null that outlives the call; the
// static one serves them all.
const Json& Answer::json() const {
  static const Json null;
  return value ? *value : null;
}

Json Server::Catalog(errors::Id id, const std::map<std::string, std::string>& fill) { return CatalogOf(id, fill); }

// An unknown id falls back to the general QV-MACHINE-004, so the caller still gets a worded error.
// That id must stay in the catalog, as the result is used without another check.
Json Server::CatalogOf(std::string_view id, const std::map<std::string, std::string>& fill) {
  auto e = errors::New(id);
  if (!e) e = errors::New("QV-MACHINE-004");
  e->Fill(fill);
  return errors::ToJSON(*e);
}

Answer Server::Refuse(int status, errors::Id id, const std::map<std::string, std::string>& fill) {
  return Answer::Value(status, Catalog(id, fill));
}

// The order is from the most telling error to the least: an error with its own wording keeps it, a
// Refusal brings its status, and the three plain errors map to 400, 404 and 403. Anything else is
// logged here and answered with a general 500, so its text reaches the log and not the caller.
Answer Server::Fail(const base::Err& err) {
  if (const auto* ex = base::As<ExistsError>(err)) {
    Json j = errors::ToJSON(ex->error());
    j["exists"] = ToJSON(ex->exists());
    return Answer::Value(409, std::move(j));
  }
  // A failure inside the daemon comes already worded (it names the action)
  // but is no refusal of what the caller asked.
  if (const auto* ce = base::As<errors::Error>(err))
    return Answer::Value(ce->id == errors::Id("QV-MACHINE-004") ? 500 : 422, errors::ToJSON(*ce));
  if (const auto* no = base::As<Refusal>(err)) return Refuse(no->status, no->id);
  if (base::Is(err, ErrBadRequest)) return Refuse(400, "QV-MACHINE-003");
  if (base::Is(err, ErrNotFound)) return Refuse(404, "QV-MACHINE-003");
  if (base::Is(err, ErrNotYours)) return Refuse(403, "QV-MACHINE-003");
  log_.Logf("api: {}", err.Message());
  return Refuse(500, "QV-MACHINE-004", {{"action", "that"}});
}

// Success with a null value is a 204 without a body, otherwise a 200. An error is not always a
// failure: a gated operation or a needed approval is a 202, and a needed notice is a 409 that
// carries its record. These are tested before Fail, which does not know them.
Answer Server::Result(std::string_view app_id, Json value, const base::Err& err) {
  if (!err) {
    if (value.is_null()) return Answer::None(204);
    return Answer::Value(200, std::move(value));
  }
  // No request is at hand here, so the approval gets an empty key and a repeated call files
  // another one. ResultFor passes the request and so avoids that.
  if (const auto* g = base::As<Gated>(err)) return Gate(nullptr, app_id, *g);
  if (const auto* ar = base::As<ApprovalRequired>(err))
    return Answer::Value(202, Json{{"approval_required", ar->record()}});
  if (const auto* nr = base::As<NoticeRequired>(err))
    return Answer::Value(409, Json{{"notice_required", nr->record()}});
  return Fail(err);
}

Answer Server::ResultFor(const Req& r, std::string_view app_id, Json value, const base::Err& err) {
  if (const auto* g = base::As<Gated>(err)) return Gate(&r, app_id, *g);
  return Result(app_id, std::move(value), err);
}

// Nothing is changed yet: the work in g.run is stored with the approval, and the caller gets its
// id, summary and expiry, but not the code.
Answer Server::Gate(const Req* r, std::string_view app_id, const Gated& g) {
  std::string key = RequestKey(r, g.action, app_id, g.key);
  auto p = approvals_->Request(key, g.action, std::string(app_id), g.summary, g.run);
  if (!p) return Fail(p.error());
  return Answer::Value(202, Json{{"pending_approval", ToJSON(*p)}});
}

// Names the caller and the operation in one hash, so that the same caller asking again gets the
// approval already pending. Without a request the key is empty, which Approvals::Request never
// matches.
std::string Server::RequestKey(const Req* r, std::string_view action, std::string_view app_id,
                               std::string_view key) {
  if (!r) return "";
  PeerInfo p = PeerFrom(r->ctx);
  auto [g, has] = GrantFrom(r->ctx);
  std::string text;
  // The zero byte keeps neighbouring fields apart; without it "ab" and "c" would give the same
  // text as "a" and "bc".
  auto add = [&](std::string_view v, bool last = false) {
    text += v;
    if (!last) text += '\0';
  };
  add(std::to_string(p.present ? p.cred.uid : 0));
  add(p.present ? p.session : "");
  // Tells a request without a grant from one whose grant fields are all empty.
  add(has ? "true" : "false");
  add(g.kind);
  add(g.name);
  add(g.codev);
  add(action);
  add(app_id);
  add(key, true);
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), d);
  return Hex64(d, sizeof d);
}

void WriteJSON(http::Exchange& w, int status, const Json& value) {
  // The body is built whole before the headers because its length, final newline included, goes
  // into Content-Length.
  std::string body = base::json::Marshal(value) + "\n";
  http::Headers h;
  h.Set("Content-Type", "application/json");
  h.Set("Content-Length", std::to_string(body.size()));
  if (!w.WriteHeader(status, h)) return;
  (void)w.Write(body);
}

void WriteCatalog(http::Exchange& w, int status, errors::Id id) { WriteJSON(w, status, Server::Catalog(id)); }

namespace kit {

Answer MapError(Req& r, std::string_view app, const base::Err& err) { return r.s.Result(app, nullptr, err); }

// Success becomes an empty error with a null value, which Result answers with 204.
Answer MapStatus(Req& r, std::string_view app, const base::Status& st) {
  return r.s.Result(app, nullptr, st ? base::Err{} : st.error());
}

Json List(const std::vector<Json>& items) {
  // Starts as an array so that no items give [] and not null.
  Json a = Json::array();
  for (const auto& x : items) a.push_back(x);
  return a;
}

void ListIn(Json& j, const char* key) {
  // A missing or null field becomes []; a field that has a value, and a j that is no object, stay
  // as they are.
  if (j.is_object() && (!j.contains(key) || j[key].is_null())) j[key] = Json::array();
}

}  // namespace kit
}  // namespace qv::api
