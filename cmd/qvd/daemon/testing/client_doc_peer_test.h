// What the OAuth tests share: a loopback HTTPS peer that serves client
// documents as a client's own site would, the daemon's fetcher pointed at
// it, and the small encodings a client computes.
#pragma once

#include <openssl/sha.h>

#include <cctype>
#include <chrono>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "base/files.h"
#include "cmd/qvd/daemon/online/client_docs.h"
#include "testing/cert.h"
#include "testing/python_peer.h"
#include "testing/temp_dir.h"

namespace qv::daemon::testkit {

// The PKCE challenge of a verifier.
inline std::string S256(const std::string& v) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(v.data()), v.size(), md);
  return base::Base64URL(std::string_view(reinterpret_cast<const char*>(md), sizeof md));
}

// A form or query value as a client writes it.
inline std::string Esc(const std::string& s) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') out += static_cast<char>(c);
    else out += fmt::format("%{:02X}", c);
  }
  return out;
}

// Serves the documents of a JSON file (path -> status, headers, body), read
// again at each request so a test can change them while the peer runs.
inline constexpr const char* kDocPeerScript = R"(
import http.server, json, ssl, sys
cert, key, routes = sys.argv[1:4]
class H(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        r = json.load(open(routes)).get(self.path)
        if r is None:
            self.send_response(404); self.send_header("Content-Length", "0"); self.end_headers(); return
        body = r.get("body", "").encode()
        self.send_response(r.get("status", 200))
        for k, v in r.get("headers", {}).items(): self.send_header(k, v)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers(); self.wfile.write(body)
    def log_message(self, *a): pass
s = http.server.ThreadingHTTPServer(("127.0.0.1", 0), H)
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER); ctx.load_cert_chain(cert, key)
s.socket = ctx.wrap_socket(s.socket, server_side=True)
print(s.server_address[1], flush=True)
s.serve_forever()
)";

// The site client.example on a loopback port, with a test certificate.
class ClientDocPeer {
 public:
  // Starts the peer with its files in dir and gives the fetcher that finds
  // client.example there and trusts only its certificate.
  void Start(const ::qv::testing::TempDir& dir) {
    routes_file_ = dir / "routes.json";
    auto cert = ::qv::testing::MakeSelfSigned("client.example", "DNS:client.example");
    ASSERT_TRUE(base::WriteFileAtomic(dir / "peer.crt", cert.cert_pem, 0600));
    ASSERT_TRUE(base::WriteFileAtomic(dir / "peer.key", cert.key_pem, 0600));
    ASSERT_TRUE(base::WriteFileAtomic(dir / "peer.py", kDocPeerScript, 0600));
    Write();
    peer_.Start({dir / "peer.py", dir / "peer.crt", dir / "peer.key", routes_file_});
    ASSERT_GT(peer_.Port(), 0) << "the HTTPS peer did not start";
    fetcher.resolve = [](const base::Context&, const std::string& host) -> base::Result<std::vector<std::string>> {
      if (host != "client.example") return base::New("no such host");
      return std::vector<std::string>{"127.0.0.1"};
    };
    // The test's own loopback peer is the one address let through.
    fetcher.is_public = [](std::string_view a) { return a == "127.0.0.1"; };
    fetcher.roots = dir / "peer.crt";
    fetcher.timeout = std::chrono::milliseconds(3000);
  }
  int Port() const { return peer_.Port(); }
  std::string URL(const std::string& path) const {
    return "https://client.example:" + std::to_string(Port()) + path;
  }
  void Serve(const std::string& path, const nlohmann::ordered_json& doc, int status = 200,
             const std::string& type = "application/json") {
    routes_[path] = nlohmann::ordered_json{{"status", status},
                                           {"headers", {{"Content-Type", type}}},
                                           {"body", doc.is_string() ? doc.get<std::string>() : doc.dump()}};
    Write();
  }
  // A route as the peer reads it: status, headers and body.
  void ServeRaw(const std::string& path, nlohmann::ordered_json route) {
    routes_[path] = std::move(route);
    Write();
  }

  DocFetcher fetcher;

 private:
  // Routes served before the peer starts are written when it does.
  void Write() {
    if (routes_file_.empty()) return;
    ASSERT_TRUE(base::WriteFileAtomic(routes_file_, routes_.dump(), 0600));
  }
  std::string routes_file_;
  nlohmann::ordered_json routes_ = nlohmann::ordered_json::object();
  ::qv::testing::PythonPeer peer_;
};

}  // namespace qv::daemon::testkit
