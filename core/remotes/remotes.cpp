/*
 * Carries one call to a daemon and turns whatever comes back into a decoded value or a typed
 * error. JSON calls, raw bodies and streamed bodies all meet in Exchange, which adds the headers,
 * runs the transport and sorts the answer by status. The body parsers return a nil error for "not
 * this kind", so they can be tried in turn until one fits. A Client keeps its address, token and
 * extra headers between calls, and remembers whether it has already reported a newer server.
 */
#include "core/remotes/remotes.h"

#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <unicode/uchar.h>

#include "base/http/http.h"
#include "base/hex.h"
#include "base/text.h"
#include "core/remotes/catalogue.h"

namespace qv::remotes {

using base::Err;
using base::Result;
using base::Status;
namespace json = base::json;

std::string Version = "dev";

namespace {

// 16777216 bytes. The message in Exchange about a truncated answer spells this out as 16 MiB, so
// the two must change together.
constexpr int64_t kMaxAnswer = 16 << 20;


// Null when v is no object, or the member is missing or no string. The pointer leads into v and is
// valid only while v lives unchanged.
const std::string* StringMember(const json::Value& v, const char* key) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(key);
  if (it == v.end() || !it->is_string()) return nullptr;
  return &it->get_ref<const std::string&>();
}

}  // namespace

Err SentenceErr(std::string s) { return Err::Make<Sentence>(std::move(s)); }

json::Value NoticeRequired::ToJSON() const {
  json::Value v = json::Value::object();
  v["version"] = version;
  v["text"] = text;
  json::SetIf(v, "name", name);
  json::SetIf(v, "preview_url", preview_url);
  return v;
}

std::string NoticeRequired::Message() const { return fmt::format("risk notice v{} not accepted", version); }

// Only the notice_required object is needed. A member that is missing or of the wrong type keeps
// its default, so an empty object still gives a notice, with version 0 and no text.
Err NoticeFrom(std::string_view body) {
  auto parsed = json::ParseLenient(body);
  if (!parsed || !parsed->is_object()) return Err();
  auto it = parsed->find("notice_required");
  if (it == parsed->end() || it->is_null() || !it->is_object()) return Err();
  auto n = std::make_shared<NoticeRequired>();
  if (auto v = it->find("version"); v != it->end() && v->is_number_integer()) n->version = v->get<int>();
  if (auto* s = StringMember(*it, "text")) n->text = *s;
  if (auto* s = StringMember(*it, "name")) n->name = *s;
  if (auto* s = StringMember(*it, "preview_url")) n->preview_url = *s;
  return Err(std::move(n));
}

// The cast is unchecked: err_ must hold an errors::Error, which ExistsFrom ensures by building it
// with AsErr.
const errors::Error& ExistsError::Error() const { return *static_cast<const errors::Error*>(err_.Get()); }

Err ExistsFrom(int status, std::string_view body, bool clean) {
  if (status != 409) return Err();
  auto parsed = json::ParseLenient(body);
  if (!parsed || !parsed->is_object()) return Err();
  auto ex = parsed->find("exists");
  if (ex == parsed->end() || !ex->is_object()) return Err();
  errors::Error e;
  // The catalogued error sits at the top level of the body, next to "exists". Without an id there
  // is nothing for ExistsError to unwrap to, so the body isn't taken as this kind of answer.
  if (!json::Decoder::Decode(*parsed, e, json::Mode::kLenient) || e.id.empty()) return Err();
  auto str = [&](const char* key) {
    const std::string* s = StringMember(*ex, key);
    return s ? *s : std::string();
  };
  std::string name = str("name"), source = str("source");
  if (clean) {
    e.sentence = Printable(e.sentence);
    name = Printable(name);
    source = Printable(source);
  }
  return Err::Make<ExistsError>(AsErr(std::move(e)), str("project"), name, str("address"), source);
}

Err AsErr(errors::Error e) { return Err::Make<errors::Error>(std::move(e)); }

std::string Printable(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    base::Rune r = base::DecodeRune(text);
    text.remove_prefix(static_cast<size_t>(r.size));
    char32_t c = r.r;
    // Drops 0x00 to 0x1F except tab, and 0x7F to 0x9F, whose upper part holds one-character forms
    // of terminal escapes. Only the control character goes: ESC followed by "[31mred" leaves the
    // harmless text "[31mred".
    if (c != '\t' && (c <= 0x1F || (c >= 0x7F && c <= 0x9F))) continue;
    base::AppendRune(out, c);
  }
  return out;
}

bool IsRefused(const Err& err) { return base::As<Refused>(err) != nullptr; }

Err ErrorOf(const json::Value& v) {
  if (!v.is_object()) return Err();
  errors::Error e;
  // The value is written out and parsed again because this decodes from text. An object without an
  // id is not an error to report and gives nil.
  if (!json::Unmarshal(json::Marshal(v), e, json::Mode::kLenient) || e.id.empty()) return Err();
  e.sentence = Printable(e.sentence);
  return AsErr(std::move(e));
}

