// A relay node on loopback for the tunnel's tests, doing what a node does
// towards this computer: TLS 1.3 with the tunnel's application protocol and
// a required client certificate, yamux on top, the greeting, pings, the
// route messages, and visitor streams it opens with PROXY headers.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "base/shared_loop.h"
#include "qvd/frontdoor/relay/tunnel/tls_stream.h"
#include "qvd/frontdoor/relay/tunnel/yamux.h"

namespace qv::tunnel::testnode {

struct Options {
  // The answer to "hello": "welcome" with proto, "reject" with code, or,
  // when raw is set, that frame as it is.
  std::string answer = "welcome";
  int64_t proto = 1;
  std::string code;
  std::string raw;
  // How often the node pings once a connection is up; zero: never.
  std::chrono::milliseconds ping_every{100};
  // Serve QUIC on the UDP port of the same number too. Read when the node
  // is made; later SetOptions leave it alone.
  bool quic = false;
};

class TestNode {
 public:
  explicit TestNode(Options o = {});
  ~TestNode();
  TestNode(const TestNode&) = delete;
  TestNode& operator=(const TestNode&) = delete;

  std::string Addr() const;
  // The pin of the node's key, as a client configures it.
  Pin KeyPin() const;
  // For the connections that come after, and the pinging of the current one.
  void SetOptions(Options o);

  // Every control frame received, on every connection, in order.
  std::vector<std::string> Frames() const;
  // Greetings received so far, and when.
  std::vector<std::chrono::steady_clock::time_point> Hellos() const;
  // QUIC handshakes completed so far, greeted or not.
  size_t QUICConnections() const;
  // The application code the client closed the last QUIC connection with.
  std::optional<uint64_t> LastQUICClose() const;
  // The common name of the last client certificate.
  std::string ClientName() const;
  // Waits until pred holds, checking it as frames and connections come.
  bool WaitUntil(const std::function<bool()>& pred, std::chrono::milliseconds limit) const;

  // On the current connection.
  base::Status Send(const std::string& json);
  base::Status SendRaw(const std::string& frame_bytes);
  base::Result<std::shared_ptr<frontdoor::Stream>> OpenStream();
  bool Up() const;
  void Drop();

  struct State;

 private:
  // The node's sessions run on the tunnel's loop, alongside the client's:
  // held while the node lives, so a client that closes first leaves it be.
  base::SharedLoop::Hold loop_;
  std::shared_ptr<State> s_;
};

}  // namespace qv::tunnel::testnode
