// The certificates of apps' own domains: obtained from an ACME authority
// through the TLS-ALPN-01 challenge, kept next to the app, and picked per
// handshake for the relay's passed-through TLS streams. The handshake side
// (Source) answers from memory; Obtain talks to the authority.
#pragma once

#include <array>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "qvd/frontdoor/frontdoor.h"

namespace qv::certs {

using Clock = std::chrono::system_clock;

struct CertsConfig {
  // One folder per app; certificates go in <app>/certs.
  std::string projects_dir;
  // The ACME account's folder.
  std::string acme_dir;
  // The authority's directory URL; empty: no authority configured.
  std::string directory;
  // Do not verify the authority's TLS certificate.
  bool insecure = false;
  // A PEM file of authorities to trust for the ACME server instead of the
  // system's store (a local test authority); empty: the system's store.
  std::string ca_file;
  // The clock that decides when a certificate is due again.
  std::function<Clock::time_point()> now;
  // How long to wait between looks at an authorization or order.
  std::chrono::milliseconds poll{std::chrono::seconds(1)};
};

// A certificate is ordered again once it ends within this.
inline constexpr std::chrono::hours kRenewBefore{30 * 24};

// The two names a certificate for domain covers, bare name first: the
// domain lower-cased without one trailing dot, and its "www." partner.
std::array<std::string, 2> Names(std::string_view domain);

// One certificate as a front in another process gets it: for name, or,
// with challenge, for the TLS-ALPN-01 challenge of name.
struct Entry {
  std::string name;
  bool challenge = false;
  std::string chain_pem, key_pem;
};

// What a front apart from the daemon picks from: the daemon's certificates
// as last handed over, chosen by the same rules as Certs::Pick.
class Copy {
 public:
  void Set(const std::vector<Entry>& all);
  base::Result<std::shared_ptr<const frontdoor::Certificate>> Pick(const frontdoor::ClientHello& hello) const;
  // Pick as the proxy's certificate source. The copy must outlive it.
  frontdoor::GetCertificateFunc Source() const;

 private:
  using Map = std::map<std::string, std::shared_ptr<const frontdoor::Certificate>>;
  mutable std::shared_mutex mu_;  // guards the two below
  Map certs_, chall_;
};

class Certs {
 public:
  explicit Certs(CertsConfig cfg);
  ~Certs();
  Certs(const Certs&) = delete;
  Certs& operator=(const Certs&) = delete;

  // The certificate for one handshake: the challenge certificate when the
  // client offered only "acme-tls/1", else the domain's own.
  base::Result<std::shared_ptr<const frontdoor::Certificate>> Pick(const frontdoor::ClientHello& hello) const;
  // Pick as the proxy's certificate source. The store must outlive it.
  frontdoor::GetCertificateFunc Source() const;

  // Everything Pick can give now, by name.
  std::vector<Entry> Entries() const;
  // Called after each change of what Pick gives, without a lock held, on
  // the changing thread: a challenge is handed on before the authority is
  // told to look. Empty: nobody is told.
  void OnChange(std::function<void()> f);
  // Loads and installs the stored pair of an app's domain.
  bool Load(const std::string& app, const std::string& domain);
  // A certificate is installed for name.
  bool Has(const std::string& name) const;
  // name has no certificate, or its certificate ends within kRenewBefore.
  bool Due(const std::string& name) const;
  // Orders, stores and installs a certificate for the domain's two names.
  // A failure leaves what was installed as it was.
  // Names that are not host names, and app ids that are not one folder
  // name, are refused before anything is asked or written.
  base::Status Obtain(const base::Context& ctx, const std::string& app, const std::string& domain);

  // One round of keeping certificates: every wanted domain whose
  // certificate is due is ordered, each within `each`; a failure is
  // logged, keeps what was installed, and is ordered again next round.
  struct Wanted {
    std::string app, domain;
  };
  void Keep(const base::Context& ctx, const std::vector<Wanted>& wanted, std::chrono::nanoseconds each,
            const std::function<void(const std::string&)>& log);

 private:
  struct Installed {
    std::shared_ptr<const frontdoor::Certificate> pem;
    Clock::time_point not_after;
  };
  std::array<std::string, 2> Paths(const std::string& app, const std::string& domain) const;
  void Install(const std::string& chain, const std::string& key);
  base::Status Store(const std::string& app, const std::string& domain, const std::string& chain,
                     const std::string& key);
  base::Status Run(const base::Context& ctx, const std::string& app, const std::string& domain,
                   std::vector<std::string>& added);

  CertsConfig cfg_;
  mutable std::shared_mutex mu_;  // guards certs_ and chall_
  std::map<std::string, Installed> certs_;
  std::map<std::string, std::shared_ptr<const frontdoor::Certificate>> chall_;
  std::mutex order_;  // one Obtain at a time
  std::mutex change_mu_;  // guards on_change_; held while it runs
  std::function<void()> on_change_;
  void Changed();
};

}  // namespace qv::certs
