/*
 * Obtains a certificate from an ACME authority over signed HTTP requests and checks the answers
 * before using them. Register must come first: it reads the directory, whose origin later
 * addresses are held to, and keeps the account address that later requests carry as kid. NewOrder
 * then remembers the ordered names, which GetAuthz checks authorizations against. The signed
 * exchanges go through Post, which carries a single-use nonce from one answer to the next, and
 * Http, which does the transfer. The Read functions only parse, and the keys, request and
 * challenge certificate are made locally with OpenSSL.
 */
#include "qvd/certs/acme.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cctype>
#include <nlohmann/json.hpp>

#include "base/curl/curl.h"
#include "fmt/format.h"

namespace qv::certs::acme {

namespace {

using json = nlohmann::json;

template <class T, void (*F)(T*)>
struct Deleter {
  void operator()(T* p) const { F(p); }
};
using Bio = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using ReqPtr = std::unique_ptr<X509_REQ, Deleter<X509_REQ, X509_REQ_free>>;

// Takes the oldest error in OpenSSL's per-thread queue and drops the rest, so leftovers cannot
// turn up in a later message. With an empty queue the text is "unknown error".
std::string OpenSSLErr(std::string_view what) {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  char buf[256] = "unknown error";
  if (e) ERR_error_string_n(e, buf, sizeof buf);
  return fmt::format("{}: {}", what, buf);
}

std::string BioText(BIO* b) {
  char* p = nullptr;
  long n = BIO_get_mem_data(b, &p);
  return std::string(p, n > 0 ? size_t(n) : 0);
}

// What the authority wrote, made safe to put in an error: printable ASCII
// only, and not much of it.
std::string Tame(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (out.size() >= 200) {
      out += "...";
      break;
    }
    out += (c >= 0x20 && c < 0x7f) ? c : '?';
  }
  return out;
}

struct Answer {
  long status = 0;
  std::string location, nonce, content_type, body;
};

struct Transfer {
  Answer* a;
  size_t header_bytes = 0;
  bool too_big = false;
};

// Gets one complete header line per call from libcurl. Returning fewer bytes than offered makes
// curl stop the transfer, which is how the limit works; too_big then tells this stop apart from
// other failures.
size_t OnHeader(char* data, size_t size, size_t n, void* p) {
  auto* t = static_cast<Transfer*>(p);
  size_t len = size * n;
  // The sum runs over the whole transfer and is not reset by a new status line, so interim answers
  // count toward the 32768 bytes too.
  t->header_bytes += len;
  if (t->header_bytes > (32 << 10)) {
    t->too_big = true;
    return 0;
  }
  std::string_view line(data, len);
  // A new status line (after a 100 Continue) starts the headers afresh.
  if (line.rfind("HTTP/", 0) == 0) {
    t->a->location.clear();
    t->a->nonce.clear();
    t->a->content_type.clear();
    return len;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return len;
  std::string name(line.substr(0, colon));
  std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
  std::string_view v = line.substr(colon + 1);
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == '\r' || v.back() == '\n' || v.back() == ' ')) v.remove_suffix(1);
  if (name == "location") t->a->location = v;
  if (name == "replay-nonce") t->a->nonce = v;
  if (name == "content-type") t->a->content_type = v;
  return len;
}

bool IsToken(const std::string& s) {
  if (s.empty() || s.size() > 256) return false;
  return std::all_of(s.begin(), s.end(),
                     [](unsigned char c) { return std::isalnum(c) || c == '-' || c == '_'; });
}

std::string Str(const json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : "";
}

// One list serves orders and authorizations together; a status that fits just the other kind
// passes here and is left to the waiting loops. A missing status reads as empty and is refused.
bool KnownStatus(const std::string& s) {
  static const char* known[] = {"pending", "ready", "processing", "valid", "invalid", "deactivated", "expired", "revoked"};
  return std::any_of(std::begin(known), std::end(known), [&](const char* k) { return s == k; });
}

