#include "qvd/releases/routes.h"

#include <cstddef>

namespace qv::releases {

namespace {

// One shell pattern part: "*", "?", "[...]" classes (with "^" for negation
// and ranges) and "\" escapes. Counts the stars outside classes.
bool wellFormed(std::string_view p, int* stars) {
  size_t i = 0, n = p.size();
  // One character of a class, maybe escaped; a bare "-" or "]" is not one.
  auto classChar = [&]() {
    if (i >= n || p[i] == '-' || p[i] == ']') return false;
    if (p[i] == '\\') {
      i++;
      if (i >= n) return false;
    }
    i++;
    return true;
  };
  while (i < n) {
    char c = p[i];
    if (c == '*') {
      (*stars)++;
      i++;
    } else if (c == '\\') {
      if (i + 1 >= n) return false;
      i += 2;
    } else if (c == '[') {
      i++;
      if (i < n && p[i] == '^') i++;
      int ranges = 0;
      for (;;) {
        if (i < n && p[i] == ']' && ranges > 0) {
          i++;
          break;
        }
        if (!classChar()) return false;
        if (i < n && p[i] == '-') {
          i++;
          if (!classChar()) return false;
        }
        ranges++;
      }
    } else {
      i++;
    }
  }
  return true;
}

}  // namespace

bool ValidSource(std::string_view source) {
  if (source.empty() || source.front() != '/') return false;
  std::string_view rest = source.substr(1);
  int first_double = -1, last_double = -1, index = 0;
  for (;;) {
    size_t slash = rest.find('/');
    std::string_view part = rest.substr(0, slash);
    if (part == "**") {
      if (first_double >= 0 && last_double != index - 1) return false;
      if (first_double < 0) first_double = index;
      last_double = index;
    } else {
      int stars = 0;
      if (!wellFormed(part, &stars) || stars > 1) return false;
    }
    if (slash == std::string_view::npos) break;
    rest = rest.substr(slash + 1);
    index++;
  }
  return true;
}

bool ValidDestination(std::string_view dest) {
  if (dest.empty() || dest.front() != '/') return false;
  for (char c : dest) {
    switch (c) {
      case '?': case '#': case '*': case '[': case ']': case '(': case ')': case ':': case '%':
      case '\\': case '\0':
        return false;
      default:
        break;
    }
  }
  // With "%" refused there is nothing left to unescape, so an encoded "/",
  // "\" or zero byte cannot appear either.
  std::string_view rest = dest.substr(1);
  for (;;) {
    size_t slash = rest.find('/');
    std::string_view part = rest.substr(0, slash);
    bool last = slash == std::string_view::npos;
    if (part.empty() && !last) return false;
    if (!part.empty() && part.front() == '.') return false;  // also "." and ".."
    if (last) break;
    rest = rest.substr(slash + 1);
  }
  return true;
}

}  // namespace qv::releases
