/*
 * Pairs two machines through a short code that one shows and a person types on the other. The code
 * and the answering machine's address, both in normal form, are stretched into a key, and each
 * side proves that it holds the key with a MAC over its hello. The answer's MAC also covers the
 * request's proof, which ties it to that one request. A mutex guards the single open code with its
 * key, expiry, owner and count of wrong tries; a right proof, the fifth wrong one, expiry or a new
 * opening ends it.
 */
#include <argon2.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>
#include <re2/re2.h>
#include <unicode/uchar.h>

#include <fmt/format.h>

#include "base/base64.h"
#include "base/hex.h"
#include "base/json_fields.h"
#include "base/random.h"
#include "base/text.h"
#include "qvd/pairing/pairing.h"

namespace qv::pairing {

using base::Err;
using base::Result;
using base::Status;

const Err ErrCodeFormat = base::New("pairing: not a pairing code");
// Also returned when no code is open, so a caller can't tell that from a wrong proof.
const Err ErrWrongCode = base::New("pairing: wrong, used or expired code");
// Given only to the try that reaches the limit; later ones get ErrWrongCode, as nothing is open by
// then.
const Err ErrTooManyTries = base::New("pairing: the code was tried wrong too often and is void");

namespace {

// Exactly 32 symbols, so five bits pick one. I, L, O and U are absent, which NormalizeCode builds
// on.
constexpr std::string_view kAlphabet = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
// Both machines must use the same line; changing it breaks pairing with
// every machine that still uses the old one.
constexpr std::string_view kPairingLabel = "quorvane pairing v1\n";
constexpr auto kCodeLife = std::chrono::minutes(10);
constexpr int kMaxTries = 5;

const Err ErrUnknownVersion = base::New("pairing: unknown version");
const Err ErrBadSignKey = base::New("pairing: bad sign key");
const Err ErrHostNotKey = base::New("pairing: the host id isn't the key's");
const Err ErrBadName = base::New("pairing: bad name");
const Err ErrBadAddress = base::New("pairing: bad address");

const RE2& HostIDPattern() {
  static const RE2 re("^[0-9a-f]{64}$");
  return re;
}
const RE2& NamePattern() {
  static const RE2 re("^[A-Za-z0-9._-]{1,40}$");
  return re;
}
// Wants lower case and at least one dot; each label has 1 to 63 characters and no hyphen at either
// end.
const RE2& HostNamePattern() {
  static const RE2 re(R"(^([a-z0-9]([a-z0-9-]{0,61}[a-z0-9])?\.)+[a-z0-9]([a-z0-9-]{0,61}[a-z0-9])?$)");
  return re;
}

std::string Sha256(std::string_view a, std::string_view b = {}) {
  unsigned char out[SHA256_DIGEST_LENGTH];
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  EVP_DigestUpdate(ctx, a.data(), a.size());
  EVP_DigestUpdate(ctx, b.data(), b.size());
  EVP_DigestFinal_ex(ctx, out, nullptr);
  EVP_MD_CTX_free(ctx);
  return std::string(reinterpret_cast<char*>(out), sizeof out);
}

// True for empty text, so CheckAddress can split "host:" into a host and an empty port before
// refusing it.
bool AllDigits(std::string_view s) {
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

}  // namespace

// The order of the calls is the order of the keys in the JSON.
template <class V>
void Fields(V& v, Hello& h) {
  v.Field("v", h.v)
      .Field("host_id", h.host_id)
      .Field("name", h.name)
      .Field("sign_key", h.sign_key)
      .Field("address", h.address)
      .Field("proof", h.proof);
}

void DecodeFields(base::json::Decoder& d, Hello& h) { base::json::ReadFields(d, h); }

namespace internal {
std::string Mac(std::string_view key, std::initializer_list<std::string_view> parts) {
  std::string data;
  for (auto p : parts) data += p;
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), out, &n);
  return std::string(reinterpret_cast<char*>(out), n);
}
}  // namespace internal

Result<std::string> NewCode() {
  QV_ASSIGN(std::string raw, base::TryRandomBytes(8));
  std::string code;
  // 256 is a multiple of 32, so the mask makes each symbol equally likely; eight of them carry 40
  // bits.
  for (unsigned char b : raw) code += kAlphabet[b & 31];
  return code;
}

