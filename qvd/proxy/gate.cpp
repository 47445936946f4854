// The plain SHA-256 calls are marked deprecated in OpenSSL 3; they are
// kept on purpose (see the gate's constructor).
#define OPENSSL_SUPPRESS_DEPRECATED
#include "qvd/proxy/gate.h"

#include <crypt.h>
#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>

#include "base/base64.h"
#include "base/err.h"
#include "base/hex.h"
#include "base/text.h"

namespace qv::proxy {

namespace {

// The two labels mixed into the tags keep a cookie from passing as a form
// token and the other way round.
constexpr std::string_view kCookieLabel = "gate";
constexpr std::string_view kFormLabel = "form";

std::string BigEndian64(uint64_t v) {
  std::string out(8, '\0');
  for (int i = 7; i >= 0; --i) {
    out[size_t(i)] = char(v & 0xff);
    v >>= 8;
  }
  return out;
}

struct TextHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

// The longest valid cookie value: an app id of 255 bytes.
constexpr size_t kMaxCookieBytes = 1 + 255 + 8 + 32;

// Unpadded base64url into a buffer on the stack: the decoded size, or
// nothing for a text that doesn't decode or decodes to more than a cookie
// can hold.
std::optional<size_t> DecodeCookie(std::string_view text, std::array<char, kMaxCookieBytes>& out) {
  return base::FromBase64URLInto(text, out.data(), out.size());
}

bool SameBytes(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// Cookie texts compared without an early end, so that a lookup tells
// nothing of how much of a kept cookie a guess matched.
struct SameText {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const { return SameBytes(a, b); }
};

std::atomic<uint64_t> gate_serials{0};

// How many verdicts a thread keeps at most; past that it starts afresh.
constexpr size_t kKeptVerdicts = 512;

}  // namespace

const std::string_view kTooManyTriesPage =
    "<!doctype html>\n<html lang=\"en\"><head><meta charset=\"utf-8\"><title>Too many tries</title></head>"
    "<body><h1>Too many tries. Try again in 15 minutes.</h1></body></html>\n";



std::string CookieName(std::string_view app) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(app.data()), app.size(), d);
  std::string out(kCookiePrefix);
  out += '-';
  out += base::Hex(std::string_view(reinterpret_cast<const char*>(d), 4));
  return out;
}

base::Result<std::string> HashPassword(const std::string& password) {
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  if (::crypt_gensalt_rn("$2b$", 10, nullptr, 0, setting, sizeof setting) == nullptr)
    return base::New(std::string("proxy: bcrypt salt: ") + std::strerror(errno));
  auto data = std::make_unique<crypt_data>();
  std::memset(data.get(), 0, sizeof(crypt_data));
  const char* out = ::crypt_r(password.c_str(), setting, data.get());
  std::string hash = out ? out : "";
  OPENSSL_cleanse(data.get(), sizeof(crypt_data));
  if (hash.empty() || hash[0] != '$') return base::New("proxy: bcrypt: the hash could not be made");
  return hash;
}

bool RightPassword(const std::string& hash, const std::string& password) {
  if (hash.size() < 7 || hash.compare(0, 2, "$2") != 0) return false;
  // bcrypt reads up to the first NUL; a password with one inside would be
  // checked only up to it.
  if (password.find('\0') != std::string::npos) return false;
  auto data = std::make_unique<crypt_data>();
  std::memset(data.get(), 0, sizeof(crypt_data));
  const char* out = ::crypt_r(password.c_str(), hash.c_str(), data.get());
  bool ok = out != nullptr && out[0] == '$' && SameBytes(out, hash);
  OPENSSL_cleanse(data.get(), sizeof(crypt_data));
  return ok;
}

// HMAC-SHA-256 by hand over two SHA-256 states whose key blocks were
// absorbed once: a tag is then two copies of a plain struct and two short
// hashes. The digest-object calls would allocate two contexts per tag and
// bump a reference count that every event loop shares, on each request of
// a gated app; the plain SHA-256 calls do neither.
struct Gate::Pads {
  SHA256_CTX inner, outer;
};

