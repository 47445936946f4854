/*
 * Sends JSON requests to relay nodes with libcurl and turns each outcome into a status.
 * Client::Call walks the nodes in order and sets up a fresh curl handle for each, with SetUpTLS
 * and CheckPeer hooked into the handshake to show the client certificate and match the node's key
 * against its pins. Those hooks share a Handshake on Call's stack, through which a refusal's
 * reason comes back. The first node that answers hands its status line and body to ReadAnswer, and
 * when none does the last failure becomes the evidence of the error.
 */
#include "qvd/frontdoor/relay/relay.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <memory>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/curl/curl.h"
#include "base/hex.h"
#include "base/json.h"
#include "base/text.h"
#include "core/errors/errors.h"

namespace qv::relay {

namespace {

// Builds a catalogued error with one line of evidence. Empty evidence leaves the record as the
// catalogue gives it.
base::Err Cat(errors::Id id, std::string evidence) {
  auto e = errors::New(id);
  if (!e) std::abort();  // both ids used here are catalogued
  if (!evidence.empty()) e->evidence.log_lines = {std::move(evidence)};
  return base::Err(std::make_shared<const errors::Error>(std::move(*e)));
}

std::string Lower(std::string s) {
  // The cast matters: tolower is undefined for a negative char.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The SHA-256 of the certificate's SubjectPublicKeyInfo.
bool Digest(X509* x, Pin& out) {
  // A null pointer makes i2d_X509_PUBKEY allocate the buffer, which has to go back through
  // OPENSSL_free. The digest covers the key alone, so a certificate reissued for the same key
  // still matches its pin.
  unsigned char* der = nullptr;
  const int n = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(x), &der);
  if (n <= 0) return false;
  unsigned int len = 0;
  const bool ok = EVP_Digest(der, static_cast<size_t>(n), out.data(), &len, EVP_sha256(), nullptr) == 1 && len == 32;
  OPENSSL_free(der);
  return ok;
}

// What one node's handshake needs, and what went wrong in it.
struct Handshake {
  const std::vector<Pin>* pins;
  const std::function<base::Result<ClientCert>()>* cert;
  std::string failure;  // set by the peer check
};

// Takes the place of the chain check: no authority is asked, the node's
// first certificate must carry a pinned key.
int CheckPeer(X509_STORE_CTX* store, void* arg) {
  auto* hs = static_cast<Handshake*>(arg);
  X509* leaf = X509_STORE_CTX_get0_cert(store);
  if (leaf == nullptr) {
    hs->failure = "daemon: edge sent no certificate";
    return 0;
  }
  Pin got{};
  if (!Digest(leaf, got)) {
    hs->failure = "daemon: edge certificate can't be read";
    return 0;
  }
  bool match = false;
  // One matching pin is enough. With an empty pin list match stays false and the node is refused.
  for (const Pin& p : *hs->pins) match |= CRYPTO_memcmp(p.data(), got.data(), got.size()) == 0;
  if (!match) {
    hs->failure = "daemon: edge key not pinned";
    return 0;
  }
  return 1;
}

CURLcode SetUpTLS(CURL*, void* sslctx, void* arg) {
  auto* ctx = static_cast<SSL_CTX*>(sslctx);
  auto* hs = static_cast<Handshake*>(arg);
  SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
  // In a client, VERIFY_PEER is what makes a 0 from CheckPeer end the handshake; with VERIFY_NONE
  // the result would be ignored.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_cert_verify_callback(ctx, &CheckPeer, hs);
  if (*hs->cert) {
    auto c = (*hs->cert)();
    if (c) {
      // A memory BIO reads the string in place, so c must stay alive until both BIOs are freed.
      BIO* cb = BIO_new_mem_buf(c->cert_pem.data(), static_cast<int>(c->cert_pem.size()));
      BIO* kb = BIO_new_mem_buf(c->key_pem.data(), static_cast<int>(c->key_pem.size()));
      X509* x = cb ? PEM_read_bio_X509(cb, nullptr, nullptr, nullptr) : nullptr;
      EVP_PKEY* k = kb ? PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr) : nullptr;
      if (x && k) {
        SSL_CTX_use_certificate(ctx, x);
        SSL_CTX_use_PrivateKey(ctx, k);
      }
      // The context holds its own references to the certificate and key, so these are released
      // whether or not they were used.
      X509_free(x);
      EVP_PKEY_free(k);
      BIO_free(cb);
      BIO_free(kb);
    }
  }
  return CURLE_OK;
}

// Keeps the last status line's words after the protocol ("502 Bad Gateway").
size_t HeaderLine(char* p, size_t size, size_t n, void* user) {
  std::string_view line(p, size * n);
  if (line.starts_with("HTTP/")) {
    auto sp = line.find(' ');
    std::string rest(sp == std::string_view::npos ? "" : line.substr(sp + 1));
    *static_cast<std::string*>(user) = base::Trim(rest, " \r\n");
  }
  // Any other count would make libcurl abort the transfer.
  return size * n;
}

// "host[:port]" as libcurl's connect-to target.
std::string Target(const std::string& addr) {
  if (!addr.empty() && addr.front() == '[') {
    auto close = addr.find(']');
    if (close != std::string::npos && close + 1 < addr.size() && addr[close + 1] == ':')
      return addr.substr(0, close + 1) + ":" + addr.substr(close + 2);
    return addr + ":443";
  }
  auto colon = addr.rfind(':');
  if (colon == std::string::npos || addr.find(':') != colon) return addr + ":443";
  return addr;
}

}  // namespace

