/*
 * Moves bytes between descriptors, strings and sockets. The readers share one convention, a count
 * of 0 for the end of the stream, and MultiReader relies on it to step to its next part. The
 * writing loops hand the kernel whatever is still unsent until nothing is left, and Splice relays
 * through SendAll. FdReader and WriteAll report errno in a SysError, while SendAll and Splice give
 * no cause.
 */
#include "base/io.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "base/fd.h"

namespace qv::base {

Result<size_t> FdReader::Read(char* buf, size_t n) {
  for (;;) {
    ssize_t got = ::read(fd_, buf, n);
    if (got >= 0) return static_cast<size_t>(got);
    if (errno == EINTR) continue;
    return Err::Make<SysError>("read", errno);
  }
}

Result<size_t> StringReader::Read(char* buf, size_t n) {
  size_t k = std::min(n, s_.size() - off_);
  std::memcpy(buf, s_.data() + off_, k);
  off_ += k;
  return k;
}

Result<size_t> MultiReader::Read(char* buf, size_t n) {
  while (at_ < parts_.size()) {
    if (parts_[at_] == nullptr) {
      ++at_;
      continue;
    }
    QV_ASSIGN(size_t k, parts_[at_]->Read(buf, n));
    // A request for zero bytes returns here, because its count of 0 says nothing about the part's
    // end. Otherwise 0 ends the part, and it is freed before the next one is read.
    if (k > 0 || n == 0) return k;
    parts_[at_].reset();
    ++at_;
  }
  return size_t{0};
}

Status WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t w = ::write(fd, data.data(), data.size());
    if (w < 0) {
      if (errno == EINTR) continue;
      return Err::Make<SysError>("write", errno);
    }
    data.remove_prefix(static_cast<size_t>(w));
  }
  return Ok();
}

bool SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

void Splice(int a, int b) {
  std::vector<char> buf(16384);
  bool a_open = true, b_open = true;
  while (a_open || b_open) {
    pollfd fds[2] = {{a, short(a_open ? POLLIN : 0), 0}, {b, short(b_open ? POLLIN : 0), 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    for (int i = 0; i < 2; ++i) {
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      int from = i == 0 ? a : b, to = i == 0 ? b : a;
      ssize_t n = ::recv(from, buf.data(), buf.size(), 0);
      if (n < 0 && errno == EINTR) continue;
      // An error ends the whole relay, but an end of input only half-closes the other socket, so
      // that data still coming back keeps flowing.
      if (n <= 0) {
        if (n < 0) return;
        ::shutdown(to, SHUT_WR);
        (i == 0 ? a_open : b_open) = false;
        continue;
      }
      if (!SendAll(to, std::string_view(buf.data(), size_t(n)))) return;
    }
  }
}

}  // namespace qv::base