Gate::Gate(std::vector<uint8_t> key, Clock now)
    : pads_(std::make_unique<Pads>()), serial_(++gate_serials), now_(std::move(now)) {
  unsigned char block[64] = {};
  if (key.size() > 64) {
    SHA256(key.data(), key.size(), block);
  } else if (!key.empty()) {
    std::memcpy(block, key.data(), key.size());
  }
  unsigned char ipad[64], opad[64];
  for (int i = 0; i < 64; ++i) {
    ipad[i] = block[i] ^ 0x36;
    opad[i] = block[i] ^ 0x5c;
  }
  OPENSSL_cleanse(block, sizeof block);
  OPENSSL_cleanse(key.data(), key.size());
  SHA256_Init(&pads_->inner);
  SHA256_Update(&pads_->inner, ipad, 64);
  SHA256_Init(&pads_->outer);
  SHA256_Update(&pads_->outer, opad, 64);
  OPENSSL_cleanse(ipad, sizeof ipad);
  OPENSSL_cleanse(opad, sizeof opad);
}

Gate::~Gate() { OPENSSL_cleanse(pads_.get(), sizeof *pads_); }

Gate::Tag Gate::Mac(std::initializer_list<std::string_view> parts) const {
  SHA256_CTX work = pads_->inner;
  unsigned char mid[32];
  Tag out;
  for (auto p : parts) {
    unsigned char len[2] = {static_cast<unsigned char>(p.size() >> 8), static_cast<unsigned char>(p.size() & 0xff)};
    SHA256_Update(&work, len, 2);
    SHA256_Update(&work, p.data(), p.size());
  }
  SHA256_Final(mid, &work);
  work = pads_->outer;
  SHA256_Update(&work, mid, sizeof mid);
  SHA256_Final(out.data(), &work);
  OPENSSL_cleanse(&work, sizeof work);
  return out;
}

int64_t Gate::Seconds() const {
  return std::chrono::duration_cast<std::chrono::seconds>(now_().time_since_epoch()).count();
}

std::string Gate::Cookie(std::string_view app) const {
  std::string exp = BigEndian64(uint64_t(Seconds() + kCookieLife));
  std::string raw(1, char(uint8_t(app.size())));
  raw += app;
  raw += exp;
  Tag tag = Mac({kCookieLabel, app, exp});
  raw.append(reinterpret_cast<const char*>(tag.data()), tag.size());
  return Base64URL(raw);
}

std::optional<std::string_view> Gate::CookieValue(const Fields& head, std::string_view name) {
  for (auto& l : head) {
    if (l.name() != boost::beast::http::field::cookie) continue;
    std::string_view v(l.value().data(), l.value().size());
    while (!v.empty()) {
      auto semi = v.find(';');
      std::string_view piece = v.substr(0, semi);
      v = semi == std::string_view::npos ? std::string_view() : v.substr(semi + 1);
      while (!piece.empty() && (piece.front() == ' ' || piece.front() == '\t')) piece.remove_prefix(1);
      while (!piece.empty() && (piece.back() == ' ' || piece.back() == '\t')) piece.remove_suffix(1);
      auto eq = piece.find('=');
      if (eq == std::string_view::npos || piece.substr(0, eq) != name) continue;
      std::string_view val = piece.substr(eq + 1);
      if (val.size() >= 2 && val.front() == '"' && val.back() == '"') val = val.substr(1, val.size() - 2);
      return val;
    }
  }
  return std::nullopt;
}

bool Gate::ValidCookie(const Fields& head, std::string_view app) const {
  // The name is a hash of the app id alone, the same for every gate: kept
  // per thread for the apps it last served rather than hashed per request.
  thread_local std::unordered_map<std::string, std::string, TextHash, std::equal_to<>> names;
  auto known = names.find(app);
  if (known == names.end()) {
    if (names.size() >= 1024) names.clear();
    known = names.emplace(std::string(app), CookieName(app)).first;
  }
  auto v = CookieValue(head, known->second);
  if (!v) return false;
  // A cookie whose tag this thread checked already, byte for byte under
  // this gate's key, opens the same app again until its expiry without a
  // second HMAC: the tag's answer can't differ for the same bytes and key.
  // Only cookies that opened the app are kept, so a visitor who guesses
  // fills nothing.
  struct Kept {
    std::string app;
    int64_t until;
  };
  struct Verdicts {
    uint64_t gate = 0;
    std::unordered_map<std::string, Kept, TextHash, SameText> by_cookie;
  };
  thread_local Verdicts kept;
  if (kept.gate != serial_) {
    kept.by_cookie.clear();
    kept.gate = serial_;
  }
  const int64_t now = Seconds();
  if (auto hit = kept.by_cookie.find(*v); hit != kept.by_cookie.end()) {
    if (now < hit->second.until) return hit->second.app == app;
    kept.by_cookie.erase(hit);
    return false;
  }
  std::array<char, kMaxCookieBytes> buf;
  auto size = DecodeCookie(*v, buf);
  if (!size || *size == 0) return false;
  size_t n = uint8_t(buf[0]);
  if (*size != n + 41) return false;
  std::string_view r(buf.data(), *size);
  std::string_view id = r.substr(1, n), exp = r.substr(1 + n, 8), tag = r.substr(9 + n);
  Tag want = Mac({kCookieLabel, id, exp});
  if (!SameBytes(std::string_view(reinterpret_cast<const char*>(want.data()), want.size()), tag)) return false;
  if (id != app) return false;
  uint64_t until = 0;
  for (char c : exp) until = until << 8 | uint8_t(c);
  // An expiry past what a signed 64-bit second holds reads as never open.
  if (until > uint64_t(INT64_MAX) || now >= int64_t(until)) return false;
  if (kept.by_cookie.size() >= kKeptVerdicts) kept.by_cookie.clear();
  kept.by_cookie.emplace(std::string(*v), Kept{std::string(app), int64_t(until)});
  return true;
}