// One public coordinate as exactly 32 bytes. BN_bn2binpad pads on the left, so a value that fits
// in 31 bytes still gets its leading zero, which the JWK needs. Empty when the key has no such
// parameter or the value is too long.
std::string Coord(EVP_PKEY* k, const char* which) {
  BIGNUM* bn = nullptr;
  if (EVP_PKEY_get_bn_param(k, which, &bn) != 1) return "";
  unsigned char out[32];
  std::string r;
  if (BN_bn2binpad(bn, out, 32) == 32) r.assign(reinterpret_cast<char*>(out), 32);
  BN_free(bn);
  return r;
}

std::string Sha256(std::string_view data) {
  unsigned char md[32];
  unsigned len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<char*>(md), len);
}

// An address the authority named: only on the directory's own origin.
base::Status Ours(const std::string& url, const std::string& origin, std::string_view what) {
  // Scheme and port are part of the comparison, so an https directory cannot lead to http, and an
  // explicit :443 counts as different. origin must not be empty: Origin gives empty for a bad
  // address, and the two would match. Client::Impl::Directory refuses an empty origin first.
  if (url.empty() || url.size() > 2048 || Origin(url) != origin)
    return base::New(fmt::format("the authority named a {} address off its own origin: {}", what, Tame(url)));
  return base::Ok();
}

}  // namespace

void KeyFree::operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }

std::string Origin(std::string_view url) {
  for (char c : url)
    if (c <= 0x20 || c >= 0x7f) return "";
  std::string lower(url.substr(0, std::min<size_t>(url.size(), 8)));
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  size_t start = lower.rfind("https://", 0) == 0 ? 8 : lower.rfind("http://", 0) == 0 ? 7 : 0;
  if (start == 0) return "";
  size_t end = url.find_first_of("/?#", start);
  std::string o(url.substr(0, end == std::string_view::npos ? url.size() : end));
  if (o.size() == start || o.find('@') != std::string::npos) return "";
  std::transform(o.begin(), o.end(), o.begin(), [](unsigned char c) { return std::tolower(c); });
  return o;
}

base::Result<Directory> ReadDirectory(std::string_view body, const std::string& origin) {
  // With exceptions off, broken JSON gives a discarded value, which is not an object, so one test
  // covers both.
  json d = json::parse(body, nullptr, false);
  if (!d.is_object()) return base::New("directory: not a JSON object");
  Directory out{Str(d, "newNonce"), Str(d, "newAccount"), Str(d, "newOrder")};
  QV_TRY(Ours(out.new_nonce, origin, "newNonce"));
  QV_TRY(Ours(out.new_account, origin, "newAccount"));
  QV_TRY(Ours(out.new_order, origin, "newOrder"));
  return out;
}

base::Result<Order> ReadOrder(std::string_view body, const std::string& url, const std::string& origin) {
  json j = json::parse(body, nullptr, false);
  if (!j.is_object()) return base::New("order: not a JSON object");
  Order o;
  o.url = url;
  o.status = Str(j, "status");
  if (!KnownStatus(o.status)) return base::New("order: unknown status " + Tame(o.status));
  o.finalize = Str(j, "finalize");
  QV_TRY(Ours(o.finalize, origin, "finalize"));
  o.certificate = Str(j, "certificate");
  // An order gets its certificate address once it is valid, so empty is accepted here and
  // FetchChain tests for it.
  if (!o.certificate.empty()) QV_TRY(Ours(o.certificate, origin, "certificate"));
  auto az = j.find("authorizations");
  if (az == j.end() || !az->is_array() || az->empty() || az->size() > 10)
    return base::New("order: no list of authorizations");
  for (const auto& u : *az) {
    if (!u.is_string()) return base::New("order: an authorization that is not an address");
    QV_TRY(Ours(u.get<std::string>(), origin, "authorization"));
    o.authorizations.push_back(u.get<std::string>());
  }
  return o;
}

