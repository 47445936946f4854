/*
 * Runs a one-thread HTTPS server whose answers come from a handler the test supplies. The
 * constructor binds a loopback port and starts the thread; Serve then takes one connection at a
 * time, records the request, asks the handler and closes. The record is shared between that thread
 * and the test, so both reach it under the mutex. PartsServer builds a stateful handler for upload
 * tests, and Targets condenses the record for comparison.
 */
#include "core/remotes/tls_test_server.h"

#include "testing/cert.h"

#include <nlohmann/json.hpp>

#include "base/json.h"

#include <atomic>
#include <stdexcept>
#include <thread>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace qv::remotes::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace ssl = boost::asio::ssl;


Cert MakeCert() {
  auto c = qv::testing::MakeSelfSigned("qv test", "IP:127.0.0.1, DNS:localhost");
  return {c.cert_pem, c.key_pem};
}

struct TLSServer::Impl {
  asio::io_context ioc;
  ssl::context sctx{ssl::context::tls_server};
  asio::ip::tcp::acceptor acc{ioc};
  std::function<Reply(const Seen&)> handler;
  std::atomic<bool> stop{false};
  mutable std::mutex mu;
  std::vector<Seen> seen;
  std::thread th;

  void Serve() {
    while (!stop) {
      asio::ip::tcp::socket sock(ioc);
      boost::system::error_code ec;
      acc.accept(sock, ec);
      // The destructor's own connection also ends up here, so stop is checked again after accept
      // returns.
      if (ec || stop) return;
      beast::ssl_stream<asio::ip::tcp::socket> s(std::move(sock), sctx);
      s.handshake(ssl::stream_base::server, ec);
      // A client that refuses the certificate leaves no entry in seen, and the server goes on to
      // the next connection.
      if (ec) continue;
      beast::flat_buffer buf;
      bhttp::request<bhttp::string_body> req;
      bhttp::read(s, buf, req, ec);
      if (ec) continue;
      Seen in;
      in.method = std::string(req.method_string());
      in.target = std::string(req.target());
      in.body = req.body();
      for (const auto& f : req) {
        std::string n(f.name_string());
        // tolower needs a value in the unsigned char range. When a header is repeated, the last
        // value wins in the map.
        for (auto& ch : n) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        in.headers[n] = std::string(f.value());
      }
      {
        // Recorded before the answer is sent, so a test holding its answer finds the request in
        // Requests. The lock is released before the handler runs.
        std::lock_guard l(mu);
        seen.push_back(in);
      }
      Reply r = handler(in);
      bhttp::response<bhttp::string_body> res(static_cast<bhttp::status>(r.status), 11);
      for (const auto& [k, v] : r.headers) res.set(k, v);
      res.body() = r.body;
      res.prepare_payload();
      res.keep_alive(false);
      bhttp::write(s, res, ec);
      s.shutdown(ec);
    }
  }
};

TLSServer::TLSServer(const Cert& cert, std::function<Reply(const Seen&)> handler) : impl_(std::make_unique<Impl>()) {
  impl_->handler = std::move(handler);
  impl_->sctx.use_certificate_chain(asio::buffer(cert.cert_pem));
  impl_->sctx.use_private_key(asio::buffer(cert.key_pem), ssl::context::pem);
  // Port 0 lets the system choose a free port, which Port reads back from the acceptor.
  asio::ip::tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acc.open(ep.protocol());
  impl_->acc.bind(ep);
  impl_->acc.listen();
  // Started last, since Serve uses the handler, the certificate and the listening acceptor at
  // once.
  impl_->th = std::thread([this] { impl_->Serve(); });
}

TLSServer::~TLSServer() {
  // Must be set before the connection below, or Serve would treat that as a client and wait in its
  // handshake.
  impl_->stop = true;
  // Wake the blocked accept with a connection of our own.
  boost::system::error_code ec;
  asio::io_context io;
  asio::ip::tcp::socket poke(io);
  poke.connect(impl_->acc.local_endpoint(), ec);
  impl_->th.join();
}

int TLSServer::Port() const { return impl_->acc.local_endpoint().port(); }

std::vector<Seen> TLSServer::Requests() const {
  std::lock_guard l(impl_->mu);
  return impl_->seen;
}

std::function<Reply(const Seen&)> PartsServer(int64_t part_size, int64_t parts, std::vector<std::string> polls,
                                               std::function<std::optional<Reply>(const Seen&)> first) {
  namespace json = base::json;
  // Shared because std::function may copy the handler: every copy then takes from the same list.
  auto left = std::make_shared<std::vector<std::string>>(std::move(polls));
  return [=](const Seen& s) -> Reply {
    if (first) {
      if (auto r = first(s)) return *r;
    }
    if (s.method == "POST" && s.target == "/v1/uploads/parts") {
      return {200, {}, json::Marshal(json::Value{{"id", "u 1"}, {"part_size", part_size}, {"parts", parts}})};
    }
    if (s.method == "PUT") return {204, {}, ""};
    if (s.method == "DELETE") return {204, {}, ""};
    // The done call uses up an answer too: with polls {A, B}, done gets A, the first GET gets B
    // and later ones get "unpacking".
    if ((s.method == "POST" && s.target.ends_with("/done")) || s.method == "GET") {
      std::string next = left->empty() ? R"({"state":"unpacking"})" : left->front();
      if (!left->empty()) left->erase(left->begin());
      return {200, {}, next};
    }
    return {404, {}, R"({"id":"QV-MACHINE-003","sentence":"no"})"};
  };
}

std::vector<std::string> Targets(const TLSServer& srv) {
  std::vector<std::string> t;
  for (const auto& s : srv.Requests()) t.push_back(s.method + " " + s.target);
  return t;
}

}  // namespace qv::remotes::testing