std::string Gate::CSRF(std::string_view app, int64_t hour) const {
  Tag tag = Mac({kFormLabel, app, BigEndian64(uint64_t(hour))});
  return Base64URL(std::string_view(reinterpret_cast<const char*>(tag.data()), tag.size()));
}

bool Gate::ValidCSRF(std::string_view app, std::string_view token) const {
  int64_t hour = Seconds() / 3600;
  bool now = SameBytes(CSRF(app, hour), token);
  bool before = SameBytes(CSRF(app, hour - 1), token);
  return now || before;
}

bool Gate::Locked(const std::string& key) {
  Time t = now_();
  std::lock_guard lk(mu_);
  auto it = tries_.find(key);
  return it != tries_.end() && t < it->second.locked;
}

void Gate::Fail(const std::string& key) {
  Time t = now_();
  std::lock_guard lk(mu_);
  auto& r = tries_[key];
  std::erase_if(r.fails, [&](Time f) { return t - f >= kWindow; });
  r.fails.push_back(t);
  if (r.fails.size() >= size_t(kMaxFails)) r.locked = t + kLockout;
  // Swept on each failure rather than on a timer: the table only grows on
  // failures.
  std::erase_if(tries_, [&](const auto& kv) {
    const Tries& x = kv.second;
    return !x.fails.empty() && t - x.fails.back() > kWindow && x.locked < t;
  });
}

std::string Gate::Page(std::string_view app, bool wrong) const {
  std::string page =
      "<!doctype html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
      "<title>Password needed</title><style>"
      "body{font-family:system-ui,-apple-system,\"Segoe UI\",sans-serif;margin:0;padding:3rem 1rem}"
      "main{max-width:22rem;margin:0 auto}input,button{display:block;width:100%;box-sizing:border-box;"
      "margin:.5rem 0;padding:.5rem;font:inherit}footer{margin-top:2rem;font-size:.8rem;color:#666}"
      "</style></head><body><main><h1>This app needs a password</h1>";
  if (wrong) page += "<p role=\"alert\">That password is wrong.</p>";
  page += "<form method=\"post\"><input type=\"hidden\" name=\"csrf\" value=\"" +
          base::HTMLEscape(CSRF(app, Seconds() / 3600)) +
          "\"><label for=\"password\">Password</label>"
          "<input id=\"password\" type=\"password\" name=\"password\" autocomplete=\"current-password\" autofocus "
          "required><button type=\"submit\">Open</button></form><footer>Made with " +
          base::HTMLEscape("Quorvane") + "</footer></main></body></html>\n";
  return page;
}

std::optional<std::unordered_map<std::string, std::string>> ParseForm(std::string_view body) {
  std::unordered_map<std::string, std::string> out;
  while (!body.empty()) {
    auto amp = body.find('&');
    std::string_view pair = body.substr(0, amp);
    body = amp == std::string_view::npos ? std::string_view() : body.substr(amp + 1);
    if (pair.empty()) continue;
    auto eq = pair.find('=');
    auto k = base::PercentUnescape(pair.substr(0, eq), base::Plus::kSpace);
    auto v = base::PercentUnescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1),
                                    base::Plus::kSpace);
    if (!k || !v) return std::nullopt;
    out.try_emplace(std::move(*k), std::move(*v));
  }
  return out;
}

}  // namespace qv::proxy
