// The computer's own certificate authority for the LAN door. Devices on the
// owner's network trust the door's HTTPS through it once the owner installs
// it, so it is name-constrained: it vouches only for the private IPv4 ranges
// and the one host name it was made for. Also the checks on a certificate
// the owner brings instead. Stateless: the LAN door's store keeps the files.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <utility>

#include "base/err.h"
#include "base/result.h"

namespace qv::lan {

using Clock = std::chrono::system_clock;
using Time = Clock::time_point;

extern const base::Err ErrCertPEM;      // "lan: the certificate or key isn't PEM"
extern const base::Err ErrKeyMismatch;  // "lan: the key doesn't belong to the certificate"
extern const base::Err ErrCertExpired;  // "lan: the certificate expired or isn't valid yet"
extern const base::Err ErrCertDomain;   // "lan: the certificate doesn't cover the domain"

// A certificate and key, PEM, and the certificate's end.
struct Issued {
  std::string cert_pem, key_pem;
  Time end{};
};

class CA {
 public:
  CA();
  ~CA();
  CA(CA&&) noexcept;
  CA& operator=(CA&&) noexcept;

  // The host name it was made for; "" when it permits no single real one.
  std::string Domain() const;
  // A server certificate for ip and, when not empty, domain, ending at the
  // earlier of 90 days from now and the authority's own end.
  base::Result<Issued> Leaf(const std::string& ip, const std::string& domain, Time now) const;
  Time NotAfter() const;
  // The certificate as one "CERTIFICATE" PEM block.
  const std::string& PEM() const { return pem_; }

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::string pem_;
  friend base::Result<std::pair<CA, std::string>> NewCA(Time now, const std::string& domain);
  friend base::Result<CA> ParseCA(const std::string& cert_pem, const std::string& key_pem);
};

// A new authority for domain ("" for none) and its key as SEC 1 PEM.
base::Result<std::pair<CA, std::string>> NewCA(Time now, const std::string& domain);
// The authority from its two files; nothing is checked beyond parsing.
base::Result<CA> ParseCA(const std::string& cert_pem, const std::string& key_pem);
// "3F:A0:…" over the DER of the first PEM block; "" without one.
std::string Fingerprint(const std::string& cert_pem);
// Whether name may be the local authority's host name (callers lower-case).
bool ValidDomain(const std::string& name);

// What checking an owner's certificate found: its end (zero when it could
// not be read) and the failure, if any.
struct OwnCheck {
  Time end{};
  base::Err err;
};
OwnCheck CheckOwn(const std::string& cert_pem, const std::string& key_pem, const std::string& domain, Time now);

}  // namespace qv::lan
