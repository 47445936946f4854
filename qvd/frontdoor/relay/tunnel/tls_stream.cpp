#include "qvd/frontdoor/relay/tunnel/tls_stream.h"

#include <future>
#include <mutex>

#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>

#include "qvd/frontdoor/relay/tunnel/loop.h"

namespace qv::tunnel {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;

const base::Err ErrNoNodeCertificate = base::New("tunnel: no node certificate");
const base::Err ErrNodeKeyNotPinned = base::New("tunnel: node key not pinned");

base::Result<Pin> SPKIDigest(const std::string& cert_der) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(cert_der.data());
  X509* x = d2i_X509(nullptr, &p, long(cert_der.size()));
  if (!x) return tl::unexpected(base::New("tunnel: unreadable certificate"));
  unsigned char* spki = nullptr;
  int n = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(x), &spki);
  X509_free(x);
  if (n <= 0) return tl::unexpected(base::New("tunnel: unreadable certificate key"));
  Pin out{};
  unsigned int len = 0;
  EVP_Digest(spki, size_t(n), out.data(), &len, EVP_sha256(), nullptr);
  OPENSSL_free(spki);
  return out;
}

namespace {

std::error_code Translate(const boost::system::error_code& ec) {
  if (!ec) return {};
  if (ec == asio::error::eof || ec == ssl::error::stream_truncated) return frontdoor::ErrEOF();
  if (ec == asio::error::operation_aborted) return std::make_error_code(std::errc::operation_canceled);
  return std::error_code(ec.value(), std::system_category());
}

class TLSStreamImpl : public TLSStream, public std::enable_shared_from_this<TLSStreamImpl> {
 public:
  TLSStreamImpl(tcp::socket sock, SSL_CTX* ctx) : sctx_(Ref(ctx)), s_(std::move(sock), sctx_) {
    boost::system::error_code ec;
    auto l = s_.next_layer().local_endpoint(ec);
    if (!ec) local_ = Text(l);
    auto r = s_.next_layer().remote_endpoint(ec);
    if (!ec) remote_ = Text(r);
  }

  static std::string Text(const tcp::endpoint& e) {
    auto a = e.address();
    if (a.is_v6() && a.to_v6().is_v4_mapped()) a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
    if (a.is_v6()) return "[" + a.to_string() + "]:" + std::to_string(e.port());
    return a.to_string() + ":" + std::to_string(e.port());
  }

  // Runs the handshake on the loop; the promise learns its end.
  base::Status Handshake(bool client, const std::string& sni, std::chrono::milliseconds timeout) {
    if (client && !sni.empty()) SSL_set_tlsext_host_name(s_.native_handle(), sni.c_str());
    std::promise<boost::system::error_code> done;
    auto fut = done.get_future();
    auto self = shared_from_this();
    auto timer = std::make_shared<asio::steady_timer>(Loop());
    asio::post(Loop(), [self, client, timeout, timer, &done] {
      timer->expires_after(timeout);
      timer->async_wait([self](boost::system::error_code ec) {
        if (!ec) self->CloseNow();
      });
      self->s_.async_handshake(client ? ssl::stream_base::client : ssl::stream_base::server,
                               [timer, &done](boost::system::error_code ec) {
                                 timer->cancel();
                                 done.set_value(ec);
                               });
    });
    auto ec = fut.get();
    if (ec) return tl::unexpected(base::New("tunnel: TLS handshake: " + ec.message()));
    return {};
  }

  void AsyncRead(void* data, std::size_t size, Handler h) override {
    asio::post(Loop(), [self = shared_from_this(), data, size, h = std::move(h)]() mutable {
      if (self->closed_) return h(std::make_error_code(std::errc::bad_file_descriptor), 0);
      self->s_.async_read_some(asio::buffer(data, size), [self, h = std::move(h)](boost::system::error_code ec, size_t n) {
        h(Translate(ec), n);
      });
    });
  }

  void AsyncWrite(const void* data, std::size_t size, Handler h) override {
    asio::post(Loop(), [self = shared_from_this(), data, size, h = std::move(h)]() mutable {
      if (self->closed_) return h(std::make_error_code(std::errc::bad_file_descriptor), 0);
      self->s_.async_write_some(asio::buffer(data, size), [self, h = std::move(h)](boost::system::error_code ec, size_t n) {
        h(Translate(ec), n);
      });
    });
  }

  void Close() override {
    asio::post(Loop(), [self = shared_from_this()] { self->CloseNow(); });
  }

  std::string LocalAddr() const override { return local_; }
  std::string RemoteAddr() const override { return remote_; }
  void SetReadDeadline(Time t) override { Arm(rtimer_, t); }
  void SetWriteDeadline(Time t) override { Arm(wtimer_, t); }