base::Result<Authz> ReadAuthz(std::string_view body, const std::string& origin, const std::vector<std::string>& names) {
  json j = json::parse(body, nullptr, false);
  if (!j.is_object()) return base::New("authorization: not a JSON object");
  Authz z;
  z.status = Str(j, "status");
  if (!KnownStatus(z.status)) return base::New("authorization: unknown status " + Tame(z.status));
  auto id = j.find("identifier");
  if (id == j.end() || !id->is_object() || Str(*id, "type") != "dns")
    return base::New("authorization: no DNS identifier");
  z.identifier = Str(*id, "value");
  // The match is byte for byte: an authority that echoes a name in another letter case has its
  // authorization refused.
  if (std::find(names.begin(), names.end(), z.identifier) == names.end())
    return base::New("authorization for a name that was not ordered: " + Tame(z.identifier));
  auto ch = j.find("challenges");
  if (ch == j.end() || !ch->is_array() || ch->size() > 16) return base::New("authorization: no list of challenges");
  for (const auto& c : *ch) {
    if (!c.is_object()) continue;
    Challenge x{Str(c, "type"), Str(c, "url"), Str(c, "token")};
    // Only the kind this client answers has to make sense.
    if (x.type == "tls-alpn-01") {
      QV_TRY(Ours(x.url, origin, "challenge"));
      if (!IsToken(x.token)) return base::New("challenge: a token that is not base64url");
    }
    // Challenges of other kinds are kept with their address and token unchecked, so a caller must
    // pick by type before using one.
    z.challenges.push_back(std::move(x));
  }
  return z;
}

// Falls back to the bare status when the body is no JSON object or has neither member. Otherwise
// status 403 with type "t" and detail "d" gives "status 403: t: d".
std::string ReadProblem(long status, std::string_view body) {
  json p = json::parse(body, nullptr, false);
  std::string type = p.is_object() ? Str(p, "type") : "";
  std::string detail = p.is_object() ? Str(p, "detail") : "";
  if (type.empty() && detail.empty()) return fmt::format("status {}", status);
  return fmt::format("status {}: {}: {}", status, Tame(type), Tame(detail));
}

base::Result<std::string> ReadChain(std::string_view pem, EVP_PKEY* key, const std::vector<std::string>& names) {
  Bio b(BIO_new_mem_buf(pem.data(), int(pem.size())));
  std::vector<X509Ptr> chain;
  // Each certificate goes into chain at once, so the early return frees it. The eleventh is
  // refused.
  while (X509* c = PEM_read_bio_X509(b.get(), nullptr, nullptr, nullptr)) {
    chain.emplace_back(c);
    if (chain.size() > 10) return base::New("certificate: a chain of more than 10");
  }
  ERR_clear_error();
  if (chain.empty()) return base::New("certificate: no PEM certificate in the answer");
  X509* leaf = chain.front().get();
  if (X509_check_private_key(leaf, key) != 1) {
    ERR_clear_error();
    return base::New("certificate: the leaf is not for the key that was sent");
  }
  // Wildcards are off, so a leaf for *.example.org does not count as naming a.example.org.
  for (const auto& n : names)
    if (X509_check_host(leaf, n.data(), n.size(), X509_CHECK_FLAG_NO_WILDCARDS, nullptr) != 1)
      return base::New("certificate: the leaf does not name " + n);
  Bio out(BIO_new(BIO_s_mem()));
  for (const auto& c : chain) PEM_write_bio_X509(out.get(), c.get());
  return BioText(out.get());
}


