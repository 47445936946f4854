/*
 * Turns a call into a signed Authorization header on the sending side and checks such a header on
 * the receiving side. Both sides build the same text with StringToSign; the header itself carries
 * just the sender, time, nonce and signature, which Parse takes apart again. Verify then rebuilds
 * the text from the request as it arrived, with its own id as the machine called. The nonces seen
 * and the time of the last sweep are the state that changes between calls, and both are touched
 * only under mu_.
 */
#include "qvd/pairing/calls.h"

#include <openssl/evp.h>
#include <re2/re2.h>

#include <fmt/format.h>

#include "base/base64.h"
#include "base/hex.h"
#include "base/random.h"

namespace qv::pairing {

using base::Err;
using base::Result;

// Listed in the order in which Verify checks them. The first failing check decides, so a call that
// is both badly signed and too old reports ErrBadSig.
const Err ErrNotSigned = base::New("pairing: not a signed call");
const Err ErrUnknown = base::New("pairing: unknown sender");
const Err ErrBadSig = base::New("pairing: bad signature");
const Err ErrClock = base::New("pairing: the time is off by more than 5 minutes");
const Err ErrBefore = base::New("pairing: the call was signed before this machine's daemon started");
const Err ErrReplay = base::New("pairing: the nonce was seen before");
const Err ErrBusy = base::New("pairing: too many recent calls to remember");

namespace {

// The same on every machine: a change breaks calls to every machine that
// still uses the old line.
constexpr std::string_view kCallLabel = "quorvane machine call v1\n";
// Both ends count: with the clock at second 1000, signing times 700 to 1300 pass.
constexpr int64_t kWindow = 300;  // seconds either way
// A nonce is remembered longer than one signing time stays in the window
// (600 s, both ends included), so no call passes twice.
constexpr auto kRemember = std::chrono::minutes(10);
// Counted per sender, to bound the memory one sender can take. Over ten minutes it allows about 33
// calls a second.
constexpr size_t kMaxNonces = 20000;

const RE2& DigestPattern() {
  static const RE2 re("^[0-9a-f]{64}$");
  return re;
}
// The set leaves out ".", which separates the parts of the header.
const RE2& NoncePattern() {
  static const RE2 re("^[A-Za-z0-9_-]{16,64}$");
  return re;
}

// Rounds down to the whole second. The signing time, the clock and the start time all go through
// here, so they are compared in the same unit.
int64_t Seconds(std::chrono::system_clock::time_point t) {
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

// A decimal signed 64-bit integer, a leading sign allowed.
std::optional<int64_t> ParseInt(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // A sign with no digits after it is no number.
  if (s.empty()) return std::nullopt;
  // Accumulated as a negative number, whose range holds INT64_MIN too.
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    int d = c - '0';
    // Division rounds toward zero, so this refuses exactly the digits that would pass INT64_MIN.
    // With v at -922337203685477580, a digit 8 still fits and gives INT64_MIN, while a 9 makes the
    // bound -922337203685477579 and is refused.
    if (v < (INT64_MIN + d) / 10) return std::nullopt;
    v = v * 10 - d;
  }
  if (!neg) {
    // 9223372036854775808 without a minus ends here: INT64_MIN has no positive counterpart, and
    // negating it would overflow.
    if (v == INT64_MIN) return std::nullopt;
    v = -v;
  }
  return v;
}

bool VerifyEd25519(const std::string& key, std::string_view msg, const std::string& sig) {
  // Gives null for a key that is not 32 bytes long, so such a key fails the check like a wrong
  // signature.
  EVP_PKEY* k = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                            reinterpret_cast<const unsigned char*>(key.data()), key.size());
  if (k == nullptr) return false;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // Ed25519 hashes internally, so no digest is named and the whole message goes in with one call.
  // The results are compared with 1 because a failure may be 0 or negative.
  bool ok = ctx != nullptr && EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, k) == 1 &&
            EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                             reinterpret_cast<const unsigned char*>(msg.data()), msg.size()) == 1;
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(k);
  return ok;
}

}  // namespace

std::string BodySum(std::string_view body) {
  unsigned char out[32];
  unsigned int n = 0;
  EVP_Digest(body.data(), body.size(), out, &n, EVP_sha256(), nullptr);
  return base::Hex(std::string_view(reinterpret_cast<char*>(out), n));
}

std::string LengthSum(int64_t n) { return fmt::format("length:{}", n); }

// A digest is passed on as the header states it; the body is not seen here. The streamed mark
// needs a stated length, and zero is one: 0 gives "length:0", -1 gives nothing.
std::optional<Sum> SignedSum(std::string_view header, int64_t content_length, bool stream_ok) {
  if (RE2::FullMatch(header, DigestPattern())) return Sum{std::string(header), false};
  if (header == kUnsignedPayload && stream_ok && content_length >= 0) return Sum{LengthSum(content_length), true};
  return std::nullopt;
}

