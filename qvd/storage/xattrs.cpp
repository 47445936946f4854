/*
 * Reads the kept extended attributes of an open file into a map and compares two such maps.
 * FileAttrs lists the names, then reads the values one at a time, with SizedXattr sizing the
 * buffer for both kinds of call.
 */
#include "qvd/storage/xattrs.h"

#include <sys/xattr.h>

#include <cerrno>

#include "base/fd.h"

namespace qv::storage {

base::Result<std::string> SizedXattr(const std::function<ssize_t(char* buf, size_t n)>& call) {
  for (int round = 0; round < 3; round++) {
    ssize_t want = call(nullptr, 0);
    if (want < 0) return base::SysErr("xattr", errno);
    if (want == 0) return std::string();
    // The size can change between the two calls: a shorter result is cut to got below, a longer
    // one gives ERANGE and the next round asks for the length again.
    std::string buf(static_cast<size_t>(want), '\0');
    ssize_t got = call(buf.data(), buf.size());
    if (got >= 0) {
      buf.resize(static_cast<size_t>(got));
      return buf;
    }
    if (errno != ERANGE) return base::SysErr("xattr", errno);
  }
  return base::SysErr("xattr", ERANGE);
}

base::Result<Attrs> FileAttrs(int fd, const std::string& name) {
  auto list = SizedXattr([fd](char* buf, size_t n) { return ::flistxattr(fd, buf, n); });
  if (!list) {
    if (base::ErrnoOf(list.error()) == ENOTSUP) return Attrs{};
    return base::Wrap(list.error(), "list the attributes of " + name);
  }
  Attrs out;
  std::string_view rest = *list;
  while (!rest.empty()) {
    size_t nul = rest.find('\0');
    std::string attr(rest.substr(0, nul));
    // Names in the list end in a NUL byte; cutting past it leaves an empty rest after the last
    // name, which ends the loop.
    rest = nul == std::string_view::npos ? std::string_view() : rest.substr(nul + 1);
    if (attr.empty() || !attr.starts_with(kKeptAttrs)) continue;
    auto value = SizedXattr([fd, &attr](char* buf, size_t n) { return ::fgetxattr(fd, attr.c_str(), buf, n); });
    if (!value) {
      if (base::ErrnoOf(value.error()) == ENODATA) continue;  // removed meanwhile
      return base::Wrap(value.error(), "read the attribute " + attr + " of " + name);
    }
    out.emplace(std::move(attr), std::move(*value));
  }
  return out;
}

bool SameAttrs(const Attrs& a, const Attrs& b) {
  // With equal sizes it is enough to find a's entries in b, as b then has no room for another
  // name.
  if (a.size() != b.size()) return false;
  for (const auto& [k, v] : a) {
    auto it = b.find(k);
    if (it == b.end() || it->second != v) return false;
  }
  return true;
}

}  // namespace qv::storage
