// The Backend gateway's connections to the apps' services, for a request
// without a body: kept open between calls and used again, and driven
// straight from the calling thread with plain socket calls. A call is one
// write of the head and reads of the answer as it comes, with no event
// loop of its own, no timer to arm and no buffer to clear, which is most of
// what a small forwarded answer would otherwise cost.
//
// Every call gives its connection back when the answer ended cleanly, so
// as many stay as were in use at once; there is no cap that would close one
// only for the next caller to dial anew. One idle past the idle time is
// closed when the pool is next used.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/http/client.h"
#include "base/http/http.h"
#include "base/result.h"

namespace qv::gateway {

struct UpstreamOptions {
  std::chrono::milliseconds dial_timeout{10000};
  // From the request's last byte to the end of the answer's head; passing
  // it fails the call with http::ErrTimeout in its chain.
  std::chrono::milliseconds header_timeout{100000};
  std::chrono::milliseconds idle_timeout{90000};
  // TCP keep-alive probes on a connection quiet this long; 0: none.
  std::chrono::seconds tcp_keepalive{30};
  size_t max_header_bytes = 64 << 10;
};

// The request's head as it goes to a service: its own lines less any
// framing (no body is sent), the address as Host when it names none, and a
// zero length for the methods whose servers expect one.
std::string RequestHead(const http::Request& req, const std::string& host, int port);
// The same put at the end of out.
void AppendRequestHead(std::string& out, const http::Request& req, const std::string& host, int port);

class Upstream {
 public:
  explicit Upstream(UpstreamOptions o);
  ~Upstream();
  Upstream(const Upstream&) = delete;
  Upstream& operator=(const Upstream&) = delete;

  // Sends req (its body is not sent: callers with one use http::Transport)
  // to host:port and passes the answer's head and body to streams' on_head
  // and on_body as they come; the head is returned. Safe from many threads
  // at once. A kept connection the service closed meanwhile is noticed
  // before use; one that fails before any answer came is tried once more
  // on a new one for GET, HEAD and OPTIONS. Ending ctx ends the call.
  base::Result<http::Response> Do(const base::Context& ctx, const std::string& host, int port,
                                  const http::Request& req, const http::Client::Streams& streams);
  // Closes every idle connection.
  void CloseIdle();
  size_t Idle() const;

  struct Conn;

 private:
  std::unique_ptr<Conn> Take(const std::string& key);
  void Put(const std::string& key, std::unique_ptr<Conn> c);

  const UpstreamOptions o_;
  mutable std::mutex mu_;  // guards idle_ and last_sweep_
  std::map<std::string, std::vector<std::unique_ptr<Conn>>> idle_;  // by "host:port", oldest first
  std::chrono::steady_clock::time_point last_sweep_{};
};

}  // namespace qv::gateway
