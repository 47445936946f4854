// Unix stream sockets: listening without clobbering a live socket, the
// kernel's word on who is at the other end, and passing descriptors.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/fd.h"
#include "base/result.h"

namespace qv::base {

// Binds and listens on path, then sets the socket file to mode before any
// connection can be accepted. A socket file left at path by a process that
// is gone (connecting to it is refused) is removed first; a live one, or
// anything that is not a socket, makes this fail.
Result<Fd> ListenUnix(const std::string& path, mode_t mode, int backlog = 128);
// A blocking connection to path.
Result<Fd> ConnectUnix(const std::string& path);
// The next connection on a listening socket, close-on-exec. EINTR is retried;
// a non-blocking listener's EAGAIN comes back as a SysError.
Result<Fd> AcceptUnix(int listen_fd);
// A connected pair of close-on-exec stream sockets.
struct SocketPairFds {
  Fd a;
  Fd b;
};
Result<SocketPairFds> UnixSocketPair();

// Who is at the other end, as the kernel saw it when the connection was
// made. start_time (clock ticks after boot, field 22 of /proc/<pid>/stat)
// makes (pid, start_time) name one process even after the pid is reused.
struct PeerCred {
  int uid = -1;
  int gid = -1;
  int pid = 0;
  uint64_t start_time = 0;
};
// The user id of the process at the other end of a Unix connection, as the
// kernel recorded it at connect time; -1 when it cannot be read.
int PeerUID(int fd);
// SO_PEERCRED of a connected socket plus the peer's start time. Fails when
// the peer has exited before its start time could be read.
Result<PeerCred> PeerCredentials(int fd);
// The start time of a live process.
Result<uint64_t> ProcessStartTime(int pid);
// The start time in the text of a /proc/<pid>/stat file; pid only names the
// file in errors. The process name may itself contain ") ".
Result<uint64_t> ParseStatStartTime(std::string_view stat, int pid);

// Sends data (at least one byte: a stream socket carries descriptors only
// with data) with fds attached to its first byte. Never raises SIGPIPE.
Status SendWithFds(int sock, std::string_view data, std::span<const int> fds);

// One sendmsg of data with fds attached (none when empty): what the kernel
// took, or -1 with errno set. For callers with loops of their own (deadlines,
// non-blocking sockets); the descriptors go with the first byte sent, so a
// caller that goes on after a short send passes no fds again.
ssize_t SendMsgOnce(int sock, std::string_view data, std::span<const int> fds, int flags);

struct Received {
  std::string data;  // empty with eof at end of stream
  std::vector<Fd> fds;
  bool eof = false;
  // More descriptors came than max_fds (or than fit): the extra ones are
  // closed, never left open in this process.
  bool fds_truncated = false;
};
// One recvmsg of up to max_data bytes; received descriptors are
// close-on-exec.
Result<Received> RecvWithFds(int sock, size_t max_data, size_t max_fds);

}  // namespace qv::base
