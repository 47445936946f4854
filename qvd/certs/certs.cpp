#include "qvd/certs/certs.h"

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <regex>

#include "base/files.h"
#include "base/text.h"
#include "qvd/certs/acme.h"

namespace qv::certs {

namespace {

std::string CutDot(std::string_view s) {
  if (!s.empty() && s.back() == '.') s.remove_suffix(1);
  return std::string(s);
}

// The error of an order's step: the caller's own words and the cause.
base::Err Step(std::string_view what, const base::Err& cause) {
  return base::WrapWith(cause, std::string(what) + cause.Message());
}

constexpr size_t kMaxFile = 1 << 20;

// A DNS host name of letters, digits and hyphens, not a bare label and
// with a top label that starts with a letter.
bool HostName(const std::string& n) {
  static const std::regex re(R"(^([a-z0-9]([a-z0-9-]{0,61}[a-z0-9])?\.)+[a-z][a-z0-9-]{0,61}[a-z0-9]$)");
  return n.size() <= 253 && std::regex_match(n, re);
}

bool FolderName(const std::string& s) {
  return !s.empty() && s != "." && s != ".." && s.find('/') == std::string::npos && s.find('\0') == std::string::npos;
}

}  // namespace

std::array<std::string, 2> Names(std::string_view domain) {
  std::string d = base::Lower(CutDot(domain));
  if (d.rfind("www.", 0) == 0) return {d.substr(4), d};
  return {d, "www." + d};
}

Certs::Certs(CertsConfig cfg) : cfg_(std::move(cfg)) {
  if (!cfg_.now) cfg_.now = [] { return Clock::now(); };
}
Certs::~Certs() = default;

base::Result<std::shared_ptr<const frontdoor::Certificate>> Certs::Pick(const frontdoor::ClientHello& hello) const {
  std::string name = base::Lower(CutDot(hello.server_name));
  std::shared_lock lk(mu_);
  if (hello.protocols.size() == 1 && hello.protocols[0] == "acme-tls/1") {
    auto it = chall_.find(name);
    if (it == chall_.end()) return base::New("proxy: no challenge for " + name);
    return it->second;
  }
  auto it = certs_.find(name);
  if (it == certs_.end()) return base::New("proxy: no certificate for " + name);
  return it->second.pem;
}

frontdoor::GetCertificateFunc Certs::Source() const {
  return [this](const frontdoor::ClientHello& h) { return Pick(h); };
}

std::vector<Entry> Certs::Entries() const {
  std::vector<Entry> out;
  std::shared_lock lk(mu_);
  for (const auto& [name, in] : certs_) out.push_back({name, false, in.pem->chain_pem, in.pem->key_pem});
  for (const auto& [name, c] : chall_) out.push_back({name, true, c->chain_pem, c->key_pem});
  return out;
}

void Certs::OnChange(std::function<void()> f) {
  std::lock_guard lk(change_mu_);
  on_change_ = std::move(f);
}

void Certs::Changed() {
  std::lock_guard lk(change_mu_);
  if (on_change_) on_change_();
}

void Copy::Set(const std::vector<Entry>& all) {
  Map certs, chall;
  for (const Entry& e : all) {
    auto c = std::make_shared<const frontdoor::Certificate>(frontdoor::Certificate{e.chain_pem, e.key_pem});
    (e.challenge ? chall : certs)[base::Lower(e.name)] = std::move(c);
  }
  std::unique_lock lk(mu_);
  certs_ = std::move(certs);
  chall_ = std::move(chall);
}

base::Result<std::shared_ptr<const frontdoor::Certificate>> Copy::Pick(const frontdoor::ClientHello& hello) const {
  std::string name = base::Lower(CutDot(hello.server_name));
  std::shared_lock lk(mu_);
  const bool acme = hello.protocols.size() == 1 && hello.protocols[0] == "acme-tls/1";
  const Map& from = acme ? chall_ : certs_;
  auto it = from.find(name);
  if (it == from.end()) return base::New(std::string(acme ? "proxy: no challenge for " : "proxy: no certificate for ") + name);
  return it->second;
}

frontdoor::GetCertificateFunc Copy::Source() const {
  return [this](const frontdoor::ClientHello& h) { return Pick(h); };
}

std::array<std::string, 2> Certs::Paths(const std::string& app, const std::string& domain) const {
  std::string base = cfg_.projects_dir + "/" + app + "/certs/" + base::Lower(domain);
  return {base + ".crt", base + ".key"};
}

void Certs::Install(const std::string& chain, const std::string& key) {
  std::unique_ptr<BIO, decltype(&BIO_free)> b(BIO_new_mem_buf(chain.data(), int(chain.size())), BIO_free);
  X509* leaf = PEM_read_bio_X509(b.get(), nullptr, nullptr, nullptr);
  ERR_clear_error();
  if (!leaf) return;
  Installed in;
  in.pem = std::make_shared<const frontdoor::Certificate>(frontdoor::Certificate{chain, key});
  struct tm t {};
  if (ASN1_TIME_to_tm(X509_get0_notAfter(leaf), &t) == 1) in.not_after = Clock::from_time_t(timegm(&t));
  std::vector<std::string> names;
  if (auto* gens = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(leaf, NID_subject_alt_name, nullptr, nullptr))) {
    for (int i = 0; i < sk_GENERAL_NAME_num(gens); i++) {
      const GENERAL_NAME* g = sk_GENERAL_NAME_value(gens, i);
      if (g->type != GEN_DNS) continue;
      const ASN1_IA5STRING* s = g->d.dNSName;
      names.push_back(base::Lower(std::string_view(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                                             size_t(ASN1_STRING_length(s)))));
    }
    GENERAL_NAMES_free(gens);
  }
  X509_free(leaf);
  {
    std::unique_lock lk(mu_);
    for (const auto& n : names) certs_[n] = in;
  }
  Changed();
}