Result<std::string> NormalizeCode(std::string_view typed) {
  std::string code;
  for (size_t i = 0; i < typed.size();) {
    base::Rune r = base::DecodeRune(typed.substr(i));
    i += static_cast<size_t>(r.size);
    char32_t c = static_cast<char32_t>(u_toupper(static_cast<UChar32>(r.r)));
    if (c == ' ' || c == '-') continue;
    if (c == 'I' || c == 'L') c = '1';
    if (c == 'O') c = '0';
    // The range test must come before the cast: U+0141 cut to one byte is 0x41 and would pass as
    // 'A'.
    if (c >= 128 || kAlphabet.find(static_cast<char>(c)) == std::string_view::npos) return ErrCodeFormat;
    code += static_cast<char>(c);
  }
  if (code.size() != 8) return ErrCodeFormat;
  return code;
}

std::string ShowCode(std::string_view code) {
  if (code.size() != 8) return std::string(code);
  return fmt::format("{}-{}", code.substr(0, 4), code.substr(4));
}

// Both machines must pass the normalised code and address, since another spelling gives another
// key. Argon2id makes 3 passes over 64 MiB here, so each call is slow and needs that much memory.
std::string CodeKey(std::string_view code, std::string_view address) {
  std::string salt = Sha256(kPairingLabel, address);
  std::string key(32, '\0');
  int rc = argon2id_hash_raw(3, 65536, 4, code.data(), code.size(), salt.data(), salt.size(), key.data(), key.size());
  // The parameters are fixed and valid; only memory running out fails, and
  // no pairing can go on without its key.
  if (rc != ARGON2_OK) {
    fmt::print(stderr, "pairing: key derivation failed: {}\n", argon2_error_message(rc));
    std::abort();
  }
  return key;
}

std::string HostID(std::string_view sign_key) { return base::Hex(Sha256(sign_key)); }
bool HostIDOK(std::string_view s) { return RE2::FullMatch(s, HostIDPattern()); }
bool NameOK(std::string_view s) { return s != "." && s != ".." && RE2::FullMatch(s, NamePattern()); }

// Works byte by byte up to the first dot, so both bytes of a UTF-8 "é" are dropped. The result
// passes NameOK: 1 to 40 allowed characters and no dot.
std::string CleanName(std::string_view host_name) {
  std::string_view first = host_name.substr(0, host_name.find('.'));
  std::string out;
  for (char c : first) {
    if (out.size() == 40) break;
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
              c == '-';
    if (ok) out += c;
  }
  return out.empty() ? "machine" : out;
}

Result<std::string> CheckAddress(std::string_view address) {
  auto bad = [&] { return base::New("pairing: not an online address: " + base::Quote(address)); };
  std::string s = base::TrimSpace(address);
  size_t colon = s.find(':');
  if (colon == std::string::npos || !base::EqualFold(s.substr(0, colon), "https")) return bad();
  std::string_view rest = std::string_view(s).substr(colon + 1);
  // Without "//" the URL is opaque or has no host part.
  if (rest.substr(0, 2) != "//") return bad();
  rest.remove_prefix(2);
  if (rest.find_first_of("?#") != std::string_view::npos) return bad();
  size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  std::string_view path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  if (!path.empty() && path != "/") return bad();
  if (authority.empty() || authority.find('@') != std::string_view::npos) return bad();

  std::string_view host = authority, port;
  size_t last = authority.rfind(':');
  // A tail that isn't all digits stays in the host, where the pattern refuses it, as with "[::1]".
  if (last != std::string_view::npos && AllDigits(authority.substr(last + 1))) {
    host = authority.substr(0, last);
    port = authority.substr(last + 1);
  }
  std::string lower = base::Lower(host);
  if (lower.size() > 253 || !RE2::FullMatch(lower, HostNamePattern())) return bad();
  if (lower == "localhost" || lower.ends_with(".localhost")) return bad();
  std::string_view label = std::string_view(lower).substr(lower.rfind('.') + 1);
  if (AllDigits(label)) return bad();
  if (port.empty() || port == "443") {
    if (authority.ends_with(":")) return bad();
    return "https://" + lower;
  }
  // At most five digits reach stoi, so it can't overflow; port 0 falls to the leading-zero test.
  if (port.size() > 5 || port[0] == '0' || std::stoi(std::string(port)) > 65535) return bad();
  return fmt::format("https://{}:{}", lower, port);
}

