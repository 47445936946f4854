// What a registry answers while an image is pulled: the token challenge
// of a 401 and the token answer, the descriptor a HEAD answer's headers
// name, a manifest answer's media type and the index or manifest it is,
// and a blob checked against its digest as it is written into the store.
//
// Input: a WWW-Authenticate value, NUL, a token answer, NUL, a
// Content-Type, NUL, a Docker-Content-Digest, NUL, a Content-Length, NUL,
// a manifest answer's body, NUL, a blob's bytes.
#include <openssl/evp.h>

#include "fuzz/fuzz.h"
#include "base/text.h"
#include "fmt/format.h"
#include "qvd/registry/client.h"
#include "qvd/registry/reference.h"
#include "qvd/registry/store.h"

namespace {

std::string Sha256(std::string_view data) {
  unsigned char md[32];
  unsigned n = 0;
  EVP_Digest(data.data(), data.size(), md, &n, EVP_sha256(), nullptr);
  std::string out = "sha256:";
  for (unsigned i = 0; i < n; i++) out += fmt::format("{:02x}", md[i]);
  return out;
}

void Whole(const qv::registry::Descriptor& d) {
  if (!qv::registry::DigestOK(d.digest) || d.size < 0) std::abort();
}

// Stores blob under d in pieces, as a transfer would; whether the store
// kept it.
bool Stored(const qv::registry::Store& s, const qv::registry::Descriptor& d, std::string_view blob) {
  auto w = s.Begin(d);
  if (!w) return false;
  for (size_t at = 0; at < blob.size();) {
    size_t n = std::min<size_t>(blob.size() - at, 1 + at % 7);
    if (!(*w)->Write(blob.substr(at, n))) return false;
    at += n;
  }
  return bool((*w)->Commit());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qv::fuzz::Fields f(data, size);
  std::string_view challenge = f.Next();
  std::string_view token_answer = f.Next();
  std::string_view content_type = f.Next();
  std::string_view digest = f.Next();
  std::string_view length = f.Next();
  std::string_view body = f.Next();
  std::string_view blob = f.Rest();

  for (const auto& [k, v] : qv::registry::ReadChallenge(challenge))
    if (k != qv::base::Lower(k)) std::abort();
  // The token goes into a request's header line.
  if (qv::registry::ReadToken(token_answer).find_first_of("\r\n") != std::string::npos) std::abort();
  if (auto d = qv::registry::HeadDescriptor(content_type, digest, length)) Whole(*d);

  (void)qv::registry::MediaTypeOf(content_type, body);
  if (auto child = qv::registry::ReadIndex(body, "fuzz")) {
    Whole(*child);
    // Only a platform's manifest is taken from an index, never another index.
    if (child->media_type.find("manifest") == std::string::npos || child->media_type.find("list") != std::string::npos)
      std::abort();
  }
  if (auto refs = qv::registry::ReadManifest(body, "fuzz")) {
    Whole(refs->config);
    for (const auto& l : refs->layers) Whole(l);
  }

  // A blob is kept only when it is the digest and size it was asked as.
  qv::fuzz::ScratchDir dir;
  auto store = qv::registry::Store::Open(dir.path());
  if (!store) std::abort();
  const std::string real = Sha256(blob);
  const int64_t n = int64_t(blob.size());
  if (!Stored(*store, {"application/octet-stream", real, n}, blob)) std::abort();
  const bool asked_right = std::string(digest) == real;
  if (Stored(*store, {"application/octet-stream", std::string(digest), n}, blob) != asked_right) std::abort();
  if (n > 0 && Stored(*store, {"application/octet-stream", real, n - 1}, blob)) std::abort();
  return 0;
}