bool Certs::Load(const std::string& app, const std::string& domain) {
  if (!FolderName(app) || !HostName(Names(domain)[0])) return false;
  auto [crt, key] = Paths(app, domain);
  auto chain = base::ReadFile(crt, kMaxFile);
  auto k = base::ReadFile(key, kMaxFile);
  if (!chain || !k) return false;
  // The pair must be a certificate and its own key.
  std::unique_ptr<BIO, decltype(&BIO_free)> cb(BIO_new_mem_buf(chain->data(), int(chain->size())), BIO_free);
  std::unique_ptr<BIO, decltype(&BIO_free)> kb(BIO_new_mem_buf(k->data(), int(k->size())), BIO_free);
  X509* leaf = PEM_read_bio_X509(cb.get(), nullptr, nullptr, nullptr);
  EVP_PKEY* pk = PEM_read_bio_PrivateKey(kb.get(), nullptr, nullptr, nullptr);
  bool ok = leaf && pk && X509_check_private_key(leaf, pk) == 1;
  X509_free(leaf);
  EVP_PKEY_free(pk);
  ERR_clear_error();
  if (!ok) return false;
  Install(*chain, *k);
  return true;
}

bool Certs::Has(const std::string& name) const {
  std::shared_lock lk(mu_);
  return certs_.contains(base::Lower(name));
}

bool Certs::Due(const std::string& name) const {
  std::shared_lock lk(mu_);
  auto it = certs_.find(base::Lower(name));
  return it == certs_.end() || it->second.not_after - kRenewBefore <= cfg_.now();
}

base::Status Certs::Store(const std::string& app, const std::string& domain, const std::string& chain,
                          const std::string& key) {
  auto [crt, keyfile] = Paths(app, domain);
  std::string dir = cfg_.projects_dir + "/" + app + "/certs";
  QV_TRY(base::MkdirAll(dir, 0700));
  QV_TRY(base::WriteFileAtomic(keyfile, key, 0600));
  QV_TRY(base::WriteFileAtomic(crt, chain, 0644));
  Install(chain, key);
  return base::Ok();
}

base::Status Certs::Obtain(const base::Context& ctx, const std::string& app, const std::string& domain) {
  if (cfg_.directory.empty()) return base::New("proxy: no ACME directory configured");
  for (const auto& n : Names(domain))
    if (!HostName(n)) return base::New("proxy: not a host name: " + base::Quote(domain));
  if (!FolderName(app)) return base::New("proxy: not an app id: " + base::Quote(app));
  std::lock_guard order(order_);
  std::vector<std::string> added;
  base::Status st = Run(ctx, app, domain, added);
  {
    std::unique_lock lk(mu_);
    for (const auto& n : added) chall_.erase(n);
  }
  if (!added.empty()) Changed();
  return st;
}

