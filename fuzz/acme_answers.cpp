// What a certificate authority answers to the ACME client: its directory,
// an order, an authorization with its challenges, a problem document and a
// certificate chain. Every address an answer gives must lie on the
// directory's origin, and an authorization must be for a name ordered.
//
// Input: a directory, NUL, an order, NUL, an authorization, NUL, a problem
// document, NUL, a certificate chain (PEM).
#include <algorithm>

#include "fuzz/fuzz.h"
#include "qvd/certs/acme.h"

namespace acme = qv::certs::acme;

namespace {

const std::string kOrigin = "https://acme.test:14000";

void OnOrigin(const std::string& url) {
  if (acme::Origin(url) != kOrigin) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const acme::Key key = *acme::NewKey();
  static const std::vector<std::string> names = {"a.test", "www.a.test"};
  qv::fuzz::Fields f(data, size);
  std::string_view directory = f.Next();
  std::string_view order = f.Next();
  std::string_view authz = f.Next();
  std::string_view problem = f.Next();
  std::string_view chain = f.Rest();

  if (auto d = acme::ReadDirectory(directory, kOrigin)) {
    OnOrigin(d->new_nonce);
    OnOrigin(d->new_account);
    OnOrigin(d->new_order);
  }
  if (auto o = acme::ReadOrder(order, kOrigin + "/order/1", kOrigin)) {
    OnOrigin(o->finalize);
    if (!o->certificate.empty()) OnOrigin(o->certificate);
    if (o->authorizations.empty()) std::abort();
    for (const auto& a : o->authorizations) OnOrigin(a);
  }
  if (auto z = acme::ReadAuthz(authz, kOrigin, names)) {
    if (std::find(names.begin(), names.end(), z->identifier) == names.end()) std::abort();
    for (const auto& c : z->challenges)
      if (c.type == "tls-alpn-01") OnOrigin(c.url);
  }
  // The problem's text goes into logs and answers: printable ASCII only.
  for (char c : acme::ReadProblem(400, problem))
    if (c < 0x20 || c >= 0x7f) std::abort();
  (void)acme::ReadChain(chain, key.get(), names);
  return 0;
}
