/*
 * Talks to Cloudflare's REST API over libcurl with a bearer token. A client method builds a path
 * with escaped parts and hands it to Do, which encodes JSON and calls Send; PutWorker calls Send
 * itself, since its body is multipart. Send performs the transfer and passes status and text to
 * ReadAnswer, which unwraps the envelope into a result or an APIError. The Read functions then
 * turn that result into typed records through Decode, where a misfit thrown by a decoder becomes
 * an ordinary error. Error texts from Cloudflare and libcurl go through Scrub before they are
 * kept.
 */
#include "qvd/frontdoor/cloudflare/client.h"

#include "base/curl/curl.h"
#include "base/hex.h"
#include "base/random.h"

namespace qv::cloudflare {

namespace {

// A text field; missing and null are empty, any other kind does not fit.
std::string Str(const Json& j, const char* key) {
  // A find on something other than an object reports nothing found instead of throwing, which is
  // why the decoders call Obj first: otherwise a bare string would decode as a record of empty
  // fields.
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return "";
  return it->get<std::string>();
}

// Same rule as Str for a list of strings: missing or null is empty, while a list holding one
// non-string throws and fails the whole decode.
std::vector<std::string> Strs(const Json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return {};
  return it->get<std::vector<std::string>>();
}

// Hands its argument back so the check can sit inside an expression, as DecodeTunnel does for each
// connection. The exception is turned into an error by Decode, so the decoders must run beneath
// it.
const Json& Obj(const Json& j) {
  if (!j.is_object()) throw std::invalid_argument("cloudflare: expected an object, got " + std::string(j.type_name()));
  return j;
}

Account DecodeAccount(const Json& j) {
  Obj(j);
  return {Str(j, "id"), Str(j, "name")};
}

Zone DecodeZone(const Json& j) {
  Obj(j);
  // The values are positional and must follow the order of Zone's fields; the closing {} is the
  // account, filled in below only when the answer carries one.
  Zone z{Str(j, "id"), Str(j, "name"), Str(j, "status"), Strs(j, "name_servers"), Str(j, "original_registrar"),
         Strs(j, "original_name_servers"), {}};
  if (auto it = j.find("account"); it != j.end() && !it->is_null()) z.account = DecodeAccount(*it);
  return z;
}

Tunnel DecodeTunnel(const Json& j) {
  Obj(j);
  Tunnel t{Str(j, "id"), Str(j, "name"), Str(j, "status"), Str(j, "token"), {}};
  if (auto it = j.find("connections"); it != j.end() && !it->is_null()) {
    // get_ref throws when the value is not an array. Looping over the JSON value directly would
    // accept an object too and walk its members as if they were connections.
    for (const auto& c : it->get_ref<const Json::array_t&>()) t.connections.push_back({Str(Obj(c), "colo_name")});
  }
  return t;
}

Record DecodeRecord(const Json& j) {
  Obj(j);
  Record r{Str(j, "id"), Str(j, "type"), Str(j, "name"), Str(j, "content"), false, Str(j, "comment")};
  // Missing or null leaves proxied false; a value that is not a boolean, such as the string
  // "true", throws rather than being converted.
  if (auto it = j.find("proxied"); it != j.end() && !it->is_null()) r.proxied = it->get<bool>();
  return r;
}

KVNamespace DecodeKV(const Json& j) {
  Obj(j);
  return {Str(j, "id"), Str(j, "title")};
}

// Decodes a result with f, a result that does not fit being the error.
template <class F>
auto Decode(const Json& j, F f) -> base::Result<decltype(f(j))> {
  // Both the JSON library's type errors and Obj's invalid_argument derive from std::exception, so
  // one handler covers them and no decoding exception reaches the callers.
  try {
    return f(j);
  } catch (const std::exception& e) {
    return base::New(std::string("cloudflare: the answer doesn't fit: ") + e.what());
  }
}

// T has to be named by the caller, as it can't be deduced from f. A null result counts as an empty
// list, and a single element that doesn't fit fails the whole list instead of being skipped.
template <class T, class F>
base::Result<std::vector<T>> DecodeList(const Json& j, F f) {
  return Decode(j, [&](const Json& a) {
    std::vector<T> out;
    if (a.is_null()) return out;
    for (const auto& e : a.get_ref<const Json::array_t&>()) out.push_back(f(e));
    return out;
  });
}

// Gives a libcurl failure text an error type of its own, so Send can wrap it as a cause in the
// same way as a context's error.
class CauseError : public base::ErrorBase {
 public:
  explicit CauseError(std::string m) : m_(std::move(m)) {}
  std::string Message() const override { return m_; }

