// Splitting text into its separated entries. Header-only on purpose: the job
// runner is linked statically without the rest of base and uses it too.
#pragma once

#include <string_view>
#include <vector>

namespace qv::base {

// The entries of data between sep bytes. A final sep ends the last entry
// rather than starting an empty one, so "a\nb\n" and "a\nb" both give two;
// an empty entry inside ("a\n\nb") is kept.
inline std::vector<std::string_view> SplitOn(std::string_view data, char sep) {
  std::vector<std::string_view> out;
  size_t b = 0;
  while (b < data.size()) {
    size_t e = data.find(sep, b);
    if (e == std::string_view::npos) e = data.size();
    out.push_back(data.substr(b, e - b));
    b = e + 1;
  }
  return out;
}

}  // namespace qv::base
