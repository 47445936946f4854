// Header lines come and go by the dozen with every request (the visitor's
// head, the app's answer, the answer passed on), each in a block of a few
// dozen bytes. Blocks freed here are kept per thread, by size, for the next
// line, rather than handed back to malloc and asked for again.
#pragma once

#include <cstddef>
#include <string_view>

#include <iterator>

#include <boost/beast/core/string.hpp>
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

// A head has a few dozen lines at most: walking them comparing codes costs
// less than the library's ordered lookup, which compares names letter by
// letter. Names the library knows have a code; these take only such names.
inline const Fields::value_type* FirstLine(const Fields& f, boost::beast::http::field name) {
  for (auto& l : f)
    if (l.name() == name) return &l;
  return nullptr;
}
inline std::string_view LineValue(const Fields& f, boost::beast::http::field name) {
  auto* l = FirstLine(f, name);
  return l ? std::string_view(l->value().data(), l->value().size()) : std::string_view();
}
// By name, for names the library may not know.
inline const Fields::value_type* FirstLine(const Fields& f, std::string_view name) {
  for (auto& l : f)
    if (boost::beast::iequals(l.name_string(), name)) return &l;
  return nullptr;
}
inline void EraseLines(Fields& f, std::string_view name) {
  for (auto it = f.begin(); it != f.end();) it = boost::beast::iequals(it->name_string(), name) ? f.erase(it) : std::next(it);
}
inline std::size_t CountLines(const Fields& f, boost::beast::http::field name) {
  std::size_t n = 0;
  for (auto& l : f) n += l.name() == name;
  return n;
}

}  // namespace qv::proxy
