// The Unix socket the daemon listens on for the front process (and, made the
// same way, its static-site socket). The daemon runs as root and the front as
// a user of its own: the folder and the socket get a group and modes that let
// that user reach them, and every accepted connection whose peer is anyone
// else is dropped before a byte is read or written.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>

#include "base/err.h"
#include "base/fd.h"
#include "base/result.h"
#include "base/unix_socket.h"
#include "qvd/front/listener.h"

namespace qv::front {

// A listening Unix stream socket that hands out only connections whose peer
// is one user id.
class PeerListener {
 public:
  PeerListener(base::Fd listener, std::string path, int uid);
  ~PeerListener();
  PeerListener(const PeerListener&) = delete;
  PeerListener& operator=(const PeerListener&) = delete;

  // Blocks until a connection from the accepted user arrives. A stranger's
  // connection is closed at once, silently, and accepting goes on. After
  // Close (also from another thread, which wakes a blocked Accept) this
  // gives ErrListenerClosed; other accept failures come back as they are.
  base::Result<base::Fd> Accept();
  // Stops accepting; idempotent, safe from any thread.
  void Close();

  const std::string& Addr() const { return path_; }
  int UID() const { return uid_; }

 private:
  Listener l_;
  std::string path_;
  int uid_;
};

// Makes the socket folder (0750, group gid), replaces whatever is at path,
// listens there and sets the socket to 0660 with group gid. A negative gid
// leaves the groups alone; the modes are set all the same.
base::Result<std::unique_ptr<PeerListener>> Listen(const std::string& path, int gid, int uid);
// The same socket as a bare listening descriptor, for a server that
// accepts on its own (and checks the peer itself).
base::Result<base::Fd> ListenFd(const std::string& path, int gid);

// Sets the group (when gid >= 0, following a link, owner unchanged) and
// then the mode of path.
base::Status Own(const std::string& path, mode_t mode, int gid);

// The user id of the process at the other end of a Unix connection; -1
// when it cannot be read.
using base::PeerUID;

}  // namespace qv::front