// Compares number by number, not as text: "v1.2" against "1.10.0" becomes {1,2,0} against
// {1,10,0}, so the first is older.
bool VersionOlder(std::string_view a, std::string_view b) {
  auto parse = [](std::string_view s, std::vector<long>& parts) {
    if (s.starts_with('v')) s.remove_prefix(1);
    if (s.empty()) return false;
    size_t pos = 0;
    while (true) {
      size_t dot = s.find('.', pos);
      std::string_view p = s.substr(pos, dot == std::string_view::npos ? std::string_view::npos : dot - pos);
      // An empty part, as in "1..2" or "1.", makes the whole string no version. At most 9 digits
      // keep n within 999999999, which fits even a 32-bit long.
      if (p.empty() || p.size() > 9) return false;
      long n = 0;
      for (char c : p) {
        if (c < '0' || c > '9') return false;
        n = n * 10 + (c - '0');
      }
      parts.push_back(n);
      if (dot == std::string_view::npos) break;
      pos = dot + 1;
    }
    return parts.size() >= 2;
  };
  std::vector<long> pa, pb;
  if (!parse(a, pa) || !parse(b, pb)) return false;
  size_t n = std::max(pa.size(), pb.size());
  // Without the padding a vector that is a prefix of the other would compare as smaller, and "1.2"
  // would be older than "1.2.0".
  pa.resize(n, 0);
  pb.resize(n, 0);
  return pa < pb;
}

std::string PathEscape(std::string_view segment) { return base::PercentEscape(segment); }

std::string QueryEscape(std::string_view value) { return base::PercentEscape(value, base::Plus::kSpace); }

char32_t LowerRune(char32_t r) { return static_cast<char32_t>(u_tolower(static_cast<UChar32>(r))); }

// Compares character by character, since equal strings can differ in byte length: the Kelvin sign
// takes three bytes and folds to the one-byte "k". Simple folding maps one character to one, so
// "ß" doesn't equal "ss".
bool EqualFold(std::string_view a, std::string_view b) {
  while (!a.empty() && !b.empty()) {
    base::Rune ra = base::DecodeRune(a), rb = base::DecodeRune(b);
    a.remove_prefix(static_cast<size_t>(ra.size));
    b.remove_prefix(static_cast<size_t>(rb.size));
    if (ra.r == rb.r) continue;
    if (u_foldCase(static_cast<UChar32>(ra.r), U_FOLD_CASE_DEFAULT) !=
        u_foldCase(static_cast<UChar32>(rb.r), U_FOLD_CASE_DEFAULT)) {
      return false;
    }
  }
  // Whatever is left over on one side makes the strings differ.
  return a.empty() && b.empty();
}

// ---- Client ---------------------------------------------------------------

Result<Client> Client::New(const Remote& r, std::shared_ptr<Transport> transport) {
  // The address that CheckAddress returns is the one kept, not r.address as it was given.
  auto addr = CheckAddress(r.address);
  if (!addr) return addr.error();
  Client c;
  c.base_ = *addr;
  c.token_ = r.token;
  c.transport_ = transport ? std::move(transport) : NewHTTPSTransport();
  return c;
}

// token_ stays empty, so Exchange adds neither the Authorization nor the client version header.
// The transport is used as given, with no HTTPS default, so it must not be null.
Client Client::NewForward(std::string base, std::shared_ptr<Transport> transport,
                          std::function<Err(const Err&)> down) {
  Client c;
  c.base_ = std::move(base);
  c.transport_ = std::move(transport);
  c.down_ = std::move(down);
  return c;
}

// The copy shares the transport, and h replaces extra headers set earlier instead of adding to
// them. Whether a newer server was reported is copied too, and from then on each client tracks it
// alone.
Client Client::WithHeaders(std::vector<std::pair<std::string, std::string>> h) const {
  Client c = *this;
  c.hdr_ = std::move(h);
  return c;
}

// Returns the client for chaining. It doesn't reset told_newer_, so a callback set after the
// report was made is not called.
Client& Client::OnNewer(std::function<void(const std::string&)> f) {
  newer_ = std::move(f);
  return *this;
}

Status Client::Do(std::string_view method, std::string_view path, const json::Value* in, json::Value* out) {
  auto r = CallStatus(method, path, in, out);
  if (!r) return r.error();
  return base::Ok();
}

// down_ has the first say, as the paired road explains failures in its own words. Otherwise the
// sentence gets the cleaned cause, while the evidence keeps the cause as it came.
Err Client::Unreachable(const Err& cause) const {
  if (down_) return down_(cause);
  errors::Error e = CatalogErr("QV-REMOTE-002", {{"address", base_}, {"reason", Printable(cause.Message())}});
  e.evidence.log_lines = {cause.Message()};
  return AsErr(std::move(e));
}

Result<int> Client::CallStatus(std::string_view method, std::string_view path, const json::Value* in,
                               json::Value* out) {
  std::string body;
  if (in) body = json::Marshal(*in);
  // timeout_ applies to these JSON calls only; callers of Send and SendFrom pass their own limit.
  // A null in sends an empty body.
  Sent s = Send(method, path, "application/json", body, timeout_, out);
  if (s.err) return s.err;
  return s.status;
}

