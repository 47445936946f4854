/*
 * Makes and reads the LAN door's certificate authority, issues server certificates from it and
 * checks certificates the owner brings. NewCA and ParseCA both produce a CA that holds the parsed
 * certificate and its key, and Leaf signs with that pair. The permitted host name isn't stored
 * apart: it is read back from the certificate's name constraints, so a new and a reloaded
 * authority answer alike. Each certificate is filled in completely before it is signed, since the
 * signature covers all of its fields.
 */
#include "qvd/frontdoor/lan/ca.h"

#include <arpa/inet.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <ctime>
#include <optional>

#include <fmt/format.h>

#include "qvd/certs/acme.h"

namespace qv::lan {

// The fixed failures of CheckOwn; ParseCA returns the first of them too.
const base::Err ErrCertPEM = base::New("lan: the certificate or key isn't PEM");
const base::Err ErrKeyMismatch = base::New("lan: the key doesn't belong to the certificate");
const base::Err ErrCertExpired = base::New("lan: the certificate expired or isn't valid yet");
const base::Err ErrCertDomain = base::New("lan: the certificate doesn't cover the domain");

namespace {

using certs::acme::Key;
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using Bio = std::unique_ptr<BIO, BioFree>;
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

constexpr std::chrono::hours kCALife{3650 * 24};
constexpr std::chrono::hours kLeafLife{90 * 24};

// The three private IPv4 ranges an authority may vouch for, in this order.
constexpr const char* kRanges[] = {"10.0.0.0/255.0.0.0", "172.16.0.0/255.240.0.0", "192.168.0.0/255.255.0.0"};

base::Err SSLErr(std::string_view what) {
  // Takes the oldest error in the thread's OpenSSL queue, then empties the queue so that a later
  // failure doesn't report a stale cause. With nothing queued the text ends in "failed".
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return base::New(fmt::format("lan: {}: {}", what, e ? buf : "failed"));
}

std::string BioText(BIO* b) {
  char* p = nullptr;
  long n = BIO_get_mem_data(b, &p);
  // The bytes belong to the BIO, so they are copied before it is freed.
  return std::string(p, size_t(n));
}

// The first PEM block of text, whatever its type: its DER bytes.
std::optional<std::string> FirstBlock(const std::string& text) {
  Bio b(BIO_new_mem_buf(text.data(), int(text.size())));
  char *name = nullptr, *header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  // OpenSSL allocates the three results and the caller must free each. Text before the first BEGIN
  // line is skipped.
  if (PEM_read_bio(b.get(), &name, &header, &data, &len) != 1) {
    ERR_clear_error();
    return std::nullopt;
  }
  std::string der(reinterpret_cast<char*>(data), size_t(len));
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(data);
  return der;
}

std::string CertPEM(X509* x) {
  Bio b(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(b.get(), x);
  return BioText(b.get());
}

// SEC 1 ("EC PRIVATE KEY"), the key form the door's files keep.
std::string SEC1PEM(EVP_PKEY* k) {
  Bio b(BIO_new(BIO_s_mem()));
  // No cipher is given, so the text holds the key unencrypted.
  PEM_write_bio_PrivateKey_traditional(b.get(), k, nullptr, nullptr, 0, nullptr, nullptr);
  return BioText(b.get());
}

Time ToTime(const ASN1_TIME* t) {
  struct tm tm {};
  if (ASN1_TIME_to_tm(t, &tm) != 1) return Time{};
  // The broken-down time is in UTC. timegm reads it as such, where mktime would shift it by the
  // local time zone.
  return Clock::from_time_t(timegm(&tm));
}

// A uniformly random serial in [1, 2^127].
base::Status SetSerial(X509* x) {
  BIGNUM* bn = BN_new();
  // BN_rand draws from 0 to 2^127 - 1, and adding one rules out zero. The result is written
  // straight into the certificate's own serial field.
  bool ok = bn && BN_rand(bn, 127, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) == 1 && BN_add_word(bn, 1) == 1 &&
            BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(x)) != nullptr;
  BN_free(bn);
  if (!ok) return SSLErr("a serial number");
  return base::Ok();
}

base::Status AddExt(X509* x, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The context lets a value refer to the certificates: "hash" is worked out from the public key
  // of x, so the key must be set before that extension is added.
  X509V3_set_ctx(&ctx, issuer, x, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_nconf_nid(nullptr, &ctx, nid, value.c_str());
  if (!ext) return SSLErr("the extension " + value);
  int ok = X509_add_ext(x, ext, -1);
  // X509_add_ext stores a copy, so the extension is freed here whether or not adding worked.
  X509_EXTENSION_free(ext);
  if (ok != 1) return SSLErr("the extension " + value);
  return base::Ok();
}

void SetTimes(X509* x, Time from, Time to) {
  ASN1_TIME_set(X509_getm_notBefore(x), Clock::to_time_t(from));
  ASN1_TIME_set(X509_getm_notAfter(x), Clock::to_time_t(to));
}

bool IsIP(const std::string& s) {
  unsigned char buf[16];
  return inet_pton(AF_INET, s.c_str(), buf) == 1 || inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

}  // namespace

// Keeps the OpenSSL types out of the header. A CA without an Impl is empty: Domain gives "",
// NotAfter gives Time{} and Leaf fails.
struct CA::Impl {
  X509Ptr cert;
  Key key;
};

// Defined here and not in the header because the unique_ptr needs the complete Impl to destroy it.
CA::CA() = default;
CA::~CA() = default;
CA::CA(CA&&) noexcept = default;
CA& CA::operator=(CA&&) noexcept = default;

Time CA::NotAfter() const { return impl_ ? ToTime(X509_get0_notAfter(impl_->cert.get())) : Time{}; }

std::string CA::Domain() const {
  if (!impl_) return "";
  auto* nc = static_cast<NAME_CONSTRAINTS*>(X509_get_ext_d2i(impl_->cert.get(), NID_name_constraints, nullptr, nullptr));
  if (!nc) return "";
  std::string found;
  int dns = 0;
  for (int i = 0; nc->permittedSubtrees && i < sk_GENERAL_SUBTREE_num(nc->permittedSubtrees); i++) {
    GENERAL_SUBTREE* t = sk_GENERAL_SUBTREE_value(nc->permittedSubtrees, i);
    // The permitted IP ranges sit in the same list and are passed over; just the DNS entries
    // count.
    if (t->base->type != GEN_DNS) continue;
    dns++;
    const ASN1_IA5STRING* s = t->base->d.dNSName;
    found.assign(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)), size_t(ASN1_STRING_length(s)));
  }
  NAME_CONSTRAINTS_free(nc);
  // An answer needs exactly one DNS entry. "invalid" is the name NewCA writes when it gets no
  // domain, so it counts as none.
  if (dns != 1 || found == "invalid") return "";
  return found;
}

base::Result<std::pair<CA, std::string>> NewCA(Time now, const std::string& domain) {
  // The host name goes into the constraint as written; only a plain host
  // name can be one.
  if (!domain.empty() && !ValidDomain(domain)) return base::New("lan: not a host name: " + domain);
  QV_ASSIGN(Key key, certs::acme::NewKey());
  X509Ptr x(X509_new());
  // The field counts from zero: 2 means X.509 version 3, the version that allows extensions.
  X509_set_version(x.get(), 2);
  QV_TRY(SetSerial(x.get()));
  // Starting an hour back lets a device whose clock is somewhat slow accept the certificate at
  // once.
  SetTimes(x.get(), now - std::chrono::hours(1), now + kCALife);
  std::time_t t = Clock::to_time_t(now);
  struct tm tm {};
  gmtime_r(&t, &tm);
  char day[16];
  std::strftime(day, sizeof day, "%Y-%m-%d", &tm);
  std::string cn = std::string("Quorvane local CA ") + day;
  X509_NAME* name = X509_get_subject_name(x.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  // Issuer and subject are the same name, as the authority signs itself.
  X509_set_issuer_name(x.get(), name);
  X509_set_pubkey(x.get(), key.get());
  // A path length of 0 lets it sign server certificates but no further authority below it.
  QV_TRY(AddExt(x.get(), x.get(), NID_basic_constraints, "critical,CA:TRUE,pathlen:0"));
  QV_TRY(AddExt(x.get(), x.get(), NID_key_usage, "critical,keyCertSign,cRLSign"));
  // A constraint limits a kind of name only if that kind is listed. With no DNS entry at all every
  // host name would be permitted, so "invalid", a reserved top-level name, stands in when domain
  // is empty.
  std::string nc = "critical,permitted;DNS:" + (domain.empty() ? std::string("invalid") : domain);
  for (const char* r : kRanges) nc += std::string(",permitted;IP:") + r;
  QV_TRY(AddExt(x.get(), x.get(), NID_name_constraints, nc));
  QV_TRY(AddExt(x.get(), x.get(), NID_subject_key_identifier, "hash"));
  if (X509_sign(x.get(), key.get(), EVP_sha256()) <= 0) return SSLErr("sign the local CA");
  CA ca;
  ca.pem_ = CertPEM(x.get());
  // The key's text has to be made before the key moves into the Impl below.
  std::string key_pem = SEC1PEM(key.get());
  ca.impl_ = std::make_unique<CA::Impl>();
  ca.impl_->cert = std::move(x);
  ca.impl_->key = std::move(key);
  return std::make_pair(std::move(ca), std::move(key_pem));
}

base::Result<CA> ParseCA(const std::string& cert_pem, const std::string& key_pem) {
  auto cder = FirstBlock(cert_pem);
  auto kder = FirstBlock(key_pem);
  if (!cder || !kder) return ErrCertPEM;
  const auto* p = reinterpret_cast<const unsigned char*>(cder->data());
  X509Ptr x(d2i_X509(nullptr, &p, long(cder->size())));
  if (!x) return SSLErr("parse the local CA's certificate");
  p = reinterpret_cast<const unsigned char*>(kder->data());
  // The EC type matches the SEC 1 form that NewCA returns.
  Key k(d2i_PrivateKey(EVP_PKEY_EC, nullptr, &p, long(kder->size())));
  if (!k) return SSLErr("parse the local CA's key");
  CA ca;
  // Written anew from the parsed certificate, so other text or further blocks in cert_pem don't
  // end up in PEM().
  ca.pem_ = CertPEM(x.get());
  ca.impl_ = std::make_unique<CA::Impl>();
  ca.impl_->cert = std::move(x);
  ca.impl_->key = std::move(k);
  return ca;
}

base::Result<Issued> CA::Leaf(const std::string& ip, const std::string& domain, Time now) const {
  if (!impl_) return base::New("lan: no local CA");
  // The name must equal the authority's own. A subdomain is refused here, although the DNS
  // constraint itself would permit it.
  if (!domain.empty() && domain != Domain()) return base::New("lan: the local CA doesn't cover " + domain);
  // Besides refusing host names, this keeps commas out of the extension text built from ip below,
  // where a comma starts another entry.
  if (!IsIP(ip)) return base::New("lan: not an IP address: " + ip);
  QV_ASSIGN(Key key, certs::acme::NewKey());
  Time end = now + kLeafLife;
  // An authority with 20 days left gives a certificate of 20 days, not 90, since a certificate is
  // of no use once its issuer has expired.
  if (Time ca_end = NotAfter(); end > ca_end) end = ca_end;
  X509Ptr x(X509_new());
  X509_set_version(x.get(), 2);
  QV_TRY(SetSerial(x.get()));
  SetTimes(x.get(), now - std::chrono::hours(1), end);
  X509_NAME* name = X509_get_subject_name(x.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>("Quorvane"), -1, -1, 0);
  X509_set_issuer_name(x.get(), X509_get_subject_name(impl_->cert.get()));
  X509_set_pubkey(x.get(), key.get());
  QV_TRY(AddExt(x.get(), impl_->cert.get(), NID_key_usage, "critical,digitalSignature"));
  QV_TRY(AddExt(x.get(), impl_->cert.get(), NID_ext_key_usage, "serverAuth"));
  std::string san = "IP:" + ip;
  if (!domain.empty()) san += ",DNS:" + domain;
  QV_TRY(AddExt(x.get(), impl_->cert.get(), NID_subject_alt_name, san));
  if (X509_sign(x.get(), impl_->key.get(), EVP_sha256()) <= 0) return SSLErr("sign the LAN certificate");
  // The end is read back from the certificate, so it is the whole second that was written there.
  return Issued{CertPEM(x.get()), SEC1PEM(key.get()), ToTime(X509_get0_notAfter(x.get()))};
}

std::string Fingerprint(const std::string& cert_pem) {
  auto der = FirstBlock(cert_pem);
  if (!der) return "";
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(der->data()), der->size(), md);
  std::string out;
  // 32 bytes give 64 hex digits and 31 colons, 95 characters. Hashing the DER makes the result
  // independent of how the PEM text is wrapped.
  for (size_t i = 0; i < sizeof md; i++) {
    if (i) out += ':';
    out += fmt::format("{:02X}", md[i]);
  }
  return out;
}

bool ValidDomain(const std::string& name) {
  if (name.size() > 253 || name.find('.') == std::string::npos || IsIP(name)) return false;
  size_t start = 0;
  // The <= matters for a trailing dot: in "a.b." the last round starts at 4, the size, finds an
  // empty label and refuses the name.
  while (start <= name.size()) {
    size_t dot = name.find('.', start);
    if (dot == std::string::npos) dot = name.size();
    std::string_view label(name.data() + start, dot - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (char c : label)
      if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
    start = dot + 1;
  }
  return true;
}

OwnCheck CheckOwn(const std::string& cert_pem, const std::string& key_pem, const std::string& domain, Time now) {
  Bio cb(BIO_new_mem_buf(cert_pem.data(), int(cert_pem.size())));
  Bio kb(BIO_new_mem_buf(key_pem.data(), int(key_pem.size())));
  // Reads the first certificate in the text, so in a chain the server's own certificate must come
  // first. The rest isn't looked at.
  X509Ptr leaf(PEM_read_bio_X509(cb.get(), nullptr, nullptr, nullptr));
  Key key(PEM_read_bio_PrivateKey(kb.get(), nullptr, nullptr, nullptr));
  ERR_clear_error();
  if (!leaf || !key) return {Time{}, ErrCertPEM};
  if (X509_check_private_key(leaf.get(), key.get()) != 1) {
    ERR_clear_error();
    return {Time{}, ErrKeyMismatch};
  }
  Time from = ToTime(X509_get0_notBefore(leaf.get()));
  Time end = ToTime(X509_get0_notAfter(leaf.get()));
  // Both ends of the validity period count as valid. From here on failures carry the real end, so
  // a caller can still show it.
  if (now > end || now < from) return {end, ErrCertExpired};
  if (domain.empty() || X509_check_host(leaf.get(), domain.data(), domain.size(), 0, nullptr) != 1)
    return {end, ErrCertDomain};
  return {end, base::Err{}};
}

}  // namespace qv::lan
