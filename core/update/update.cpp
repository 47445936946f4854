/*
 * Decides whether a release is newer and whether its signature holds. ParseRelease turns the
 * site's text into a record without judging it; Check then tests the version, the file name and
 * the form of the checksum. Newer orders two versions by splitting them with the same pattern that
 * Valid uses. Verify rebuilds the signed text through Message and checks it with OpenSSL against a
 * raw 32-byte key, which PublicKey can supply. Apart from the two patterns, compiled on first use,
 * nothing is kept between calls.
 */
#include "core/update/update.h"

#include <openssl/evp.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <vector>

#include "base/base64.h"
#include "base/json.h"
#include "base/json_value.h"
#include "base/text.h"
#include "re2/re2.h"

namespace qv::update {

namespace {

// The release label line of version 1 of the scheme; the signer uses the
// same one.
constexpr std::string_view kLabel = "quorvane release signature v1\n";
// The release-signing public key (Ed25519, standard base64) the build was
// made with; only the party that signs releases holds its private half.
// Empty when the build was given none.
#ifndef QV_RELEASE_KEY
#define QV_RELEASE_KEY ""
#endif
constexpr std::string_view kPublicKey = QV_RELEASE_KEY;

const re2::RE2& VersionRE() {
  // Each number has at most 9 digits, so Parse can't overflow. Leading zeros, empty parts between
  // dots and a + suffix don't match.
  static const re2::RE2 re(
      R"(^(0|[1-9][0-9]{0,8})\.(0|[1-9][0-9]{0,8})\.(0|[1-9][0-9]{0,8})(?:-([0-9A-Za-z-]+(?:\.[0-9A-Za-z-]+)*))?$)");
  return re;
}
const re2::RE2& Sha256RE() {
  static const re2::RE2 re("^[0-9a-f]{64}$");
  return re;
}

struct Parsed {
  int64_t n[3];
  std::string pre;
};

// Expects a text that has passed Valid, because the result of the match isn't looked at.
// "1.2.3-rc.1" gives 1, 2, 3 and "rc.1"; without a suffix pre is empty.
Parsed Parse(std::string_view v) {
  Parsed p{};
  std::string a, b, c, pre;
  re2::RE2::FullMatch(std::string(v), VersionRE(), &a, &b, &c, &pre);
  p.n[0] = std::atoll(a.c_str());
  p.n[1] = std::atoll(b.c_str());
  p.n[2] = std::atoll(c.c_str());
  p.pre = pre;
  return p;
}

std::vector<std::string> Split(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t dot = s.find('.', start);
    out.push_back(s.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
    if (dot == std::string::npos) return out;
    start = dot + 1;
  }
}

// A signed decimal that fits in 64 bits, leading zeros allowed.
std::optional<int64_t> Numeric(const std::string& s) {
  // A part may itself begin with a hyphen, so "-1" is read as minus one. A lone "-" has no digits
  // and counts as text.
  const bool neg = s[0] == '-';
  size_t i = neg ? 1 : 0;
  if (i == s.size()) return std::nullopt;
  // The magnitude may reach 2^63 for the lowest value.
  constexpr uint64_t kTop = uint64_t{1} << 63;
  uint64_t v = 0;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
    const uint64_t d = static_cast<uint64_t>(s[i] - '0');
    // Tests before multiplying, so v never exceeds 2^63. With v at 922337203685477580 a digit 8
    // reaches exactly 2^63 and is accepted, while a 9 is refused.
    if (v > (kTop - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  // The lowest value is returned by name because its magnitude doesn't fit in int64_t and so can't
  // be negated.
  if (neg) return v == kTop ? INT64_MIN : -static_cast<int64_t>(v);
  if (v == kTop) return std::nullopt;
  return static_cast<int64_t>(v);
}

int Compare(std::string_view a, std::string_view b) {
  Parsed x = Parse(a), y = Parse(b);
  for (int i = 0; i < 3; ++i) {
    if (x.n[i] != y.n[i]) return x.n[i] < y.n[i] ? -1 : 1;
  }
  if (x.pre == y.pre) return 0;
  // With equal numbers, the version without a suffix is the later one: 1.0.0 comes after
  // 1.0.0-rc.1.
  if (x.pre.empty()) return 1;
  if (y.pre.empty()) return -1;
  auto xs = Split(x.pre), ys = Split(y.pre);
  for (size_t i = 0; i < xs.size() && i < ys.size(); ++i) {
    auto xn = Numeric(xs[i]), yn = Numeric(ys[i]);
    // Numbers compare by value, so rc.10 follows rc.9, and 01 equals 1. A number sorts before a
    // word, and two words compare byte by byte, which puts "Beta" before "beta".
    if (xn && yn) {
      if (*xn != *yn) return *xn < *yn ? -1 : 1;
      continue;
    }
    if (xn) return -1;
    if (yn) return 1;
    if (xs[i] != ys[i]) return xs[i] < ys[i] ? -1 : 1;
  }
  // All shared parts were equal, so the longer list is later: alpha.1 follows alpha.
  if (xs.size() == ys.size()) return 0;
  return xs.size() < ys.size() ? -1 : 1;
}

}  // namespace

const base::Err ErrBadSignature = base::New("the release signature doesn't match");

bool Valid(std::string_view v) { return v.size() <= 64 && re2::RE2::FullMatch(std::string(v), VersionRE()); }

// Valid must come first on both sides, as Compare would read a malformed version as zeros.
bool Newer(std::string_view a, std::string_view b) { return Valid(a) && Valid(b) && Compare(a, b) == 1; }

std::string TarballName(std::string_view version) {
  return "quorvane-" + std::string(version) + "-linux-amd64.tar.gz";
}

// The signer must produce exactly these bytes. Each field ends in a newline, and a change to any
// of the three breaks the signature.
std::string Message(std::string_view tarball, std::string_view version, std::string_view sha256) {
  return std::string(kLabel) + std::string(tarball) + "\n" + std::string(version) + "\n" + std::string(sha256) + "\n";
}

base::Status ReleaseJSON::Check() const {
  // The version goes first because the expected file name is built from it.
  if (!Valid(version)) return base::New("its version isn't a version number");
  if (linux_amd64.name != TarballName(version)) return base::New("it names no Linux download for its version");
  if (!re2::RE2::FullMatch(linux_amd64.sha256, Sha256RE())) return base::New("its checksum is missing");
  return base::Ok();
}

void DecodeFields(base::json::Decoder& d, Asset& a) { d.Field("name", a.name).Field("sha256", a.sha256); }
void DecodeFields(base::json::Decoder& d, ReleaseJSON& r) {
  d.Field("version", r.version).Field("linux_amd64", r.linux_amd64);
}

base::Result<ReleaseJSON> ParseRelease(std::string_view text) {
  // The release site is read like any other peer's record: unknown keys are
  // ignored and key names match without regard to case.
  ReleaseJSON r;
  // A key absent from the text leaves its field empty, which Check later refuses.
  if (auto st = base::json::Unmarshal(text, r, base::json::Mode::kLenient); !st) return st.error();
  return r;
}

base::Status Verify(std::string_view key, std::string_view tarball, std::string_view version,
                    std::string_view sha256, std::string_view sig) {
  if (key.size() != 32) return base::New("update: bad public key");
  auto raw = base::FromBase64Std(base::TrimSpace(sig));
  // Wrapping adds the detail to the text while base::Is still recognises ErrBadSignature.
  if (!raw || raw->size() != 64) return base::WrapWith(ErrBadSignature, ErrBadSignature.Message() + " (not a signature)");
  const std::string msg = Message(tarball, version, sha256);
  EVP_PKEY* pk = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                             reinterpret_cast<const unsigned char*>(key.data()), key.size());
  if (pk == nullptr) return base::New("update: bad public key");
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  // Ed25519 takes no separate digest, hence the null arguments, and it is verified in one call
  // over the whole message. The chain stops at the first failure, and both frees below accept
  // null.
  bool ok = md != nullptr && EVP_DigestVerifyInit(md, nullptr, nullptr, nullptr, pk) == 1 &&
            EVP_DigestVerify(md, reinterpret_cast<const unsigned char*>(raw->data()), raw->size(),
                             reinterpret_cast<const unsigned char*>(msg.data()), msg.size()) == 1;
  EVP_MD_CTX_free(md);
  EVP_PKEY_free(pk);
  if (!ok) return ErrBadSignature;
  return base::Ok();
}

std::string PublicKey() {
  if (kPublicKey.empty()) return "";
  auto k = base::FromBase64Std(kPublicKey);
  // A key that is present but doesn't decode to 32 bytes stops the program, so callers see a whole
  // key or an empty string.
  if (!k || k->size() != 32) {
    std::fputs("update: bad compiled-in release key\n", stderr);
    std::abort();
  }
  return *k;
}

}  // namespace qv::update