// Sender and receiver must produce this text byte for byte. The sender's id is not part of it; it
// is bound by the key that Verify looks up for that id.
std::string StringToSign(std::string_view method, std::string_view target, std::string_view to, int64_t time,
                         std::string_view nonce, std::string_view body_sum, std::string_view address) {
  return fmt::format("{}{}\n{}\n{}\n{}\n{}\n{}\n{}", kCallLabel, method, target, to, time, nonce, body_sum, address);
}

namespace internal {

// Checks none of its arguments. The result can be parsed only if from is a 64-digit lower-case id
// and the nonce fits NoncePattern.
std::string AuthorizationWith(const Signer& signer, std::string_view from, std::string_view to,
                              std::string_view method, std::string_view target, std::string_view body_sum,
                              std::string_view address, int64_t time, std::string_view nonce) {
  std::string sig = signer.Sign(StringToSign(method, target, to, time, nonce, body_sum, address));
  return fmt::format("{} v1 {}.{}.{}.{}", Scheme, from, time, nonce, base::Base64URL(sig));
}

Result<Auth> Parse(std::string_view header) {
  std::string prefix = fmt::format("{} v1 ", Scheme);
  if (!header.starts_with(prefix)) return ErrNotSigned;
  header.remove_prefix(prefix.size());
  std::vector<std::string_view> parts;
  // The piece after the last dot is added before the loop ends, and empty pieces count, so a
  // trailing dot makes a fifth part and the header is refused.
  for (size_t start = 0;;) {
    size_t dot = header.find('.', start);
    parts.push_back(header.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (parts.size() != 4) return ErrNotSigned;
  Auth a;
  if (!RE2::FullMatch(parts[0], DigestPattern()) || !RE2::FullMatch(parts[2], NoncePattern())) return ErrNotSigned;
  auto s = ParseInt(parts[1]);
  auto sig = base::FromBase64URL(parts[3]);
  if (!s || !sig || sig->size() != 64) return ErrNotSigned;
  a.from = parts[0];
  a.s = *s;
  a.nonce = parts[2];
  a.sig = std::move(*sig);
  return a;
}

}  // namespace internal

Result<std::string> Authorization(const Signer& signer, std::string_view from, std::string_view to,
                                  std::string_view method, std::string_view target, std::string_view body_sum,
                                  std::string_view address, std::chrono::system_clock::time_point now) {
  // 16 bytes become 22 characters of unpadded base64url, within the 16 to 64 that NoncePattern
  // allows.
  QV_ASSIGN(std::string raw, base::TryRandomBytes(16));
  return internal::AuthorizationWith(signer, from, to, method, target, body_sum, address, Seconds(now),
                                     base::Base64URL(raw));
}

Result<std::string> Sender(std::string_view header) {
  QV_ASSIGN(auto a, internal::Parse(header));
  return a.from;
}

// Looser than Parse, since the version is not looked at: a "v2" header counts as meant to be
// signed, though Verify refuses it.
bool IsSigned(std::string_view header) { return header.starts_with(fmt::format("{} ", Scheme)); }

Result<std::string> Verifier::Verify(std::string_view header, std::string_view method, std::string_view target,
                                     std::string_view body_sum, std::string_view address, const KeyOf& key_of) {
  auto a = internal::Parse(header);
  if (!a) return ErrNotSigned;
  // Looked up before the signature is checked, as the key is needed for it; an unpaired sender
  // costs no signature work.
  auto key = key_of(a->from);
  if (!key) return ErrUnknown;
  // Read once, so that the window, the sweep and the stored nonce all use the same moment.
  Time now = Now();
  if (!VerifyEd25519(*key, StringToSign(method, target, self_, a->s, a->nonce, body_sum, address), a->sig))
    return ErrBadSig;
  int64_t secs = Seconds(now);
  // Compared without subtracting, so that no time in a header overflows.
  if (a->s > secs + kWindow || a->s < secs - kWindow) return ErrClock;
  // Seen nonces are held in memory only, so this daemon has no record of calls made before it
  // started.
  if (a->s < Seconds(since_)) return ErrBefore;

  // The signature work is done by now, so slow checks do not hold up other calls. Looking up and
  // storing the nonce must stay under one lock, or two copies of a call could both find it unused.
  std::lock_guard lock(mu_);
  auto forget_old = [&](std::unordered_map<std::string, Time>& set) {
    std::erase_if(set, [&](const auto& kv) { return now - kv.second > kRemember; });
  };
  // Once per kRemember at most, all senders are swept, including those that no longer call. swept_
  // starts at the epoch, so the first call sweeps an empty map.
  if (now - swept_ > kRemember) {
    for (auto& [from, set] : seen_) forget_old(set);
    std::erase_if(seen_, [](const auto& kv) { return kv.second.empty(); });
    swept_ = now;
  }
  // Taken after the sweep, which may erase this sender's entry and would leave an earlier
  // reference dangling.
  auto& set = seen_[a->from];
  if (set.contains(a->nonce)) return ErrReplay;
  // Recent nonces are never dropped to make room, because a dropped one could be used again; the
  // new call is refused instead.
  if (set.size() >= kMaxNonces) {
    forget_old(set);
    if (set.size() >= kMaxNonces) return ErrBusy;
  }
  set.emplace(a->nonce, now);
  return a->from;
}

}  // namespace qv::pairing