Client::Sent Client::Send(std::string_view method, std::string_view path, std::string_view content_type,
                          const std::string& body, std::chrono::milliseconds timeout, json::Value* out) {
  // The lambda captures by reference, which holds because Exchange runs it before returning.
  return Exchange(path, content_type, timeout,
                  [&](const base::Context& ctx, const std::string& url, const auto& headers) {
                    return transport_->RoundTrip(ctx, method, url, headers, body, kMaxAnswer);
                  },
                  out);
}

Client::Sent Client::SendFrom(std::string_view method, std::string_view path, std::string_view content_type,
                              const BodySource& body, std::chrono::milliseconds timeout, json::Value* out) {
  return Exchange(path, content_type, timeout,
                  [&](const base::Context& ctx, const std::string& url, const auto& headers) {
                    return transport_->RoundTripFrom(ctx, method, url, headers, body, kMaxAnswer);
                  },
                  out);
}

// The shared path of Send and SendFrom, which differ only in the trip they pass. Any failure after
// an answer came keeps the answer's status; only a failed trip gives 0.
Client::Sent Client::Exchange(std::string_view path, std::string_view content_type,
                              std::chrono::milliseconds timeout, const Trip& trip, json::Value* out) {
  auto [ctx, cancel] = timeout.count() > 0
                           ? base::Context::WithTimeout(base::Context::Background(), timeout)
                           : base::Context::WithCancel(base::Context::Background());

  std::vector<std::pair<std::string, std::string>> headers;
  // Replaces a header whatever its letter case, so a "content-type" from hdr_ gives way to the one
  // set here and no name goes out twice.
  auto set = [&headers](std::string name, std::string value) {
    std::erase_if(headers, [&](const auto& h) {
      return h.first.size() == name.size() &&
             std::equal(h.first.begin(), h.first.end(), name.begin(),
                        [](char a, char b) { return std::tolower(a) == std::tolower(b); });
    });
    headers.emplace_back(std::move(name), std::move(value));
  };
  // The caller's headers go in first, so the ones set below win. With no token, an Authorization
  // header given by the caller is left in place.
  for (const auto& h : hdr_) headers.push_back(h);
  set("Content-Type", std::string(content_type));
  set("Accept", "application/json");
  if (!token_.empty()) {
    set("Authorization", "Bearer " + token_);
    set("X-Quorvane-Client", Version);
  }

  std::string url = base_ + "/v1/" + std::string(path);
  auto answer = trip(ctx, url, headers);
  // The answer's body is already held in full, so the context can be released before the answer is
  // looked at.
  cancel();
  if (!answer) return {0, Unreachable(answer.error())};
  const Answer& a = *answer;

  // Checked before the status, so a refusal from a newer server reports the version too. The flag
  // is set before the callback runs, so a call made from inside it can't report again.
  if (newer_ && !told_newer_ && !a.version_header.empty() && VersionOlder(Version, a.version_header)) {
    told_newer_ = true;
    newer_(Printable(a.version_header));
  }

  // A 409 that is neither a notice nor an "exists" answer falls through to RefusalOf like other
  // refusals.
  if (a.status == 409) {
    if (Err n = NoticeFrom(a.body)) return {a.status, n};
    if (Err x = ExistsFrom(409, a.body, true)) return {a.status, x};
  }
  if (a.status < 300) {
    // A cut-off body matters only to a caller who wants the value, and must be caught before the
    // parser sees half a document.
    if (out && a.truncated) return {a.status, base::New("remotes: the answer is longer than 16 MiB and can't be read")};
    if (out && !a.body.empty()) {
      auto v = json::ParseLenient(a.body);
      if (!v) return {a.status, v.error()};
      *out = std::move(*v);
    }
    return {a.status, Err()};
  }
  return {a.status, RefusalOf(a.status, a.body)};
}

// A JSON body with a sentence wins over the status: with an id it becomes a catalogued error,
// without one a Refusal.
Err Client::RefusalOf(int status, std::string_view body) {
  errors::Error e;
  if (json::Unmarshal(body, e, json::Mode::kLenient) && !e.sentence.empty()) {
    e.sentence = Printable(e.sentence);
    if (!e.id.empty()) return AsErr(std::move(e));
    return Err::Make<Refusal>(status, e.sentence);
  }
  // Reached only when the body held no sentence, as with a proxy's own error page; a daemon that
  // explains its 504 is quoted above.
  if (status == 504 || status == 522 || status == 524) {
    return Err::Make<Refusal>(status,
                              "A timeout in front of the server: it didn't answer in time, so whatever stands in "
                              "front of it (such as Cloudflare) gave up waiting. Try again.");
  }
  std::string_view phrase = http::StatusText(status);
  // A number with no known phrase stands alone in the sentence; a 404 reads "The server answered
  // 404 Not Found."
  if (phrase.empty()) return Err::Make<Refusal>(status, fmt::format("The server answered {}.", status));
  return Err::Make<Refusal>(status, fmt::format("The server answered {} {}.", status, phrase));
}

}  // namespace qv::remotes
