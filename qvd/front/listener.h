// A listening socket whose blocking Accept another thread can end. Front
// doors hand listeners from one owner to the next (the daemon opens the LAN
// door's sockets, the front serves them), so a listener is shared and
// compared by identity.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "base/err.h"
#include "base/fd.h"
#include "base/result.h"

namespace qv::front {

// What Accept gives once the listener has been closed.
extern const base::Err ErrListenerClosed;  // "front: listener closed"

class Listener {
 public:
  // Takes a listening socket (any family). A shared one (a descriptor
  // passed in from the process that opened the socket) is never shut down:
  // Close only stops this listener's own accepting, and the other holders
  // go on listening.
  explicit Listener(base::Fd fd, bool shared = false);
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // Blocks for the next connection (close-on-exec). After Close, also one
  // made from another thread while Accept waits, gives ErrListenerClosed.
  base::Result<base::Fd> Accept();
  // Stops accepting and refuses new connections; idempotent.
  void Close();
  bool Closed() const { return closed_.load(); }
  // The listening descriptor, still owned by the listener (for making a
  // duplicate to pass to another process).
  int Fd() const { return fd_.Get(); }
  // "ip:port" of a TCP listener ("[ip]:port" for IPv6), or the path of a
  // Unix one.
  std::string Addr() const;

 private:
  base::Fd fd_;
  base::Fd wake_;  // an eventfd written by Close
  std::atomic<bool> closed_{false};
  bool shared_ = false;
};

// A TCP listener on host:port (port 0 picks one).
base::Result<std::shared_ptr<Listener>> ListenTCP(const std::string& host, int port);

}  // namespace qv::front