  std::string PeerCertificate() const override {
    X509* x = SSL_get1_peer_certificate(const_cast<TLSStreamImpl*>(this)->s_.native_handle());
    if (!x) return "";
    unsigned char* der = nullptr;
    int n = i2d_X509(x, &der);
    X509_free(x);
    if (n <= 0) return "";
    std::string out(reinterpret_cast<char*>(der), size_t(n));
    OPENSSL_free(der);
    return out;
  }

  std::string ALPN() const override {
    const unsigned char* p = nullptr;
    unsigned int n = 0;
    SSL_get0_alpn_selected(const_cast<TLSStreamImpl*>(this)->s_.native_handle(), &p, &n);
    return std::string(reinterpret_cast<const char*>(p), n);
  }

 private:
  // Asio's context frees the handle it wraps; the caller keeps its own.
  static SSL_CTX* Ref(SSL_CTX* c) {
    SSL_CTX_up_ref(c);
    return c;
  }

  void CloseNow() {
    if (closed_) return;
    closed_ = true;
    boost::system::error_code ec;
    rtimer_.cancel();
    wtimer_.cancel();
    s_.next_layer().shutdown(tcp::socket::shutdown_both, ec);
    s_.next_layer().close(ec);
  }

  void Arm(asio::steady_timer& timer, Time t) {
    asio::post(Loop(), [self = shared_from_this(), &timer, t] {
      timer.cancel();
      if (t == Time{} || self->closed_) return;
      timer.expires_at(t);
      timer.async_wait([self](boost::system::error_code ec) {
        if (!ec) self->CloseNow();
      });
    });
  }

  ssl::context sctx_;
  ssl::stream<tcp::socket> s_;
  asio::steady_timer rtimer_{Loop()}, wtimer_{Loop()};
  bool closed_ = false;  // loop only
  std::string local_, remote_;
};

}  // namespace

base::Result<std::shared_ptr<TLSStream>> DialTLS(const base::Context& ctx, SSL_CTX* tls, const std::string& addr,
                                                 const std::string& sni, std::chrono::milliseconds timeout) {
  auto colon = addr.rfind(':');
  if (colon == std::string::npos) return tl::unexpected(base::New("tunnel: address without port: " + addr));
  std::string host = addr.substr(0, colon), port = addr.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  auto deadline = std::chrono::steady_clock::now() + timeout;

  auto sock = std::make_shared<tcp::socket>(Loop());
  auto resolver = std::make_shared<tcp::resolver>(Loop());
  auto timer = std::make_shared<asio::steady_timer>(Loop());
  auto done = std::make_shared<std::promise<boost::system::error_code>>();
  auto fut = done->get_future();
  auto once = std::make_shared<std::once_flag>();
  auto finish = [done, once](boost::system::error_code ec) {
    std::call_once(*once, [&] { done->set_value(ec); });
  };
  auto reg = ctx.OnDone([sock, resolver, finish] {
    asio::post(Loop(), [sock, resolver, finish] {
      resolver->cancel();
      boost::system::error_code ignored;
      sock->close(ignored);
      finish(asio::error::operation_aborted);
    });
  });
  asio::post(Loop(), [=] {
    timer->expires_at(deadline);
    timer->async_wait([sock, resolver, finish](boost::system::error_code ec) {
      if (ec) return;
      resolver->cancel();
      boost::system::error_code ignored;
      sock->close(ignored);
      finish(asio::error::timed_out);
    });
    resolver->async_resolve(host, port, [=](boost::system::error_code ec, tcp::resolver::results_type rs) {
      if (ec) return finish(ec);
      asio::async_connect(*sock, rs, [=](boost::system::error_code ec, const tcp::endpoint&) {
        timer->cancel();
        finish(ec);
      });
    });
  });
  auto ec = fut.get();
  if (ctx.Done()) return tl::unexpected(ctx.Error());
  if (ec) return tl::unexpected(base::New("tunnel: dial " + addr + ": " + ec.message()));

  // The socket moves into the stream on the loop, where it was made.
  std::promise<std::shared_ptr<TLSStreamImpl>> made;
  asio::post(Loop(), [&] { made.set_value(std::make_shared<TLSStreamImpl>(std::move(*sock), tls)); });
  auto st = made.get_future().get();
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  auto reg2 = ctx.OnDone([st] { st->Close(); });
  QV_TRY(st->Handshake(true, sni, std::max(left, std::chrono::milliseconds(1))));
  if (ctx.Done()) {
    st->Close();
    return tl::unexpected(ctx.Error());
  }
  return std::shared_ptr<TLSStream>(st);
}

base::Result<std::shared_ptr<TLSStream>> AcceptTLS(SSL_CTX* tls, tcp::socket sock, std::chrono::milliseconds timeout) {
  auto st = std::make_shared<TLSStreamImpl>(std::move(sock), tls);
  QV_TRY(st->Handshake(false, "", timeout));
  return std::shared_ptr<TLSStream>(st);
}

}  // namespace qv::tunnel
