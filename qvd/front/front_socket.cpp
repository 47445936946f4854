/*
 * Prepares a Unix stream socket for one group and filters its connections by peer user id.
 * ListenFd readies the folder, clears the path, listens and then sets the socket's group and mode;
 * the first step that fails ends it with that error. Listen wraps the descriptor in a
 * PeerListener, whose Accept loops over the inner listener until a connection passes the check.
 */
#include "qvd/front/front_socket.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "base/files.h"
#include "base/unix_socket.h"

namespace qv::front {

PeerListener::PeerListener(base::Fd listener, std::string path, int uid)
    : l_(std::move(listener)), path_(std::move(path)), uid_(uid) {}

PeerListener::~PeerListener() { Close(); }

void PeerListener::Close() { l_.Close(); }

base::Result<base::Fd> PeerListener::Accept() {
  for (;;) {
    QV_ASSIGN(base::Fd conn, l_.Accept());
    int c = conn.Get(), domain = 0, type = 0;
    socklen_t len = sizeof domain;
    bool unix_stream = getsockopt(c, SOL_SOCKET, SO_DOMAIN, &domain, &len) == 0 && domain == AF_UNIX;
    // getsockopt writes a size back through len, so len is set again before the second query. If
    // either query fails, unix_stream is false and the connection is dropped.
    len = sizeof type;
    unix_stream = unix_stream && getsockopt(c, SOL_SOCKET, SO_TYPE, &type, &len) == 0 && type == SOCK_STREAM;
    if (unix_stream && PeerUID(c) == uid_) return conn;
    // A stranger: conn closes here, nothing sent, nothing logged.
  }
}

base::Status Own(const std::string& path, mode_t mode, int gid) {
  if (gid >= 0) {
    int r;
    do {
      r = chown(path.c_str(), uid_t(-1), gid_t(gid));
    } while (r != 0 && errno == EINTR);
    if (r != 0) return base::SysErr("chown " + path, errno);
  }
  if (chmod(path.c_str(), mode) != 0) return base::SysErr("chmod " + path, errno);
  return base::Ok();
}

base::Result<std::unique_ptr<PeerListener>> Listen(const std::string& path, int gid, int uid) {
  QV_ASSIGN(base::Fd fd, ListenFd(path, gid));
  return std::make_unique<PeerListener>(std::move(fd), path, uid);
}

base::Result<base::Fd> ListenFd(const std::string& path, int gid) {
  std::string dir = std::filesystem::path(path).parent_path().string();
  // A bare name such as front.sock has an empty parent, so the current folder is used, and Own
  // then changes its mode and group too.
  if (dir.empty()) dir = ".";
  QV_TRY(base::MkdirAll(dir, 0750));
  QV_TRY(Own(dir, 0750, gid));
  // Whatever an earlier run left at the path goes; the daemon owns it.
  if (unlink(path.c_str()) != 0 && errno != ENOENT) return base::SysErr("remove " + path, errno);
  QV_ASSIGN(base::Fd fd, base::ListenUnix(path, 0660));
  if (auto st = Own(path, 0660, gid); !st) return st.error();
  return fd;
}

}  // namespace qv::front
