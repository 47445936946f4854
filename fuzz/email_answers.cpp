// The e-mail service's answers as the daemon reads them: the answer to a
// mail sent (its id, its error's name, sorted into the catalogued
// failures) and to a domain call (the domain and its DNS records, or the
// error's name). No word taken from an answer carries the owner's key.
//
// Input: the HTTP status (decimal), NUL, the owner's key, NUL, the body.
#include "fuzz/fuzz.h"
#include "cmd/qvd/daemon/health/email_service.h"

namespace {

void Clean(const std::string& text, const std::string& key) {
  if (!key.empty() && text.find(key) != std::string::npos) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qv::fuzz::Fields f(data, size);
  const long status = qv::fuzz::Status(f.Next());
  std::string key(f.Next());
  std::string_view body = f.Rest();

  // The detail holds words of its own besides the answer's; a key of the
  // service's form ("re_" and word characters) can only be in the latter.
  const bool service_key = key.starts_with("re_") && qv::daemon::CleanWord(key, "") == key;
  for (bool keyed : {false, true}) {
    auto [detail, err] = qv::daemon::ReadSendAnswer(status, body, key, keyed);
    if (service_key) Clean(detail, key);
    if (err && qv::base::As<qv::errors::Error>(err) == nullptr) std::abort();  // only catalogued failures
  }
  qv::daemon::ResendDomain d;
  auto a = qv::daemon::ReadDomainAnswer(status, body, key, &d);
  Clean(a.name, key);
  if (a.name.size() > 64) std::abort();
  return 0;
}
