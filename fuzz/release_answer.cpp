// The release site's answers as the self-update and the release check
// read them: release.json with its checks, and the signature file checked
// against the release it names; and the order of the version numbers
// offered against the one running. A signature other than the one the key
// makes is never good, and no version comes after itself or after one
// that comes after it.
//
// Input: release.json, NUL, the signature file, NUL, the running version.
#include "fuzz/ed25519.h"
#include "fuzz/fuzz.h"
#include "base/base64.h"
#include "base/text.h"
#include "core/update/update.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const qv::fuzz::Ed25519 signer;
  qv::fuzz::Fields f(data, size);
  std::string_view release = f.Next();
  std::string_view sig = f.Next();
  std::string_view running = f.Rest();

  namespace up = qv::update;
  if (up::Newer(running, running)) std::abort();
  auto rel = up::ParseRelease(release);
  if (!rel) return 0;
  const std::string& v = rel->version;
  if (up::Newer(v, running) && up::Newer(running, v)) std::abort();
  if (!rel->Check()) return 0;

  const auto& a = rel->linux_amd64;
  const std::string good = signer.Sign(up::Message(a.name, v, a.sha256));
  if (!up::Verify(signer.pub, a.name, v, a.sha256, qv::base::Base64(good, false, true))) std::abort();
  if (up::Verify(signer.pub, a.name, v, a.sha256, sig)) {
    auto raw = qv::base::FromBase64Std(qv::base::TrimSpace(sig));
    if (!raw || *raw != good) std::abort();
  }
  return 0;
}
