// A small HTTPS server for tests: it makes its own certificate and answers
// each request on loopback from a handler, one connection at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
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

// An upload server with parts for a handler: first (when given) answers
// what it takes; then the start, the parts, done, and the polls' answers
// in order (after the last, still unpacking).
std::function<Reply(const Seen&)> PartsServer(int64_t part_size, int64_t parts, std::vector<std::string> polls,
                                               std::function<std::optional<Reply>(const Seen&)> first = nullptr);
// "METHOD /target" of every request the server got, in order.
std::vector<std::string> Targets(const TLSServer& srv);

}  // namespace qv::remotes::testing
