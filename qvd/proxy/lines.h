// Header lines come and go by the dozen with every request (the visitor's
// head, the app's answer, the answer passed on), each in a block of a few
// dozen bytes. Blocks freed here are kept per thread, by size, for the next
// line, rather than handed back to malloc and asked for again.
#pragma once

#include <cstddef>

#include <boost/beast/http/fields.hpp>

namespace qv::proxy {

namespace lines {
void* Take(std::size_t n);
void Give(void* p, std::size_t n) noexcept;
}  // namespace lines

template <class T>
struct LineAlloc {
  using value_type = T;
  LineAlloc() = default;
  template <class U>
  LineAlloc(const LineAlloc<U>&) noexcept {}
  T* allocate(std::size_t n) { return static_cast<T*>(lines::Take(n * sizeof(T))); }
  void deallocate(T* p, std::size_t n) noexcept { lines::Give(p, n * sizeof(T)); }
  template <class U>
  bool operator==(const LineAlloc<U>&) const noexcept {
    return true;
  }
};

using Fields = boost::beast::http::basic_fields<LineAlloc<char>>;

}  // namespace qv::proxy