base::Result<std::vector<Pin>> Pins(const Node& n) {
  std::vector<Pin> out;
  for (const std::string& p : n.pins) {
    auto raw = base::Unhex(Lower(p));
    // A pin must be 64 hexadecimal digits. One bad pin fails the whole node, even if its other
    // pins are good.
    if (!raw || raw->size() != 32) return base::New(fmt::format("daemon: edge {}: bad pin {}", n.name, base::Quote(p)));
    Pin pin{};
    std::copy(raw->begin(), raw->end(), pin.begin());
    out.push_back(pin);
  }
  return out;
}

base::Result<std::string> PinOf(const std::string& cert_pem) {
  BIO* b = BIO_new_mem_buf(cert_pem.data(), static_cast<int>(cert_pem.size()));
  X509* x = b ? PEM_read_bio_X509(b, nullptr, nullptr, nullptr) : nullptr;
  BIO_free(b);
  if (x == nullptr) return base::New("edge: not a PEM certificate");
  Pin d{};
  const bool ok = Digest(x, d);
  X509_free(x);
  if (!ok) return base::New("edge: the certificate's key can't be read");
  return base::Hex(std::string_view(reinterpret_cast<const char*>(d.data()), d.size()));
}

// Works on bytes, so a character of several bytes becomes several escapes. A space becomes %20 and
// a slash %2F.
std::string Segment(const std::string& s) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

base::Status ReadAnswer(long status, const std::string& body, const std::string& node,
                        const std::string& status_line, nlohmann::json* answer) {
  if (status < 300) {
    if (answer == nullptr) return base::Ok();
    // An empty body isn't JSON either, so a caller that passes answer must expect one. When
    // parsing fails, answer keeps its old value.
    try {
      *answer = nlohmann::json::parse(body);
    } catch (const nlohmann::json::exception& e) {
      return Cat("QV-EDGE-003", std::string("edge answer: ") + e.what());
    }
    return base::Ok();
  }
  errors::Error rec;
  // A body can decode leniently and still be no error record, so one without an id counts as
  // unreadable.
  if (base::json::Unmarshal(body, rec, base::json::Mode::kLenient) && !rec.id.empty())
    return base::Err(std::make_shared<const errors::Error>(std::move(rec)));
  return Cat("QV-EDGE-003", fmt::format("edge {}: {}", node, status_line));
}