base::Result<Key> NewKey() {
  Key k(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  if (!k) return base::New(OpenSSLErr("proxy: make a P-256 key"));
  return k;
}

std::string KeyPEM(EVP_PKEY* k) {
  Bio b(BIO_new(BIO_s_mem()));
  PEM_write_bio_PrivateKey(b.get(), k, nullptr, nullptr, 0, nullptr, nullptr);
  return BioText(b.get());
}

base::Result<Key> ParseKey(const std::string& text) {
  Bio b(BIO_new_mem_buf(text.data(), int(text.size())));
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  if (PEM_read_bio(b.get(), &name, &header, &data, &len) != 1) {
    ERR_clear_error();
    return Key();
  }
  // d2i moves p past what it read, so data keeps the start of the buffer for the free below.
  const unsigned char* p = data;
  PKCS8_PRIV_KEY_INFO* info = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, len);
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(data);
  if (!info) return base::New(OpenSSLErr("proxy: parse PKCS#8 key"));
  Key k(EVP_PKCS82PKEY(info));
  PKCS8_PRIV_KEY_INFO_free(info);
  if (!k) return base::New(OpenSSLErr("proxy: parse PKCS#8 key"));
  return k;
}

// prime256v1 is OpenSSL's name for P-256. The coordinate is read as well, since Jwk needs it and
// has no way to report a failure.
bool CanSign(EVP_PKEY* k) {
  if (!k || EVP_PKEY_get_base_id(k) != EVP_PKEY_EC) return false;
  char group[64] = "";
  size_t n = 0;
  if (EVP_PKEY_get_utf8_string_param(k, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, &n) != 1) return false;
  return std::string_view(group) == "prime256v1" && !Coord(k, OSSL_PKEY_PARAM_EC_PUB_X).empty();
}

base::Result<std::string> MakeCSR(EVP_PKEY* key, const std::vector<std::string>& names) {
  ReqPtr req(X509_REQ_new());
  X509_REQ_set_version(req.get(), 0);
  X509_REQ_set_pubkey(req.get(), key);
  GENERAL_NAMES* gens = sk_GENERAL_NAME_new_null();
  for (const auto& n : names) {
    GENERAL_NAME* g = GENERAL_NAME_new();
    ASN1_IA5STRING* s = ASN1_IA5STRING_new();
    ASN1_STRING_set(s, n.data(), int(n.size()));
    GENERAL_NAME_set0_value(g, GEN_DNS, s);
    sk_GENERAL_NAME_push(gens, g);
  }
  STACK_OF(X509_EXTENSION)* exts = sk_X509_EXTENSION_new_null();
  X509_EXTENSION* ext = X509V3_EXT_i2d(NID_subject_alt_name, 0, gens);
  sk_X509_EXTENSION_push(exts, ext);
  // The request gets its own encoded copy, so exts and gens are freed right after. This has to
  // come before signing, which covers the extensions.
  X509_REQ_add_extensions(req.get(), exts);
  sk_X509_EXTENSION_pop_free(exts, X509_EXTENSION_free);
  GENERAL_NAMES_free(gens);
  if (X509_REQ_sign(req.get(), key, EVP_sha256()) <= 0) return base::New(OpenSSLErr("proxy: sign the request"));
  unsigned char* der = nullptr;
  int len = i2d_X509_REQ(req.get(), &der);
  if (len <= 0) return base::New(OpenSSLErr("proxy: encode the request"));
  std::string out(reinterpret_cast<char*>(der), size_t(len));
  OPENSSL_free(der);
  return out;
}

// State that lasts across requests. key is borrowed from the caller and must outlive the client;
// nonce is empty when there is none to spend. The fields change without a lock, so calls on one
// client must not overlap.
struct Client::Impl {
  EVP_PKEY* key;
  Options o;
  std::string origin;
  bool have_dir = false;
  std::string new_nonce, new_account, new_order;
  std::string kid, nonce;

  std::string Jwk() const {
    // The members in lexical order and without spaces: the form whose hash
    // is the key's thumbprint.
    return fmt::format(R"({{"crv":"P-256","kty":"EC","x":"{}","y":"{}"}})",
                       Base64URL(Coord(key, OSSL_PKEY_PARAM_EC_PUB_X)), Base64URL(Coord(key, OSSL_PKEY_PARAM_EC_PUB_Y)));
  }

