/*
 * Fills a string from getrandom and builds the terminating and hexadecimal variants on that one
 * loop.
 */
#include "base/random.h"

#include <sys/random.h>

#include <cerrno>
#include <exception>

#include "base/fd.h"
#include "base/hex.h"

namespace qv::base {

Result<std::string> TryRandomBytes(size_t n) {
  std::string b(n, '\0');
  size_t got = 0;
  // getrandom can return fewer bytes than asked for or be interrupted, so each pass continues from
  // got.
  while (got < n) {
    ssize_t r = ::getrandom(b.data() + got, n - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      return SysErr("random bytes", errno);
    }
    got += static_cast<size_t>(r);
  }
  return b;
}

std::string RandomBytes(size_t n) {
  auto b = TryRandomBytes(n);
  if (!b) std::terminate();
  return std::move(*b);
}

std::string RandomHex(size_t n) { return Hex(RandomBytes(n)); }

}  // namespace qv::base
