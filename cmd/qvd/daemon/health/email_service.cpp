// The e-mail service's HTTP API as the daemon calls it, over libcurl: TLS
// 1.2 or later, 15 seconds for a whole exchange, redirects taken as the
// answer, and each answer read only up to a size fit for what it holds.
#include "cmd/qvd/daemon/health/email_service.h"

#include "base/curl/curl.h"
#include "base/json_value.h"
#include "cmd/qvd/daemon/model/answers.h"

namespace qv::daemon {

using Json = base::json::Value;

namespace {

constexpr size_t kSendAnswer = 65536;
constexpr size_t kDomainAnswer = 262144;

struct Exchange {
  bool made = false;      // the request could be made
  bool answered = false;  // an answer came
  long status = 0;
  std::string body;
};

Exchange Call(const base::Context& ctx, const std::string& ca, const std::string& method, const std::string& url,
              const std::vector<std::string>& headers, const std::string* body, size_t limit) {
  Exchange ex;
  curl::List heads;  // before the handle: it outlives the handle's use of it
  curl::Easy h;
  if (!h) return ex;
  CURL* c = h.get();
  for (const auto& line : headers) heads.Add(line);
  // No "Expect: 100-continue" wait on a small body.
  heads.Add("Expect:");
  // Keeps the first limit bytes; past them the transfer stops, and what was
  // read is the answer.
  curl::Body answer(limit, true);
  curl::Apply(c, url, {.protocols = "https", .redirects = 0, .tls12 = true, .ca_file = ca, .total_ms = 15000});
  curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
  if (body != nullptr) {
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body->data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
  } else if (method == "POST") {
    // An empty body, said so, without the form type curl would name.
    heads.Add("Content-Type:");
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, "");
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
  } else if (method == "GET") {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  }
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, heads.get());
  answer.Attach(c);
  curl::StopWith(c, ctx);
  ex.made = true;
  const CURLcode rc = curl_easy_perform(c);
  ex.status = curl::Status(c);
  // An answer cut at the size limit is still the answer; any other failure
  // before the end of the body means none came.
  ex.answered = ex.status != 0 && (rc == CURLE_OK || (rc == CURLE_WRITE_ERROR && answer.over));
  if (!ex.answered) ex.status = 0;
  ex.body = std::move(answer.text);
  return ex;
}

std::vector<std::string> Heads(const std::string& key, bool json) {
  std::vector<std::string> h = {"Authorization: Bearer " + key, "User-Agent: quorvane"};
  if (json) h.push_back("Content-Type: application/json");
  return h;
}

// A text field of an answer; anything else is empty.
std::string Field(const Json& j, const char* name) {
  if (!j.is_object()) return "";
  auto it = j.find(name);
  return it != j.end() && it->is_string() ? it->get<std::string>() : "";
}

void DecodeDomain(const Json& j, ResendDomain& d) {
  if (!j.is_object()) return;
  d.id = Field(j, "id");
  d.status = Field(j, "status");
  d.records.clear();
  auto it = j.find("records");
  if (it == j.end() || !it->is_array()) return;
  for (const auto& r : *it) {
    ResendRecord rec;
    rec.type = Field(r, "type");
    rec.name = Field(r, "name");
    rec.value = Field(r, "value");
    rec.status = Field(r, "status");
    if (r.is_object() && r.contains("priority") && r["priority"].is_number_integer()) {
      rec.priority = r["priority"].get<int64_t>();
    }
    d.records.push_back(std::move(rec));
  }
}

}  // namespace

Resend::Resend(std::string base, std::string ca_file) : base_(std::move(base)), ca_(std::move(ca_file)) {
  if (base_.empty()) base_ = kResendBase;
  while (!base_.empty() && base_.back() == '/') base_.pop_back();
}

std::pair<std::string, base::Err> Resend::Send(const base::Context& ctx, const std::string& key, const Mail& m) const {
  const auto unreachable = [] { return Catalogued(CatalogErr("QV-EMAIL-003", {}, "")); };
  Json body = Json::object();
  body["from"] = m.from;
  body["to"] = Json::array({m.to});
  body["subject"] = m.subject;
  if (m.html.empty() || !m.text.empty()) body["text"] = m.text;
  if (!m.html.empty()) body["html"] = m.html;
  std::string text;
  try {
    text = body.dump();
  } catch (const std::exception&) {
    return {"the request couldn't be made", unreachable()};
  }
  auto heads = Heads(key, true);
  if (!m.key.empty()) heads.push_back("Idempotency-Key: " + m.key);
  Exchange ex = Call(ctx, ca_, "POST", base_ + "/emails", heads, &text, kSendAnswer);
  if (!ex.made) return {"the request couldn't be made", unreachable()};
  if (!ex.answered) return {"no answer", unreachable()};
  return ReadSendAnswer(ex.status, ex.body, key, !m.key.empty());
}