  // One transfer. A status such as 404 is not an error here: the answer comes back and the caller
  // judges it. Errors mean the transfer failed, grew past a limit or ran out of context.
  base::Result<Answer> Http(const base::Context& ctx, const std::string& method, const std::string& url,
                            const std::string* body, size_t max, const char* accept = nullptr) {
    if (ctx.Done()) return ctx.Error();
    curl::List hdrs;  // before the handle: it outlives the handle's use of it
    curl::Easy h;
    if (!h) return base::New("proxy: no HTTP client");
    Answer a;
    Transfer t{&a};
    curl::Body answer(max);
    hdrs.Add("User-Agent: quorvane");
    if (body) hdrs.Add("Content-Type: application/jose+json");
    if (accept) hdrs.Add(std::string("Accept: ") + accept);
    CURL* c = h.get();
    // Each request within 30 s, and within the caller's deadline.
    long ms = 30000;
    if (auto dl = ctx.Deadline()) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*dl - base::Clock::now()).count();
      // With 12 s left ms becomes 12000; with a minute left it stays 30000. The floor is 1 because
      // curl takes a timeout of 0 as none at all.
      ms = std::max<long>(1, std::min<long>(ms, long(left)));
    }
    curl::Apply(c, url,
                {.protocols = "http,https", .redirects = 0, .tls12 = true, .ca_file = o.insecure ? "" : o.ca_file,
                 .only_ca_file = true, .total_ms = ms});
    if (o.insecure) {
      curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 0L);
      curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 0L);
    }
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, hdrs.get());
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &OnHeader);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
    answer.Attach(c);
    curl::StopWith(c, ctx);
    if (method == "HEAD") curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
    if (body) {
      // curl does not copy the body, so it must stay alive until curl_easy_perform returns; the
      // explicit size keeps curl from measuring it with strlen.
      curl_easy_setopt(c, CURLOPT_POSTFIELDS, body->data());
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, long(body->size()));
    }
    CURLcode rc = curl_easy_perform(c);
    // The limits are tested first and ctx next, since in both cases rc would hold just curl's
    // account of an aborted transfer.
    if (t.too_big || answer.over) return base::New(fmt::format("answer of {} over its {} byte limit", Tame(url), max));
    if (ctx.Done()) return ctx.Error();
    if (rc != CURLE_OK) return base::New(fmt::format("{} {}: {}", method, Tame(url), curl_easy_strerror(rc)));
    a.status = curl::Status(c);
    a.body = std::move(answer.text);
    return a;
  }

  base::Status Ours(const std::string& url, std::string_view what) const {
    return acme::Ours(url, origin, what);
  }

  // Fetched once per client. have_dir is set last, so a failed attempt leaves it false and the
  // next Register tries again.
  base::Status Directory(const base::Context& ctx) {
    if (have_dir) return base::Ok();
    origin = Origin(o.directory);
    if (origin.empty()) return base::New("not an http or https directory address: " + Tame(o.directory));
    QV_ASSIGN(Answer a, Http(ctx, "GET", o.directory, nullptr, kMaxJSON));
    if (a.status != 200) return base::New(fmt::format("directory: status {}", a.status));
    QV_ASSIGN(acme::Directory d, ReadDirectory(a.body, origin));
    new_nonce = std::move(d.new_nonce);
    new_account = std::move(d.new_account);
    new_order = std::move(d.new_order);
    have_dir = true;
    return base::Ok();
  }

  base::Status FreshNonce(const base::Context& ctx) {
    QV_ASSIGN(Answer a, Http(ctx, "HEAD", new_nonce, nullptr, 0));
    if (a.nonce.empty()) return base::New(fmt::format("newNonce: status {} without a nonce", a.status));
    nonce = a.nonce;
    return base::Ok();
  }

  std::string Problem(const Answer& a) const { return ReadProblem(a.status, a.body); }

  // One signed request; payload null is a POST-as-GET. A refused nonce is
  // tried again with a fresh one, a few times.
  base::Result<Answer> Post(const base::Context& ctx, const std::string& url, const json* payload, bool use_jwk,
                            size_t max = kMaxJSON, const char* accept = nullptr) {
    // Tries 0, 1 and 2 may repeat, so a request is sent at most four times and the fourth answer
    // is returned as it is.
    for (int tries = 0;; tries++) {
      if (nonce.empty()) QV_TRY(FreshNonce(ctx));
      json prot = {{"alg", "ES256"}, {"nonce", nonce}, {"url", url}};
      std::string prot_text = prot.dump();
      // Register signs with the full key, as it has no account address yet; the other requests
      // name the account by kid.
      if (use_jwk) {
        // The closing brace is cut off and jwk appended as text, so the key keeps the exact member
        // order and spacing that Jwk gives it.
        prot_text.pop_back();
        prot_text += R"(,"jwk":)" + Jwk() + "}";
      } else {
        prot["kid"] = kid;
        prot_text = prot.dump();
      }
      // A nonce is good for one request, so it is dropped before sending; if Http fails, the next
      // call fetches a new one.
      nonce.clear();
      std::string p64 = Base64URL(prot_text);
      // A null payload becomes an empty string, so the signed text ends in the dot. Accept sends
      // an empty object instead, which encodes as e30.
      std::string b64 = payload ? Base64URL(payload->dump()) : "";
      QV_ASSIGN(std::string sig, Sign(p64 + "." + b64));
      std::string body = json{{"protected", p64}, {"payload", b64}, {"signature", Base64URL(sig)}}.dump();
      QV_ASSIGN(Answer a, Http(ctx, "POST", url, &body, max, accept));
      // An error answer can carry a nonce too, so a retry can spend the one from the refusal
      // without another HEAD.
      if (!a.nonce.empty() && a.nonce.size() <= 256) nonce = a.nonce;
      if (a.status == 400 && tries < 3 && a.body.find("urn:ietf:params:acme:error:badNonce") != std::string::npos)
        continue;
      return a;
    }
  }

  // OpenSSL gives an ECDSA signature as a DER sequence, but JWS wants r and s side by side, 32
  // bytes each, so it is decoded and repacked into 64 bytes.
  base::Result<std::string> Sign(const std::string& data) const {
    std::unique_ptr<EVP_MD_CTX, Deleter<EVP_MD_CTX, EVP_MD_CTX_free>> md(EVP_MD_CTX_new());
    size_t len = 0;
    if (EVP_DigestSignInit(md.get(), nullptr, EVP_sha256(), nullptr, key) != 1 ||
        EVP_DigestSign(md.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(data.data()), data.size()) != 1)
      return base::New(OpenSSLErr("sign"));
    std::string der(len, '\0');
    // The sizing call gave an upper bound for len; this one sets it to the real size, which
    // varies, so the decoding below uses len and not der.size().
    if (EVP_DigestSign(md.get(), reinterpret_cast<unsigned char*>(der.data()), &len,
                       reinterpret_cast<const unsigned char*>(data.data()), data.size()) != 1)
      return base::New(OpenSSLErr("sign"));
    const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
    ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, long(len));
    if (!sig) return base::New(OpenSSLErr("sign"));
    unsigned char rs[64];
    BN_bn2binpad(ECDSA_SIG_get0_r(sig), rs, 32);
    BN_bn2binpad(ECDSA_SIG_get0_s(sig), rs + 32, 32);
    ECDSA_SIG_free(sig);
    return std::string(reinterpret_cast<char*>(rs), 64);
  }

  // Set by NewOrder and read by GetAuthz; empty until then, so an authorization asked for earlier
  // is refused. A later order replaces them.
  std::vector<std::string> names;  // of the order under way
};

