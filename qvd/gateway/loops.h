// The Backend gateway's serving: event loops of its own, one per thread, as
// the proxy runs. A connection stays on the loop that accepted it; each
// request's head is read there and a decision taken there, without
// blocking: an answer the gateway makes itself, or a forward to a service
// over the loop's own kept connections, its answer passed back from the
// same loop. A call so makes no crossing between threads.
//
// What truly blocks (bodies counted against a disk, streamed functions,
// WebSockets) is handed off with its connection to a blocking server on
// threads of its own: the connection is then copied both ways between the
// caller and that server for as long as it lasts. The request handed off
// goes on with "close" added to its Connection header (unless it asks to
// switch protocols), so that the caller's next request comes on a new
// connection, which is served on a loop again.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "base/fd.h"
#include "base/http/http.h"
#include "base/result.h"
#include "qvd/gateway/upstream.h"

namespace qv::gateway {

// An answer the gateway makes itself, sent as it is: its headers carry its
// Content-Length.
struct Answer {
  int status = 200;
  http::Headers headers;
  std::string body;
};

// A forward of a request without a body to a service.
struct Forward {
  std::string host;
  int port = 0;
  // The request as it goes: method, target and header lines (Host among
  // them); no body.
  http::Request out;
  // Header lines put before the service's own; the service's own
  // Access-Control-Allow-Origin takes the place of the one here.
  http::Headers cors;
  // The answer when the forward failed before any of the service's answer
  // went on; logging the failure is its part.
  std::function<Answer(const base::Err& err)> failed;
};

// The request goes to the blocking server, with its connection.
struct HandOff {};

using Decision = std::variant<Answer, Forward, HandOff>;

struct LoopOptions {
  // Event loops; 0: one per processor this process may run on, at most 8.
  int loops = 0;
  // Runs on a loop, so it must not block. Only requests without a body
  // that ask for no protocol switch, over HTTP/1.1, come here; the others
  // are handed off before.
  std::function<Decision(const http::Request& r)> decide;
  // Serves one connection on the blocking server, which owns fd from now.
  std::function<base::Status(int fd)> hand_off;
  UpstreamOptions upstream;
  size_t max_header_bytes = 64 << 10;
  // A connection's first request head must come within header_timeout,
  // each later one within idle_timeout; a write to the caller that takes
  // longer than write_timeout closes the connection.
  std::chrono::milliseconds header_timeout{10000};
  std::chrono::milliseconds idle_timeout{120000};
  std::chrono::milliseconds write_timeout{60000};
  // Failures that concern no one request.
  std::function<void(const std::string&)> log;
};

// The largest answer of a known length held back to go out in one write
// with its head: it is here in a moment, and one write is half the cost.
inline constexpr uint64_t kWholeAnswer = 64 << 10;

// The answer's headers as they go on: without the hop-by-hop ones (a 101
// keeps its Upgrade).
void AnswerHeaders(http::Response& head);

// A listening Unix socket the loops serve besides their TCP port: a caller
// on the same computer is spared the TCP work on both ends of every call.
struct UnixListener {
  base::Fd fd;
  // The one user whose connections are served; the others are closed
  // unread. Negative: anyone's.
  int peer_uid = -1;
};

class Loops {
 public:
  // Listens on host:port (0 picks one) and serves, and serves the Unix
  // listener too when there is one.
  static base::Result<std::unique_ptr<Loops>> Start(LoopOptions o, const std::string& host, int port,
                                                    std::optional<UnixListener> unix_listener = std::nullopt);
  ~Loops();
  Loops(const Loops&) = delete;
  Loops& operator=(const Loops&) = delete;

  int Port() const;
  // Stops the loops: the listener, every connection (handed-off ones too)
  // and the kept connections to the services close. Safe more than once.
  void Close();

  struct Impl;

 private:
  explicit Loops(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace qv::gateway