DomainAnswer Resend::DomainCall(const base::Context& ctx, const std::string& key, const std::string& method,
                                const std::string& path, const Json* request, ResendDomain* answer) const {
  std::string text;
  if (request != nullptr) {
    try {
      text = request->dump();
    } catch (const std::exception& e) {
      return {0, "", base::New(std::string("email: encode the request: ") + e.what())};
    }
  }
  Exchange ex = Call(ctx, ca_, method, base_ + path, Heads(key, request != nullptr), request ? &text : nullptr,
                     kDomainAnswer);
  if (!ex.made) return {0, "", base::New("email: the request couldn't be made")};
  if (!ex.answered) return {0, "", base::New("email: Resend didn't answer")};
  return ReadDomainAnswer(ex.status, ex.body, key, answer);
}

std::pair<std::string, base::Err> ReadSendAnswer(long status, std::string_view body, const std::string& key,
                                                 bool keyed) {
  const auto unreachable = [] { return Catalogued(CatalogErr("QV-EMAIL-003", {}, "")); };
  Json j = Json::parse(body, nullptr, false);
  const std::string name = Field(j, "name"), id = CleanWord(Field(j, "id"), key);
  std::string detail = "Resend answered " + std::to_string(status);
  if (std::string n = CleanWord(name, key); !n.empty()) detail += " " + n;
  const long s = status;
  if (s == 200 || s == 201) {
    if (!id.empty()) detail += " id " + id;
    return {detail, {}};
  }
  if (s == 409 && name == "invalid_idempotent_request" && keyed) {
    return {detail + " (sent before under this key)", {}};
  }
  if (s == 403 && name == "validation_error") return {detail, Catalogued(CatalogErr("QV-EMAIL-002", {}, ""))};
  if (s == 401 || s == 403) return {detail, Catalogued(CatalogErr("QV-EMAIL-001", {}, ""))};
  if (s == 429) return {detail, Catalogued(CatalogErr("QV-EMAIL-004", {}, ""))};
  return {detail, unreachable()};
}

DomainAnswer ReadDomainAnswer(long status, std::string_view body, const std::string& key, ResendDomain* answer) {
  Json j = Json::parse(body, nullptr, false);
  if (status >= 200 && status <= 299) {
    if (answer != nullptr && j.is_object()) DecodeDomain(j, *answer);
    return {static_cast<int>(status), "", {}};
  }
  return {static_cast<int>(status), CleanWord(Field(j, "name"), key), {}};
}

namespace {

// text with key taken out wherever it stands, also where taking one out
// joins the text around it into another.
std::string Without(std::string_view text, std::string_view key) {
  std::string out;
  for (char ch : text) {
    out += ch;
    if (!key.empty() && out.size() >= key.size() && std::string_view(out).substr(out.size() - key.size()) == key)
      out.resize(out.size() - key.size());
  }
  return out;
}

bool WordChar(char ch) {
  return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '-' || ch == '_';
}

}  // namespace

// The key is taken out before the word is cut down to its characters and
// again after, since dropping a character can join the key back together.
std::string CleanWord(std::string_view word, std::string_view key) {
  std::string kept;
  for (char ch : Without(word, key))
    if (WordChar(ch)) kept += ch;
  std::string key_kept;
  for (char ch : key)
    if (WordChar(ch)) key_kept += ch;
  std::string out = key_kept.size() == key.size() ? Without(kept, key_kept) : kept;
  if (out.size() > 64) out.resize(64);
  return out;
}

errors::Error DomainErr(int status, const std::string& name, const std::string& domain, bool adding) {
  if (status == 401 && name == "restricted_api_key") return CatalogErr("QV-EMAIL-012", {}, "");
  if (adding && status == 403 && name == "validation_error") return CatalogErr("QV-EMAIL-008", {{"domain", domain}}, "");
  if (status == 401 || status == 403) return CatalogErr("QV-EMAIL-001", {}, "");
  if (adding || status != 404) return CatalogErr("QV-EMAIL-013", {}, "");
  return CatalogErr("QV-EMAIL-014", {{"domain", domain}}, "");
}

}  // namespace qv::daemon