Client::Client(EVP_PKEY* account, Options o) : impl_(std::make_unique<Impl>()) {
  impl_->key = account;
  impl_->o = std::move(o);
}
// Defined here because unique_ptr needs the complete Impl to delete it.
Client::~Client() = default;

base::Status Client::Register(const base::Context& ctx) {
  auto& m = *impl_;
  QV_TRY(m.Directory(ctx));
  json req = {{"termsOfServiceAgreed", true}};
  QV_ASSIGN(Answer a, m.Post(ctx, m.new_account, &req, true));
  if (a.status != 200 && a.status != 201) return base::New(m.Problem(a));
  // The account's address arrives in the Location header and becomes the kid that Post puts in
  // later requests.
  QV_TRY(m.Ours(a.location, "account"));
  m.kid = a.location;
  return base::Ok();
}

base::Result<Order> Client::NewOrder(const base::Context& ctx, const std::vector<std::string>& names) {
  auto& m = *impl_;
  json ids = json::array();
  for (const auto& n : names) ids.push_back({{"type", "dns"}, {"value", n}});
  json req = {{"identifiers", ids}};
  QV_ASSIGN(Answer a, m.Post(ctx, m.new_order, &req, false));
  if (a.status != 201 && a.status != 200) return base::New(m.Problem(a));
  // The order's own address is taken from the Location header, not from the body; WaitOrder needs
  // it for polling.
  QV_TRY(m.Ours(a.location, "order"));
  m.names = names;
  return ReadOrder(a.body, a.location, m.origin);
}

