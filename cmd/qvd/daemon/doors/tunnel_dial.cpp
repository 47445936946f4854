#include "cmd/qvd/daemon/doors/tunnel_dial.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <condition_variable>
#include <mutex>

#include "qvd/frontdoor/relay/tunnel/tunnel.h"

namespace qv::daemon {

namespace {

// The door hands over its certificate as PEM; the tunnel presents it as
// parsed DER and a key.
base::Result<identity::ClientCertificate> ParseCert(const std::string& cert_pem, const std::string& key_pem) {
  // Memory BIOs read the strings in place without copying, so both must outlive the parsing. The
  // smart pointers free them on every early return.
  std::unique_ptr<BIO, decltype(&BIO_free)> cb(BIO_new_mem_buf(cert_pem.data(), int(cert_pem.size())), BIO_free);
  std::unique_ptr<BIO, decltype(&BIO_free)> kb(BIO_new_mem_buf(key_pem.data(), int(key_pem.size())), BIO_free);
  if (!cb || !kb) return base::New("relay tunnel: out of memory");
  // Reads the first certificate in the PEM and no further, so the chain built below has exactly
  // one entry.
  X509* x = PEM_read_bio_X509(cb.get(), nullptr, nullptr, nullptr);
  if (!x) return base::New("relay tunnel: the device certificate does not parse");
  // The leaf owns the certificate from here, so a key that fails to parse still frees it.
  std::shared_ptr<X509> leaf(x, X509_free);
  EVP_PKEY* k = PEM_read_bio_PrivateKey(kb.get(), nullptr, nullptr, nullptr);
  if (!k) return base::New("relay tunnel: the device key does not parse");
  identity::ClientCertificate out;
  out.key.reset(k, EVP_PKEY_free);
  // A null pointer makes i2d_X509 allocate the buffer itself; it is ours to release with
  // OPENSSL_free once the bytes are copied into the chain.
  unsigned char* der = nullptr;
  int n = i2d_X509(x, &der);
  if (n <= 0) return base::New("relay tunnel: the device certificate does not encode");
  out.chain.emplace_back(reinterpret_cast<char*>(der), size_t(n));
  OPENSSL_free(der);
  out.leaf = std::move(leaf);
  return out;
}

class ClientTunnel final : public RelayTunnel {
 public:
  explicit ClientTunnel(std::shared_ptr<tunnel::Client> c) : c_(std::move(c)) {}
  ~ClientTunnel() override { (void)c_->Close(); }
  void SetRoutes(const std::vector<std::string>& hostnames) override { c_->SetRoutes(hostnames); }
  base::Result<TunnelStream> Accept(const base::Context& ctx) override {
    auto s = c_->Accept(ctx);
    if (!s) return base::Err(s.error());
    const bool v6 = s->src_ip.find(':') != std::string::npos;
    return TunnelStream{s->kind, s->hostname,
                        (v6 ? "[" + s->src_ip + "]" : s->src_ip) + ":" + std::to_string(s->src_port), s->conn};
  }
  void Close() override { (void)c_->Close(); }
  std::map<std::string, TunnelNodeStatus> Status() override {
    std::map<std::string, TunnelNodeStatus> out;
    for (auto& [name, st] : c_->Status()) out[name] = TunnelNodeStatus{st.up, st.transport, st.error, st.refused};
    return out;
  }

 private:
  std::shared_ptr<tunnel::Client> c_;
};

// A certificate that can't be read dials nothing: a tunnel that stays down
// and says why, rather than a door that thinks it has none.
class DownTunnel final : public RelayTunnel {
 public:
  explicit DownTunnel(std::string why) : why_(std::move(why)) {}
  void SetRoutes(const std::vector<std::string>&) override {}
  base::Result<TunnelStream> Accept(const base::Context& ctx) override {
    // Blocks like an idle tunnel instead of failing at once, so a loop that accepts again after an
    // error does not spin. Close wakes the wait directly; the end of the context does not signal
    // cv_, so it is noticed within about 200 ms.
    std::unique_lock lk(mu_);
    while (!closed_ && !ctx.Done()) cv_.wait_for(lk, std::chrono::milliseconds(200));
    return base::New(why_);
  }
  void Close() override {
    std::lock_guard lk(mu_);
    closed_ = true;
    cv_.notify_all();
  }
  // No node is listed; the reason for being down travels through Accept alone.
  std::map<std::string, TunnelNodeStatus> Status() override { return {}; }

 private:
  std::string why_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;
};

}  // namespace

RelayDial TunnelClientDial() {
  return [](TunnelConfig cfg) -> std::shared_ptr<RelayTunnel> {
    auto cert = ParseCert(cfg.cert_pem, cfg.key_pem);
    if (!cert) return std::make_shared<DownTunnel>(cert.error().Message());
    tunnel::Config c;
    // cfg is this call's own copy, so moving the pins out of it leaves the caller's configuration
    // intact.
    for (TunnelEdge& e : cfg.edges) c.edges.push_back(tunnel::Edge{e.name, e.addr, std::move(e.pins)});
    c.cert = std::move(*cert);
    c.device_id = cfg.device_id;
    c.version = cfg.version;
    c.test_domain = cfg.test_domain;
    c.on_stale = cfg.on_stale;
    return std::make_shared<ClientTunnel>(tunnel::Dial(std::move(c)));
  };
}

}  // namespace qv::daemon