 private:
  std::string m_;
};

// Cloudflare's own texts, with anything that echoes the token taken out, so
// the token can reach no log or answer through an error.
// The search goes on after each mark: a token that is part of the mark
// itself must not be found in it again.
std::string Scrub(std::string s, const std::string& token) {
  // An empty token would be found at every position, so the loop would never finish its work;
  // there is nothing to hide then anyway.
  if (token.empty()) return s;
  static constexpr std::string_view kMark = "[token]";
  // With token "ok", the text "ok ok" first becomes "[token] ok"; the search resumes at 7, just
  // past the mark, finds the second one at 8 and ends with "[token] [token]".
  for (size_t at = 0; (at = s.find(token, at)) != std::string::npos; at += kMark.size())
    s.replace(at, token.size(), kMark);
  return s;
}

}  // namespace

// Several messages are joined as "first; second". With none, as after an answer that was not JSON,
// the status is the only thing left to report.
std::string APIError::Message() const {
  if (messages.empty()) return "Cloudflare answered HTTP " + std::to_string(status);
  std::string out;
  for (size_t i = 0; i < messages.size(); ++i) {
    if (i > 0) out += "; ";
    out += messages[i];
  }
  return out;
}

base::Err MakeAPIError(int status, std::vector<std::string> messages) {
  return base::Err::Make<APIError>(status, std::move(messages));
}

const APIError* AsAPIError(const base::Err& err) { return base::As<APIError>(err); }

// An error that is not an APIError, such as a network failure, gives false: being unable to ask
// says nothing about the token.
bool IsUnauthorized(const base::Err& err) {
  const APIError* a = AsAPIError(err);
  return a != nullptr && a->Unauthorized();
}

// Either sign is enough: a listed connection counts whatever the status says, and "degraded" still
// counts as live. A tunnel without connections and with any other status is not.
bool Tunnel::Live() const { return !connections.empty() || status == "healthy" || status == "degraded"; }

Json ToJSON(const Record& r) {
  Json j = Json::object();
  // An empty id or comment is left out rather than sent as an empty string, so a new record goes
  // out without an id. proxied is always written, false included.
  if (!r.id.empty()) j["id"] = r.id;
  j["type"] = r.type;
  j["name"] = r.name;
  j["content"] = r.content;
  j["proxied"] = r.proxied;
  if (!r.comment.empty()) j["comment"] = r.comment;
  return j;
}

Json ToJSON(const IngressRule& r) {
  Json j = Json::object();
  // A rule without a hostname is Cloudflare's catch-all, so the key must be absent for it.
  if (!r.hostname.empty()) j["hostname"] = r.hostname;
  j["service"] = r.service;
  return j;
}

Json ToJSON(const WorkerMeta& m) {
  // Starts as an explicit array so that a worker without bindings sends [] and not null.
  Json b = Json::array();
  for (const auto& x : m.bindings) {
    Json e = {{"type", x.type}, {"name", x.name}};
    if (!x.namespace_id.empty()) e["namespace_id"] = x.namespace_id;
    if (!x.text.empty()) e["text"] = x.text;
    b.push_back(std::move(e));
  }
  return {{"main_module", m.main_module}, {"compatibility_date", m.compatibility_date}, {"bindings", b}};
}

namespace {

// The two escapes differ only in their plus mode: in a query a bare plus is commonly read as a
// space, in a path it is an ordinary character. Ids and names must go through the one that matches
// their place in the URL.
std::string Escape(std::string_view s, bool query) {
  return base::PercentEscape(s, query ? base::Plus::kSpace : base::Plus::kKept);
}

}  // namespace

std::string PathEscape(std::string_view s) { return Escape(s, false); }
std::string QueryEscape(std::string_view s) { return Escape(s, true); }

base::Status ReadAnswer(long status, std::string_view text, const std::string& token, Json* target) {
  // Parsing without exceptions: text that is not JSON, such as a proxy's HTML page or a cut
  // answer, gives a value that is not an object and so ends in the error branch with no messages.
  Json env = Json::parse(text, nullptr, false);
  std::vector<std::string> messages;
  bool success = false;
  const Json* result = nullptr;
  if (env.is_object()) {
    if (auto it = env.find("success"); it != env.end() && it->is_boolean()) success = it->get<bool>();
    if (auto it = env.find("errors"); it != env.end() && it->is_array()) {
      for (const auto& e : *it) {
        if (!e.is_object()) continue;
        auto mi = e.find("message");
        if (mi != e.end() && mi->is_string()) messages.push_back(Scrub(mi->get<std::string>(), token));
      }
    }
    // Points into env, so it holds only until this function returns; the success branch copies the
    // value out.
    if (auto it = env.find("result"); it != env.end()) result = &*it;
  }
  if (env.is_object() && status < 300 && success) {
    // A null or missing result leaves target as it was. The callers pass a fresh null Json, which
    // the list readers take as empty and the single-record readers refuse as not an object.
    if (target != nullptr && result != nullptr && !result->is_null()) *target = *result;
    return base::Ok();
  }
  // A status below 300 without success would make a misleading error, so it becomes 400: HTTP 200
  // with success false reports 400, while 403 stays 403.
  return MakeAPIError(status < 300 ? 400 : static_cast<int>(status), std::move(messages));
}

base::Result<std::vector<Account>> ReadAccounts(const Json& r) { return DecodeList<Account>(r, DecodeAccount); }
base::Result<std::vector<Zone>> ReadZones(const Json& r) { return DecodeList<Zone>(r, DecodeZone); }
base::Result<Zone> ReadZone(const Json& r) { return Decode(r, DecodeZone); }
base::Result<std::vector<Tunnel>> ReadTunnels(const Json& r) { return DecodeList<Tunnel>(r, DecodeTunnel); }
base::Result<Tunnel> ReadTunnel(const Json& r) { return Decode(r, DecodeTunnel); }
base::Result<std::string> ReadTunnelToken(const Json& r) {
  // The token comes as a bare string, not inside an object. Null gives an empty string; other
  // kinds are an error.
  return Decode(r, [](const Json& j) { return j.is_null() ? std::string() : j.get<std::string>(); });
}
base::Result<std::vector<Record>> ReadRecords(const Json& r) { return DecodeList<Record>(r, DecodeRecord); }
base::Result<Record> ReadRecord(const Json& r) { return Decode(r, DecodeRecord); }
base::Result<std::vector<KVNamespace>> ReadKVNamespaces(const Json& r) { return DecodeList<KVNamespace>(r, DecodeKV); }
base::Result<KVNamespace> ReadKV(const Json& r) { return Decode(r, DecodeKV); }

base::Status Client::Do(const base::Context& ctx, std::string_view method, const std::string& path, const Json* body,
                        Json* target) const {
  // A null body means no body at all and no content type, which is different from a JSON null.
  if (body == nullptr) return Send(ctx, method, path, "", nullptr, target);
  std::string text;
  try {
    // dump throws when a string is not valid UTF-8, which names from outside may contain; that
    // ends here as an error before anything is sent.
    text = body->dump();
  } catch (const std::exception& e) {
    return base::New(std::string("cloudflare: encode the request: ") + e.what());
  }
  return Send(ctx, method, path, "application/json", &text, target);
}

base::Status Client::Send(const base::Context& ctx, std::string_view method, const std::string& path,
                          std::string_view content_type, const std::string* body, Json* target) const {
  // base is the member here; before :: the same name still finds the namespace. Trailing slashes
  // are trimmed because the paths start with one: "host/v4//" and "/zones" give "host/v4/zones".
  std::string url = base.empty() ? std::string(kAPIBase) : base;
  while (!url.empty() && url.back() == '/') url.pop_back();
  url += path;

  // libcurl does not copy the header list, so it has to live through the transfer. Declared before
  // the handle, it is also destroyed after it.
  curl::List heads;
  curl::Easy h;
  if (!h) return base::New("cloudflare: the request couldn't be made");
  CURL* c = h.get();
  heads.Add("Authorization: Bearer " + token);
  // A header name with nothing after the colon tells libcurl to drop that header. Without this,
  // the POSTFIELDS calls below would add a form content type to a request that has no body.
  heads.Add(content_type.empty() ? std::string("Content-Type:") : "Content-Type: " + std::string(content_type));
  // Stops libcurl from announcing larger bodies with "Expect: 100-continue" and waiting for the
  // go-ahead.
  heads.Add("Expect:");
  curl::Body answer(kAnswerLimit, true);
  // The request carries the bearer token, so only https and zero redirects are asked for. A 3xx
  // answer therefore ends in ReadAnswer as an error with its own status.
  curl::Apply(c, url,
              {.protocols = "https", .redirects = 0, .tls12 = true, .ca_file = http.ca_file,
               .total_ms = static_cast<long>(http.total.count())});
  const std::string m(method);
  curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, m.c_str());
  if (body != nullptr) {
    // libcurl keeps this pointer without copying, so the caller's body must stay unchanged until
    // the transfer ends. The explicit size lets the body contain zero bytes.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body->data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
  } else if (m == "PUT" || m == "POST") {
    // An empty string with size 0 makes libcurl send a body of length zero; a null pointer would
    // make it read the body from the read callback. ActivationCheck's PUT takes this path.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, "");
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
  } else if (m == "GET") {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else if (m == "DELETE") {
    curl_easy_setopt(c, CURLOPT_NOBODY, 0L);
  }
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, heads.get());
  // Starts empty so that an empty buffer afterwards means libcurl left no detail, and the general
  // text for the code is used instead.
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  answer.Attach(c);
  curl::StopWith(c, ctx);
  const CURLcode rc = curl_easy_perform(c);
  const long status = curl::Status(c);
  // An answer cut at the limit is still read as far as it goes.
  if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && answer.over && status != 0)) {
    base::Err cause;
    // Asked first, since a stopped context also shows up as a failed transfer; the context's own
    // error then becomes the cause, so callers can tell a cancelled call from a network failure.
    if (ctx.Done()) {
      cause = ctx.Error();
    } else {
      cause = base::Err::Make<CauseError>(Scrub(errbuf[0] != 0 ? errbuf : curl_easy_strerror(rc), token));
    }
    return base::WrapWith(cause, "cloudflare couldn't be reached: " + cause.Message());
  }

  return ReadAnswer(status, answer.text, token, target);
}

