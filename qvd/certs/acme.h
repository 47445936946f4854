// The ACME side of the certificate store: keys, the signed requests, the
// challenge certificate and the few exchanges an order needs. Everything
// the authority answers is size-limited and checked before it is used:
// every address it names must lie on the directory's own origin, every
// status and identifier must be one this client knows.
#pragma once

#include <openssl/types.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/base64.h"
#include "base/context.h"
#include "base/result.h"

namespace qv::certs::acme {

struct KeyFree {
  void operator()(EVP_PKEY* k) const;
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;

// A new ECDSA P-256 key from the system's random source.
base::Result<Key> NewKey();
// PKCS#8, one PEM block "PRIVATE KEY".
std::string KeyPEM(EVP_PKEY* k);
// The first PEM block of text read as PKCS#8. Null with no error when the
// text has no PEM block at all.
base::Result<Key> ParseKey(const std::string& text);
// Whether k can sign the requests (ECDSA on P-256).
bool CanSign(EVP_PKEY* k);

struct Options {
  std::string directory;
  bool insecure = false;
  std::string ca_file;
  std::chrono::milliseconds poll{1000};
};

// Largest answers taken from the authority.
inline constexpr size_t kMaxJSON = 64 << 10;
inline constexpr size_t kMaxChain = 256 << 10;

struct Challenge {
  std::string type, url, token;
};
struct Authz {
  std::string status, identifier;
  std::vector<Challenge> challenges;
};
struct Order {
  std::string url, status, finalize, certificate;
  std::vector<std::string> authorizations;
};

// What the authority's answers say, read apart from the exchanges. origin
// is the directory's: every address an answer names must lie on it.
//
// scheme://authority of an http or https URL, lower-cased; empty when the
// text is not such a URL or holds anything but visible ASCII.
std::string Origin(std::string_view url);
struct Directory {
  std::string new_nonce, new_account, new_order;
};
base::Result<Directory> ReadDirectory(std::string_view body, const std::string& origin);
// An order found at url.
base::Result<Order> ReadOrder(std::string_view body, const std::string& url, const std::string& origin);
// An authorization of one of the names ordered.
base::Result<Authz> ReadAuthz(std::string_view body, const std::string& origin, const std::vector<std::string>& names);
// A problem document as an error's text, with the answer's status.
std::string ReadProblem(long status, std::string_view body);
// A certificate answer: the chain, leaf first, re-encoded as PEM; the leaf
// must hold key and name every one of names.
base::Result<std::string> ReadChain(std::string_view pem, EVP_PKEY* key, const std::vector<std::string>& names);

class Client {
 public:
  Client(EVP_PKEY* account, Options o);
  ~Client();

  // An account that already exists counts as registered.
  base::Status Register(const base::Context& ctx);
  base::Result<Order> NewOrder(const base::Context& ctx, const std::vector<std::string>& names);
  base::Result<Authz> GetAuthz(const base::Context& ctx, const std::string& url);
  // The tls-alpn-01 certificate for token and name: chain and key, PEM.
  base::Result<std::pair<std::string, std::string>> ChallengeCert(const std::string& token,
                                                                 const std::string& name);
  base::Status Accept(const base::Context& ctx, const Challenge& c);
  base::Status WaitAuthz(const base::Context& ctx, const std::string& url);
  // Until the order is "ready" (want_valid false) or "valid".
  base::Result<Order> WaitOrder(const base::Context& ctx, const std::string& url, bool want_valid);
  base::Status Finalize(const base::Context& ctx, const Order& o, const std::string& csr_der);
  // The chain at the order's certificate address, leaf first, re-encoded
  // as PEM; the leaf must hold key and name every one of names.
  base::Result<std::string> FetchChain(const base::Context& ctx, const Order& o, EVP_PKEY* key,
                                       const std::vector<std::string>& names);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// A certificate request signed by key with names as its only DNS names and
// no subject; DER.
base::Result<std::string> MakeCSR(EVP_PKEY* key, const std::vector<std::string>& names);

using base::Base64URL;

}  // namespace qv::certs::acme