base::Result<Authz> Client::GetAuthz(const base::Context& ctx, const std::string& url) {
  auto& m = *impl_;
  QV_ASSIGN(Answer a, m.Post(ctx, url, nullptr, false));
  if (a.status != 200) return base::New(m.Problem(a));
  return ReadAuthz(a.body, m.origin, m.names);
}

base::Result<std::pair<std::string, std::string>> Client::ChallengeCert(const std::string& token,
                                                                       const std::string& name) {
  auto& m = *impl_;
  // The key authorization is the token, a dot and the thumbprint, which is the hash of the account
  // key's JWK text. The certificate itself is signed by the fresh key k, not by the account key.
  std::string key_auth = token + "." + Base64URL(Sha256(m.Jwk()));
  std::string digest = Sha256(key_auth);
  QV_ASSIGN(Key k, NewKey());
  X509Ptr x(X509_new());
  X509_set_version(x.get(), 2);
  unsigned char serial[16];
  RAND_bytes(serial, sizeof serial);
  // Clearing the top bit keeps the DER integer within 16 bytes, with no extra zero byte to mark it
  // positive.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(x.get()));
  BN_free(bn);
  X509_gmtime_adj(X509_getm_notBefore(x.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x.get()), 7 * 24 * 3600);
  X509_NAME* subj = X509_get_subject_name(x.get());
  X509_NAME_add_entry_by_txt(subj, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(name.c_str()), -1, -1, 0);
  X509_set_issuer_name(x.get(), subj);
  X509_set_pubkey(x.get(), k.get());
  // The name, and the critical acmeIdentifier extension: an OCTET STRING
  // holding the SHA-256 of the key authorization.
  GENERAL_NAMES* gens = sk_GENERAL_NAME_new_null();
  GENERAL_NAME* g = GENERAL_NAME_new();
  ASN1_IA5STRING* s = ASN1_IA5STRING_new();
  ASN1_STRING_set(s, name.data(), int(name.size()));
  GENERAL_NAME_set0_value(g, GEN_DNS, s);
  sk_GENERAL_NAME_push(gens, g);
  X509_add1_ext_i2d(x.get(), NID_subject_alt_name, gens, 0, X509V3_ADD_DEFAULT);
  GENERAL_NAMES_free(gens);
  // 0x04 is the DER tag of an OCTET STRING and 0x20 its length, 32, the size of the digest. These
  // 34 bytes then become the content of the extension's own OCTET STRING.
  std::string inner = std::string("\x04\x20", 2) + digest;
  ASN1_OCTET_STRING* val = ASN1_OCTET_STRING_new();
  ASN1_OCTET_STRING_set(val, reinterpret_cast<const unsigned char*>(inner.data()), int(inner.size()));
  ASN1_OBJECT* oid = OBJ_txt2obj("1.3.6.1.5.5.7.1.31", 1);
  X509_EXTENSION* ext = X509_EXTENSION_create_by_OBJ(nullptr, oid, 1, val);
  // x gets a copy of the extension, which itself copied oid and val, so all three are freed here.
  X509_add_ext(x.get(), ext, -1);
  X509_EXTENSION_free(ext);
  ASN1_OBJECT_free(oid);
  ASN1_OCTET_STRING_free(val);
  if (X509_sign(x.get(), k.get(), EVP_sha256()) <= 0) return base::New(OpenSSLErr("proxy: sign the challenge certificate"));
  Bio b(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(b.get(), x.get());
  return std::pair{BioText(b.get()), KeyPEM(k.get())};
}

// An empty object tells the authority to start validating, so the challenge certificate must be
// served before this call; a null payload would just read the challenge.
base::Status Client::Accept(const base::Context& ctx, const Challenge& c) {
  auto& m = *impl_;
  json empty = json::object();
  QV_ASSIGN(Answer a, m.Post(ctx, c.url, &empty, false));
  if (a.status != 200) return base::New(m.Problem(a));
  return base::Ok();
}

base::Status Client::WaitAuthz(const base::Context& ctx, const std::string& url) {
  for (;;) {
    QV_ASSIGN(Authz z, GetAuthz(ctx, url));
    if (z.status == "valid") return base::Ok();
    // Pending and processing go round again. Any other status, ready included, ends the wait with
    // an error.
    if (z.status != "pending" && z.status != "processing")
      return base::New("the authorization is " + z.status);
    // The rounds are not counted: if the authority never decides, ctx alone ends the wait.
    if (ctx.WaitFor(impl_->o.poll)) return ctx.Error();
  }
}

base::Result<Order> Client::WaitOrder(const base::Context& ctx, const std::string& url, bool want_valid) {
  auto& m = *impl_;
  for (;;) {
    QV_ASSIGN(Answer a, m.Post(ctx, url, nullptr, false));
    if (a.status != 200) return base::New(m.Problem(a));
    QV_ASSIGN(Order o, ReadOrder(a.body, url, m.origin));
    // A valid order also satisfies a wait for ready, since it has gone past it. With want_valid,
    // ready just means another round.
    if (o.status == "valid" || (!want_valid && o.status == "ready")) return o;
    if (o.status == "invalid" || o.status == "deactivated" || o.status == "expired" || o.status == "revoked")
      return base::New("the order is " + o.status);
    if (ctx.WaitFor(m.o.poll)) return ctx.Error();
  }
}

// A 200 says the request was taken, not that the certificate exists; WaitOrder with want_valid
// true then gives the order FetchChain needs.
base::Status Client::Finalize(const base::Context& ctx, const Order& o, const std::string& csr_der) {
  auto& m = *impl_;
  json req = {{"csr", Base64URL(csr_der)}};
  QV_ASSIGN(Answer a, m.Post(ctx, o.finalize, &req, false));
  if (a.status != 200) return base::New(m.Problem(a));
  return base::Ok();
}

base::Result<std::string> Client::FetchChain(const base::Context& ctx, const Order& o, EVP_PKEY* key,
                                             const std::vector<std::string>& names) {
  auto& m = *impl_;
  // o must be the order as WaitOrder returned it: the copy NewOrder gave is not updated when the
  // status changes.
  if (o.status != "valid" || o.certificate.empty()) return base::New("the order has no certificate");
  QV_ASSIGN(Answer a, m.Post(ctx, o.certificate, nullptr, false, kMaxChain, "application/pem-certificate-chain"));
  if (a.status != 200) return base::New(m.Problem(a));
  return ReadChain(a.body, key, names);
}

}  // namespace qv::certs::acme
