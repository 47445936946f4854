// A small HTTPS server for tests: it makes its own certificate and answers
// each request on loopback from a handler, one connection at a time.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace qv::remotes::testing {

struct Cert {
  std::string cert_pem;
  std::string key_pem;
};
// A self-signed P-256 certificate for 127.0.0.1 and localhost.
Cert MakeCert();

struct Seen {
  std::string method, target, body;
  std::map<std::string, std::string> headers;  // names in lower case
};
struct Reply {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

class TLSServer {
 public:
  TLSServer(const Cert& cert, std::function<Reply(const Seen&)> handler);
  ~TLSServer();
  int Port() const;
  std::vector<Seen> Requests() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace qv::remotes::testing