base::Status Client::Call(const base::Context& ctx, const std::string& token, const std::string& method,
                          const std::string& path, const nlohmann::json* request, nlohmann::json* answer) const {
  if (o_.nodes.empty()) return Cat("QV-NETWORK-001", "no Edge nodes configured");
  const std::string body = request ? request->dump() : "";
  std::string last;
  for (const Node& node : o_.nodes) {
    // Pins are decoded only when the node's turn comes. A bad pin then ends the call instead of
    // moving on, but one behind a node that answers goes unnoticed.
    QV_ASSIGN(std::vector<Pin> pins, Pins(node));
    curl::Easy h;
    if (!h) {
      last = "daemon: edge " + node.name + ": no HTTP client";
      continue;
    }
    const std::string url = "https://" + node.name + "/v1/" + path;
    curl::Rules rules;
    rules.total_ms = 20000;
    curl::Apply(h.get(), url, rules);
    // The node is reached at its own address whatever its name resolves to;
    // the name is what its TLS and Host header carry.
    curl::List connect_to;
    connect_to.Add("::" + Target(node.addr));
    curl_easy_setopt(h.get(), CURLOPT_CONNECT_TO, connect_to.get());
    curl_easy_setopt(h.get(), CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_3));
    curl_easy_setopt(h.get(), CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    // The name isn't compared with the certificate, since the pinned key alone decides.
    curl_easy_setopt(h.get(), CURLOPT_SSL_VERIFYHOST, 0L);
    curl_easy_setopt(h.get(), CURLOPT_SSL_VERIFYPEER, 1L);
    // A new connection for every call means a new handshake, so the pins are checked and the
    // client certificate is asked for each time.
    curl_easy_setopt(h.get(), CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(h.get(), CURLOPT_FORBID_REUSE, 1L);
    Handshake hs{&pins, &o_.cert, ""};
    curl_easy_setopt(h.get(), CURLOPT_SSL_CTX_FUNCTION, &SetUpTLS);
    curl_easy_setopt(h.get(), CURLOPT_SSL_CTX_DATA, static_cast<void*>(&hs));
    curl_easy_setopt(h.get(), CURLOPT_CUSTOMREQUEST, method.c_str());
    curl::List headers;
    headers.Add("Content-Type: application/json");
    // An empty value removes the header, so libcurl doesn't wait for a 100 Continue before it
    // sends the body.
    headers.Add("Expect:");
    if (!token.empty()) headers.Add("Authorization: Bearer " + token);
    curl_easy_setopt(h.get(), CURLOPT_HTTPHEADER, headers.get());
    // libcurl keeps the pointer and doesn't copy, so body lives outside the loop and serves every
    // node.
    curl_easy_setopt(h.get(), CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(h.get(), CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    std::string status_line;
    curl_easy_setopt(h.get(), CURLOPT_HEADERFUNCTION, &HeaderLine);
    curl_easy_setopt(h.get(), CURLOPT_HEADERDATA, static_cast<void*>(&status_line));
    curl::Body got(kMaxAnswer, true);
    got.Attach(h.get());
    curl::StopWith(h.get(), ctx);
    if (o_.calls) o_.calls(method, url);
    const CURLcode rc = curl_easy_perform(h.get());
    const long status = curl::Status(h.get());
    // Passing the size limit stops the transfer with a write error, but the node did answer, so
    // the cut body goes on to ReadAnswer.
    if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && got.over)) {
      // A cancelled or expired context ends the call here; trying further nodes would outlast the
      // caller's wish.
      if (ctx.Done()) return base::Wrap(ctx.Error(), "daemon: edge");
      last = !hs.failure.empty() ? hs.failure
                                 : fmt::format("daemon: edge {}: {}", node.name, curl_easy_strerror(rc));
      continue;
    }
    return ReadAnswer(status, got.text, node.name, status_line, answer);
  }
  return Cat("QV-NETWORK-001", last);
}

}  // namespace qv::relay