Result<std::string> DecodeSignKey(std::string_view text) {
  // Standard base64 with padding, read through the URL alphabet's reader
  // (which refuses stray bits) and then spelled again: only the one
  // canonical spelling of 32 bytes passes.
  if (text.size() != 44 || text.back() != '=' || text[42] == '=') return ErrBadSignKey;
  std::string url(text.substr(0, 43));
  for (char& c : url) {
    if (c == '-' || c == '_') return ErrBadSignKey;
    if (c == '+') c = '-';
    else if (c == '/') c = '_';
  }
  auto raw = base::FromBase64URL(url);
  if (!raw || raw->size() != 32 || EncodeSignKey(*raw) != text) return ErrBadSignKey;
  return *raw;
}

std::string EncodeSignKey(std::string_view key) { return base::Base64(key, false, true); }

Result<std::string> Hello::Key() const { return DecodeSignKey(sign_key); }

// Doesn't look at proof, which can't be judged without the key.
Status Hello::Check() const {
  if (v != 1) return ErrUnknownVersion;
  QV_ASSIGN(std::string key, Key());
  if (!HostIDOK(host_id) || host_id != HostID(key)) return ErrHostNotKey;
  if (!NameOK(name)) return ErrBadName;
  auto addr = CheckAddress(address);
  if (!addr || *addr != address) return ErrBadAddress;
  return base::Ok();
}

// Leaves out proof, so a proof can be computed before it is filled in. Once Check has passed, no
// field holds a newline, so the lines can't run into each other.
std::string Hello::Canonical() const {
  return fmt::format("v={}\nhost_id={}\nname={}\nsign_key={}\naddress={}\n", v, host_id, name, sign_key, address);
}

std::string MarshalHello(const Hello& h) { return base::json::Marshal(base::json::Encode(h)); }

// Only parses; the caller still has to run Check.
Result<Hello> UnmarshalHello(std::string_view text) {
  Hello h;
  QV_TRY(base::json::Unmarshal(text, h, base::json::Mode::kLenient));
  return h;
}

std::string RequestProof(std::string_view key, const Hello& h) {
  return base::Hex(internal::Mac(key, {h.Canonical()}));
}

// The "accept" line sets this MAC's input apart from a request's. request_proof goes in as text,
// so both sides need the same spelling of it, though ProofOK ignores hex case.
std::string AnswerProof(std::string_view key, const Hello& answer, std::string_view request_proof) {
  return base::Hex(internal::Mac(key, {"accept\n", answer.Canonical(), request_proof}));
}

bool ProofOK(std::string_view got, std::string_view want) {
  auto a = base::Unhex(got);
  auto b = base::Unhex(want);
  if (!a || !b || a->size() != b->size()) return false;
  return CRYPTO_memcmp(a->data(), b->data(), a->size()) == 0;
}

std::chrono::system_clock::time_point Codes::Now() const {
  return now_ ? now_() : std::chrono::system_clock::now();
}

// The caller must hold mu_. The wipe comes before clear(), which sets the size to zero and would
// leave nothing to wipe.
void Codes::CloseLocked() {
  OPENSSL_cleanse(key_.data(), key_.size());
  code_.clear();
  key_.clear();
  owner_.reset();
}

Result<Codes::Opened> Codes::Open(std::any owner, std::string_view address) {
  QV_ASSIGN(std::string addr, CheckAddress(address));
  // Comes after the address check, so a refused address leaves the earlier code open. The slow key
  // derivation below then runs without the lock.
  Void();
  QV_ASSIGN(std::string code, NewCode());
  std::string key = CodeKey(code, addr);
  std::lock_guard lock(mu_);
  code_ = code;
  key_ = std::move(key);
  exp_ = Now() + kCodeLife;
  tries_ = 0;
  owner_ = std::move(owner);
  return Opened{code, exp_};
}

std::optional<std::chrono::system_clock::time_point> Codes::Expires() {
  std::lock_guard lock(mu_);
  if (code_.empty() || !(Now() < exp_)) return std::nullopt;
  return exp_;
}

void Codes::Void() {
  std::lock_guard lock(mu_);
  CloseLocked();
}

// proof_ok runs with mu_ held, so tries are counted one at a time. Its key view points into key_,
// which is wiped on closing; a caller that needs the key later must copy it.
Result<std::any> Codes::Check(const std::function<bool(std::string_view key)>& proof_ok) {
  std::lock_guard lock(mu_);
  if (code_.empty() || !(Now() < exp_)) {
    CloseLocked();
    return ErrWrongCode;
  }
  if (proof_ok(key_)) {
    // Taken out first, because CloseLocked resets owner_.
    std::any owner = std::move(owner_);
    CloseLocked();
    return owner;
  }
  if (++tries_ < kMaxTries) return ErrWrongCode;
  CloseLocked();
  return ErrTooManyTries;
}

}  // namespace qv::pairing
