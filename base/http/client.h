// An HTTP/1.1 client for our own peers: the daemon's socket, a paired
// machine, a fake service on loopback. It follows no redirects: a 3xx answer
// is returned like any other.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/http/http.h"
#include "base/result.h"

namespace qv::http {

struct ClientOptions {
  // Where to connect: a Unix socket path, else host and port over TCP.
  std::string unix_path;
  std::string host;
  int port = 0;
  // Largest answer body kept; a longer one fails with ErrBodyTooLarge.
  int64_t max_body = 16 << 20;
  size_t max_header_bytes = 64 << 10;
  // Keeps connections open between calls and uses them again: at most
  // max_idle of them at a time (per address, for a Transport), each closed
  // once it has waited idle_timeout (0: no limit) for its next call.
  bool keep_alive = false;
  size_t max_idle = 8;
  std::chrono::milliseconds idle_timeout{0};
  // The longest a connection may take to be made, and the answer's head to
  // come once the request is sent; 0 is no limit. Passing one fails the
  // call with ErrTimeout in its chain.
  std::chrono::milliseconds dial_timeout{0};
  std::chrono::milliseconds header_timeout{0};
  // TCP keep-alive probes on a connection quiet for this long; 0 is none.
  std::chrono::seconds tcp_keepalive{0};

  static ClientOptions Unix(std::string path) {
    ClientOptions o;
    o.unix_path = std::move(path);
    return o;
  }
  static ClientOptions Tcp(std::string host, int port) {
    ClientOptions o;
    o.host = std::move(host);
    o.port = port;
    return o;
  }
};

class Client {
 public:
  explicit Client(ClientOptions opts);
  ~Client();
  Client(Client&&) noexcept;
  Client& operator=(Client&&) noexcept;

  // Sends req (method, target, headers, body) and reads the answer, within
  // ctx: its deadline or cancellation ends the exchange with the context's
  // error in the chain. A missing Host header is filled in. Safe to call from
  // several threads at once.
  base::Result<Response> Do(const base::Context& ctx, const Request& req);

  // For bodies too big to hold in memory, in either direction. The
  // functions run on the calling thread, inside Do.
  struct Streams {
    // Supplies the request body in place of req.body: the count of bytes
    // put in buf, 0 at its end; an error ends the call with it.
    std::function<base::Result<size_t>(char* buf, size_t n)> body;
    // The body's length, sent as Content-Length; without it the body goes
    // in chunks. A source that gives more or less is an error.
    std::optional<uint64_t> body_size;
    // Called with the answer's status and header before its body.
    std::function<base::Status(const Response& head)> on_head;
    // Takes the answer body as it arrives, in place of Response::body and
    // without max_body; an error ends the call with it.
    std::function<base::Status(std::string_view chunk)> on_body;
    // Takes the connection of a 101 answer (the upgrade request's peer now
    // speaks another protocol on it); without it a 101 is an answer like
    // any other and the connection is closed.
    std::function<void(Hijacked)> on_upgrade;
  };
  base::Result<Response> Do(const base::Context& ctx, const Request& req, const Streams& streams);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// A client of many peers over TCP that shares one pool of kept-alive
// connections: at most max_idle_total idle ones in all, and the options'
// max_idle per address. The options' address is not used.
class Transport {
 public:
  Transport(ClientOptions opts, size_t max_idle_total);
  ~Transport();
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // As Client::Do, to host:port. Safe to call from several threads at once.
  base::Result<Response> Do(const base::Context& ctx, const std::string& host, int port, const Request& req,
                            const Client::Streams& streams = {});
  // Closes every idle connection.
  void CloseIdle();
  // The idle connections now kept.
  size_t Idle() const;

 private:
  std::unique_ptr<Client::Impl> impl_;
};

}  // namespace qv::http