namespace {

std::string Acct(const std::string& a) { return "/accounts/" + PathEscape(a); }

}  // namespace

// An accepted request is not enough: the token's own status must be "active". Any other status, or
// a result without one, becomes a 401 error even though the HTTP answer succeeded.
base::Status Client::VerifyToken(const base::Context& ctx) const {
  Json r;
  QV_TRY(Do(ctx, "GET", "/user/tokens/verify", nullptr, &r));
  std::string status;
  if (r.is_object()) {
    auto st = Decode(r, [](const Json& j) { return Str(j, "status"); });
    if (!st) return st.error();
    status = *st;
  }
  if (status != "active") return MakeAPIError(401, {"the key is " + status});
  return base::Ok();
}

base::Result<std::vector<Account>> Client::Accounts(const base::Context& ctx) const {
  Json r;
  QV_TRY(Do(ctx, "GET", "/accounts?per_page=50", nullptr, &r));
  return ReadAccounts(r);
}

base::Result<std::vector<Zone>> Client::Zones(const base::Context& ctx, const std::string& account) const {
  Json r;
  QV_TRY(Do(ctx, "GET", "/zones?per_page=50&account.id=" + QueryEscape(account), nullptr, &r));
  return ReadZones(r);
}

// Finding no zone is a success holding nullopt, so callers must check both the result and the
// optional. The answer is compared again here, ignoring case: "Example.COM" finds "example.com".
base::Result<std::optional<Zone>> Client::ZoneByName(const base::Context& ctx, const std::string& name) const {
  Json r;
  QV_TRY(Do(ctx, "GET", "/zones?name=" + QueryEscape(name), nullptr, &r));
  QV_ASSIGN(auto zones, ReadZones(r));
  const auto lower = [](std::string s) {
    // tolower is undefined for negative values, which a plain char above 127 can be, hence the
    // cast to unsigned char.
    for (char& ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return s;
  };
  for (auto& z : zones) {
    if (lower(z.name) == lower(name)) return std::optional<Zone>(std::move(z));
  }
  return std::optional<Zone>();
}

base::Result<Zone> Client::GetZone(const base::Context& ctx, const std::string& zone) const {
  Json r;
  QV_TRY(Do(ctx, "GET", "/zones/" + PathEscape(zone), nullptr, &r));
  return ReadZone(r);
}

base::Result<Zone> Client::CreateZone(const base::Context& ctx, const std::string& account,
                                      const std::string& name) const {
  // Type "full" asks for a zone whose DNS is hosted at Cloudflare. In these nested braces a list
  // of key and value pairs becomes an object, so account needs its double braces.
  Json body = {{"account", {{"id", account}}}, {"name", name}, {"type", "full"}};
  Json r;
  QV_TRY(Do(ctx, "POST", "/zones", &body, &r));
  return ReadZone(r);
}

base::Status Client::ActivationCheck(const base::Context& ctx, const std::string& zone) const {
  return Do(ctx, "PUT", "/zones/" + PathEscape(zone) + "/activation_check", nullptr, nullptr);
}

// Deleted tunnels are kept out by the query, and the name must match exactly, case included,
// unlike in ZoneByName. No match is a success holding nullopt.
base::Result<std::optional<Tunnel>> Client::TunnelByName(const base::Context& ctx, const std::string& account,
                                                         const std::string& name) const {
  Json r;
  QV_TRY(Do(ctx, "GET", Acct(account) + "/cfd_tunnel?is_deleted=false&name=" + QueryEscape(name), nullptr, &r));
  QV_ASSIGN(auto tunnels, ReadTunnels(r));
  for (auto& t : tunnels) {
    if (t.name == name) return std::optional<Tunnel>(std::move(t));
  }
  return std::optional<Tunnel>();
}

base::Result<Tunnel> Client::CreateTunnel(const base::Context& ctx, const std::string& account,
                                          const std::string& name) const {
  // With config_src "cloudflare" the tunnel takes its configuration from Cloudflare's side, which
  // is what PutIngress writes; a locally configured tunnel would read its own file.
  Json body = {{"config_src", "cloudflare"}, {"name", name}};
  Json r;
  QV_TRY(Do(ctx, "POST", Acct(account) + "/cfd_tunnel", &body, &r));
  return ReadTunnel(r);
}

base::Result<Tunnel> Client::GetTunnel(const base::Context& ctx, const std::string& account,
                                       const std::string& tunnel) const {
  Json r;
  QV_TRY(Do(ctx, "GET", Acct(account) + "/cfd_tunnel/" + PathEscape(tunnel), nullptr, &r));
  return ReadTunnel(r);
}

base::Result<std::string> Client::TunnelToken(const base::Context& ctx, const std::string& account,
                                              const std::string& tunnel) const {
  Json r;
  QV_TRY(Do(ctx, "GET", Acct(account) + "/cfd_tunnel/" + PathEscape(tunnel) + "/token", nullptr, &r));
  return ReadTunnelToken(r);
}

base::Status Client::DeleteTunnel(const base::Context& ctx, const std::string& account,
                                  const std::string& tunnel) const {
  return Do(ctx, "DELETE", Acct(account) + "/cfd_tunnel/" + PathEscape(tunnel), nullptr, nullptr);
}

// Replaces the tunnel's whole ingress list, so pass the complete set. The order is kept and
// matters: Cloudflare uses the first rule that matches, and the catch-all belongs last.
base::Status Client::PutIngress(const base::Context& ctx, const std::string& account, const std::string& tunnel,
                                const std::vector<IngressRule>& rules) const {
  Json list = Json::array();
  for (const auto& r : rules) list.push_back(ToJSON(r));
  Json body = {{"config", {{"ingress", list}}}};
  return Do(ctx, "PUT", Acct(account) + "/cfd_tunnel/" + PathEscape(tunnel) + "/configurations", &body, nullptr);
}

base::Result<std::vector<Record>> Client::Records(const base::Context& ctx, const std::string& zone,
                                                  const std::string& name) const {
  Json r;
  QV_TRY(Do(ctx, "GET", "/zones/" + PathEscape(zone) + "/dns_records?per_page=100&name=" + QueryEscape(name),
            nullptr, &r));
  return ReadRecords(r);
}

base::Result<Record> Client::CreateRecord(const base::Context& ctx, const std::string& zone, const Record& rec) const {
  Json body = ToJSON(rec);
  Json r;
  QV_TRY(Do(ctx, "POST", "/zones/" + PathEscape(zone) + "/dns_records", &body, &r));
  return ReadRecord(r);
}

// Takes the record's id, as found in what Records or CreateRecord returns, not its DNS name.
base::Status Client::DeleteRecord(const base::Context& ctx, const std::string& zone,
                                  const std::string& record) const {
  return Do(ctx, "DELETE", "/zones/" + PathEscape(zone) + "/dns_records/" + PathEscape(record), nullptr, nullptr);
}

base::Result<std::vector<KVNamespace>> Client::KVNamespaces(const base::Context& ctx,
                                                            const std::string& account) const {
  Json r;
  QV_TRY(Do(ctx, "GET", Acct(account) + "/storage/kv/namespaces?per_page=100", nullptr, &r));
  return ReadKVNamespaces(r);
}

base::Result<KVNamespace> Client::CreateKV(const base::Context& ctx, const std::string& account,
                                           const std::string& title) const {
  Json body = {{"title", title}};
  Json r;
  QV_TRY(Do(ctx, "POST", Acct(account) + "/storage/kv/namespaces", &body, &r));
  return ReadKV(r);
}

base::Status Client::DeleteKV(const base::Context& ctx, const std::string& account, const std::string& ns) const {
  return Do(ctx, "DELETE", Acct(account) + "/storage/kv/namespaces/" + PathEscape(ns), nullptr, nullptr);
}

// Uploads the script as two multipart parts, first the JSON metadata and then the module's source.
// The metadata is encoded before anything else, so invalid text in it stops the upload early.
base::Status Client::PutWorker(const base::Context& ctx, const std::string& account, const std::string& script,
                               const WorkerMeta& meta, std::string_view module) const {
  std::string metadata;
  try {
    metadata = ToJSON(meta).dump();
  } catch (const std::exception& e) {
    return base::New(std::string("cloudflare: encode the metadata: ") + e.what());
  }
  // The boundary must not occur inside the module, so it is drawn at random for each upload: 16
  // bytes give 32 hex digits. If no random bytes can be had, nothing is sent.
  auto rnd = base::TryRandomBytes(16);
  if (!rnd) return rnd.error();
  std::string boundary;
  static const char* hex = "0123456789abcdef";
  for (unsigned char ch : *rnd) {
    // High half first, then low: the byte 0xA7 adds "a7". The loop variable is unsigned, so the
    // shift can't give a negative index.
    boundary += hex[ch >> 4];
    boundary += hex[ch & 15];
  }
  std::string body;
  body += "--" + boundary + "\r\n";
  body += "Content-Disposition: form-data; name=\"metadata\"\r\n";
  body += "Content-Type: application/json\r\n\r\n";
  body += metadata + "\r\n";
  body += "--" + boundary + "\r\n";
  // The part's name has to equal main_module in the metadata, as that is how Cloudflare finds the
  // entry module among the parts.
  body += "Content-Disposition: form-data; name=\"" + meta.main_module + "\"; filename=\"" + meta.main_module +
          "\"\r\n";
  body += "Content-Type: application/javascript+module\r\n\r\n";
  // Appended by length, since a string_view need not end in a zero byte. The line break before the
  // closing boundary belongs to the boundary, so the module arrives unchanged.
  body.append(module.data(), module.size());
  body += "\r\n--" + boundary + "--\r\n";
  return Send(ctx, "PUT", Acct(account) + "/workers/scripts/" + PathEscape(script),
              "multipart/form-data; boundary=" + boundary, &body, nullptr);
}

base::Status Client::PutWorkerSecret(const base::Context& ctx, const std::string& account, const std::string& script,
                                     const std::string& name, const std::string& text) const {
  // The value travels in the body, never in the path, and with type "secret_text"; bindings sent
  // through PutWorker carry their text in the upload's metadata instead.
  Json body = {{"name", name}, {"text", text}, {"type", "secret_text"}};
  return Do(ctx, "PUT", Acct(account) + "/workers/scripts/" + PathEscape(script) + "/secrets", &body, nullptr);
}

base::Status Client::PutWorkerSchedules(const base::Context& ctx, const std::string& account,
                                        const std::string& script, const std::vector<std::string>& crons) const {
  // Sends the full set of schedules, replacing the earlier one; an empty crons sends [], which
  // leaves the worker with none.
  Json body = Json::array();
  // The double braces make an object: "0 * * * *" becomes {"cron": "0 * * * *"}. With single
  // braces it would be an array of two strings.
  for (const auto& c : crons) body.push_back({{"cron", c}});
  return Do(ctx, "PUT", Acct(account) + "/workers/scripts/" + PathEscape(script) + "/schedules", &body, nullptr);
}

base::Status Client::DeleteWorker(const base::Context& ctx, const std::string& account,
                                  const std::string& script) const {
  return Do(ctx, "DELETE", Acct(account) + "/workers/scripts/" + PathEscape(script), nullptr, nullptr);
}

}  // namespace qv::cloudflare
