#include "base/fd.h"

#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>

namespace qv::base {

void Fd::Reset(int fd) noexcept {
  int old = std::exchange(fd_, fd);
  // Linux releases the descriptor even when close reports EINTR, so a retry
  // could close someone else's new descriptor.
  if (old >= 0) ::close(old);
}

Result<Fd> Fd::Dup() const {
  int n = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
  if (n < 0) return SysErr("fd: dup", errno);
  return Fd(n);
}

Result<PipeFds> MakePipe() {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return SysErr("fd: pipe", errno);
  return PipeFds{Fd(p[0]), Fd(p[1])};
}

std::string ErrnoText(int code) {
  // strerror is not thread-safe; strerrordesc_np returns a constant string.
  const char* d = ::strerrordesc_np(code);
  std::string s = d ? d : "errno " + std::to_string(code);
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

std::string SysError::Message() const { return what_ + ": " + ErrnoText(code_); }

Err SysErr(std::string what, int code) { return Err::Make<SysError>(std::move(what), code); }

int ErrnoOf(const Err& err) {
  const SysError* e = As<SysError>(err);
  return e ? e->Code() : 0;
}

}  // namespace qv::base