void Certs::Keep(const base::Context& ctx, const std::vector<Wanted>& wanted, std::chrono::nanoseconds each,
                 const std::function<void(const std::string&)>& log) {
  for (const auto& w : wanted) {
    if (ctx.Done()) return;
    if (!Due(Names(w.domain)[0])) continue;
    auto [c, cancel] = base::Context::WithTimeout(ctx, std::chrono::duration_cast<base::Clock::duration>(each));
    base::Status st = Obtain(c, w.app, w.domain);
    cancel();
    if (!st && log) log("qvd: certificate for " + w.domain + ": " + st.error().Message());
  }
}

base::Status Certs::Run(const base::Context& ctx, const std::string& app, const std::string& domain,
                        std::vector<std::string>& added) {
  // The account key, made once and kept.
  std::string key_path = cfg_.acme_dir + "/account.key";
  acme::Key account;
  if (auto text = base::ReadFile(key_path, kMaxFile); !text) {
    QV_TRY(base::MkdirAll(cfg_.acme_dir, 0700));
    QV_ASSIGN(account, acme::NewKey());
    QV_TRY(base::WriteFileAtomic(key_path, acme::KeyPEM(account.get()), 0600));
  } else {
    QV_ASSIGN(account, acme::ParseKey(*text));
    if (!account || !acme::CanSign(account.get())) return base::New("proxy: bad ACME account key " + key_path);
  }

  acme::Client client(account.get(), acme::Options{cfg_.directory, cfg_.insecure, cfg_.ca_file, cfg_.poll});
  if (auto st = client.Register(ctx); !st) return Step("proxy: acme register: ", st.error());
  auto pair = Names(domain);
  std::vector<std::string> names(pair.begin(), pair.end());
  auto order = client.NewOrder(ctx, names);
  if (!order) return Step("proxy: acme order: ", order.error());

  for (const auto& url : order->authorizations) {
    auto z = client.GetAuthz(ctx, url);
    if (!z) return Step("proxy: acme authz: ", z.error());
    if (z->status == "valid") continue;
    auto c = std::find_if(z->challenges.begin(), z->challenges.end(),
                          [](const acme::Challenge& c) { return c.type == "tls-alpn-01"; });
    if (c == z->challenges.end()) return base::New("proxy: CA offers no tls-alpn-01 challenge for " + z->identifier);
    QV_ASSIGN(auto cert, client.ChallengeCert(c->token, z->identifier));
    std::string name = base::Lower(z->identifier);
    {
      std::unique_lock lk(mu_);
      chall_[name] = std::make_shared<const frontdoor::Certificate>(frontdoor::Certificate{cert.first, cert.second});
    }
    added.push_back(name);
    Changed();
    if (auto st = client.Accept(ctx, *c); !st) return Step("proxy: acme accept: ", st.error());
    if (auto st = client.WaitAuthz(ctx, url); !st)
      return Step("proxy: acme validation for " + name + ": ", st.error());
  }
  auto ready = client.WaitOrder(ctx, order->url, false);
  if (!ready) return Step("proxy: acme order: ", ready.error());

  QV_ASSIGN(acme::Key key, acme::NewKey());
  QV_ASSIGN(std::string csr, acme::MakeCSR(key.get(), names));
  auto fetch = [&]() -> base::Result<std::string> {
    QV_ASSIGN(acme::Order done, client.WaitOrder(ctx, order->url, true));
    return client.FetchChain(ctx, done, key.get(), names);
  };
  base::Result<std::string> chain = [&]() -> base::Result<std::string> {
    QV_TRY(client.Finalize(ctx, *ready, csr));
    return fetch();
  }();
  if (!chain) chain = fetch();
  if (!chain) return Step("proxy: acme finalize: ", chain.error());
  return Store(app, domain, *chain, acme::KeyPEM(key.get()));
}

}  // namespace qv::certs
