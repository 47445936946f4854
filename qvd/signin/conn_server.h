// What the two sign-in listeners of an app (the gatekeeper and the mail
// relay) share: an accept loop on blocking sockets with a thread per
// connection, and the few socket helpers their connections use. A handful
// of connections per app, each bounded in bytes and time, need no event
// loop; blocking reads under poll keep each deadline plain.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/fd.h"

namespace qv::signin {

// Milliseconds until deadline, 0 once it has passed.
int MillisLeft(base::Clock::time_point deadline);
// Writes all of data before deadline; a closed peer is an error, never a
// SIGPIPE.
bool SendAll(int fd, std::string_view data,
             base::Clock::time_point deadline = base::Clock::time_point::max());

// Whether the peer of a connection is the app's sign-in container at
// signin_ip (empty: none runs). When it isn't, the refusal is logged under
// the listener's name ("sign-in gatekeeper") and nothing is sent.
bool FromSignIn(int fd, std::string_view listener, const std::string& app, const std::string& signin_ip);

// Accepts on one listener until Close and hands each connection to handle
// on a thread of its own; the connection is closed once handle returns. Ended threads are joined as new connections come;
// destroying the server closes the listener, cuts every connection still
// tracked and waits for their threads.
class ConnServer {
 public:
  explicit ConnServer(std::function<void(int fd)> handle);
  ~ConnServer();
  ConnServer(const ConnServer&) = delete;
  ConnServer& operator=(const ConnServer&) = delete;

  // Starts accepting on listener (bound and listening) on a thread of its
  // own. Called once.
  void Serve(base::Fd listener);
  // Stops accepting; connections already accepted run on.
  void Close();
  // A descriptor a connection opened beside its own (a tunnel's other end),
  // cut with the accepted ones when the server goes.
  void Track(int fd);
  void Untrack(int fd);

  struct State;

 private:
  std::shared_ptr<State> s_;
};

// Copies bytes both ways between a connection of server (c) and another
// descriptor (up) until either direction ends or deadline passes, then
// cuts both. first goes to up before anything else (bytes read behind a
// request head). up is tracked by server meanwhile, so the server's end
// cuts it as well.
void Splice(ConnServer& server, int c, int up, std::string first,
            base::Clock::time_point deadline = base::Clock::time_point::max());

}  // namespace qv::signin
