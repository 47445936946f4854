#include "base/io.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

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

}  // namespace qv::base
