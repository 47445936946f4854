#include "qvd/proxy/paths.h"

#include <nlohmann/json.hpp>

#include <algorithm>

#include "base/hex.h"
#include "base/text.h"

namespace qv::proxy {

using base::json::Decoder;
using base::json::Value;

void DecodeFields(Decoder& d, Header& h) { d.Field("key", h.key).Field("value", h.value); }
void DecodeFields(Decoder& d, HeaderRule& r) { d.Field("source", r.source).Field("headers", r.headers); }
void DecodeFields(Decoder& d, Rewrite& r) { d.Field("source", r.source).Field("destination", r.destination); }
void DecodeFields(Decoder& d, Mount& m) { d.Field("prefix", m.path).Field("target", m.target).Field("strip", m.strip); }

Value ToJSON(const Header& h) { return Value{{"key", h.key}, {"value", h.value}}; }
Value ToJSON(const HeaderRule& r) {
  Value o = Value::object();
  o["source"] = r.source;
  Value list = Value::array();
  for (const Header& h : r.headers) list.push_back(ToJSON(h));
  o["headers"] = std::move(list);
  return o;
}
Value ToJSON(const Rewrite& r) { return Value{{"source", r.source}, {"destination", r.destination}}; }
Value ToJSON(const Mount& m) {
  Value o{{"prefix", m.path}, {"target", m.target}};
  if (m.strip) o["strip"] = true;
  return o;
}

namespace {

// Checks one segment glob's grammar and counts its stars outside classes
// and escapes; the byte offset of the last star goes to *star.
bool WellFormed(std::string_view p, int* stars, size_t* star) {
  size_t i = 0, n = p.size();
  // One class character, maybe escaped; a bare "-" or "]" is not one.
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
      *star = i;
      i++;
    } else if (c == '\\') {
      if (i + 1 >= n) return false;
      i += 2;
    } else if (c == '[') {
      i++;
      if (i < n && p[i] == '^') i++;
      int items = 0;
      for (;;) {
        if (i < n && p[i] == ']' && items > 0) {
          i++;
          break;
        }
        if (!classChar()) return false;
        if (i < n && p[i] == '-') {
          i++;
          if (!classChar()) return false;
        }
        items++;
      }
    } else {
      i++;
    }
  }
  return true;
}

// The code point at the front of s and how many bytes it took.
base::Rune Next(std::string_view s) { return base::DecodeRune(s); }

// Matches one class (p at the byte after "[") against r; *used gets the
// class's length in bytes up to and with its "]". The glob is well formed.
bool ClassMatch(std::string_view p, char32_t r, size_t* used) {
  size_t i = 0;
  bool negate = false;
  if (i < p.size() && p[i] == '^') {
    negate = true;
    i++;
  }
  auto one = [&]() {
    if (p[i] == '\\') i++;
    auto c = Next(p.substr(i));
    i += size_t(c.size);
    return c.r;
  };
  bool hit = false;
  int items = 0;
  while (i < p.size()) {
    if (p[i] == ']' && items > 0) {
      i++;
      break;
    }
    char32_t lo = one(), hi = lo;
    if (i < p.size() && p[i] == '-') {
      i++;
      hi = one();
    }
    if (lo <= r && r <= hi) hit = true;
    items++;
  }
  *used = i;
  return hit != negate;
}

// A star-free, well-formed glob against the whole of s, one character for
// each item.
bool MatchFixed(std::string_view g, std::string_view s) {
  size_t i = 0, j = 0;
  while (i < g.size()) {
    if (j >= s.size()) return false;
    auto c = Next(s.substr(j));
    j += size_t(c.size);
    char gc = g[i];
    if (gc == '?') {
      i++;
    } else if (gc == '[') {
      size_t used = 0;
      if (!ClassMatch(g.substr(i + 1), c.r, &used)) return false;
      i += 1 + used;
    } else {
      if (gc == '\\') i++;
      auto want = Next(g.substr(i));
      i += size_t(want.size);
      // Compare bytes, so that an invalid byte matches only itself.
      if (g.substr(i - size_t(want.size), size_t(want.size)) != s.substr(j - size_t(c.size), size_t(c.size)))
        return false;
    }
  }
  return j == s.size();
}

// The first "*" outside classes and escapes; npos when none.
size_t StarAt(std::string_view g) {
  for (size_t i = 0; i < g.size(); ++i) {
    if (g[i] == '*') return i;
    if (g[i] == '\\') {
      i++;
    } else if (g[i] == '[') {
      size_t used = 0;
      ClassMatch(g.substr(i + 1), 0, &used);
      i += used;
    }
  }
  return std::string_view::npos;
}

std::vector<std::string_view> Segments(std::string_view rest) {
  std::vector<std::string_view> out;
  out.reserve(size_t(std::count(rest.begin(), rest.end(), '/')) + 1);
  for (;;) {
    size_t slash = rest.find('/');
    out.push_back(rest.substr(0, slash));
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return out;
}

bool ContainsFold(std::string_view hay, std::string_view needle) {
  if (needle.size() > hay.size()) return false;
  for (size_t i = 0; i + needle.size() <= hay.size(); ++i)
    if (base::EqualFold(hay.substr(i, needle.size()), needle)) return true;
  return false;
}

}  // namespace

std::string_view SafeHeader(std::string_view name) {
  for (auto h : kSafeHeaders)
    if (base::EqualFold(h, name)) return h;
  return {};
}

std::optional<SplitSource> Split(std::string_view source) {
  if (source.empty()) return std::nullopt;
  auto segs = Segments(source.substr(1));
  SplitSource out;
  int first = -1, last = -1;
  for (int i = 0; i < int(segs.size()); ++i) {
    if (segs[size_t(i)] == "**") {
      if (first >= 0 && last != i - 1) return std::nullopt;
      if (first < 0) first = i;
      last = i;
      continue;
    }
    int stars = 0;
    size_t star = 0;
    if (!WellFormed(segs[size_t(i)], &stars, &star) || stars > 1) return std::nullopt;
  }
  if (first < 0) {
    out.before = std::move(segs);
    return out;
  }
  out.before.assign(segs.begin(), segs.begin() + first);
  out.after.push_back("**");
  out.after.insert(out.after.end(), segs.begin() + last + 1, segs.end());
  return out;
}

bool ValidSource(std::string_view source) {
  return !source.empty() && source.front() == '/' && Split(source).has_value();
}

size_t RunesIn(std::string_view g) {
  size_t n = 0;
  for (size_t i = 0; i < g.size();) {
    if (g[i] == '[') {
      size_t used = 0;
      ClassMatch(g.substr(i + 1), 0, &used);
      i += 1 + used;
    } else {
      if (g[i] == '\\') i++;
      i += size_t(std::max(1, Next(g.substr(i)).size));
    }
    n++;
  }
  return n;
}

bool SegMatch(std::string_view g, std::string_view s) {
  if (g.find_first_of("*?[\\") == std::string_view::npos) return g == s;
  size_t star = StarAt(g);
  if (star == std::string_view::npos) return s.size() <= 4 * g.size() && MatchFixed(g, s);
  std::string_view pre = g.substr(0, star), post = g.substr(star + 1);
  size_t p = RunesIn(pre), q = RunesIn(post);
  // p characters from the front, q back from the end, without overlap.
  size_t a = 0;
  for (size_t k = 0; k < p; ++k) {
    if (a >= s.size()) return false;
    a += size_t(Next(s.substr(a)).size);
  }
  size_t b = s.size();
  for (size_t k = 0; k < q; ++k) {
    if (b <= a) return false;
    // Step back over one UTF-8 sequence, the way the forward walk would
    // have cut it: continuation bytes belong to the lead before them when
    // that lead decodes over them.
    size_t start = b - 1;
    while (start > a && b - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) start--;
    auto r = Next(s.substr(start, b - start));
    if (size_t(r.size) != b - start) start = b - 1;
    b = start;
  }
  if (b < a) return false;
  return MatchFixed(pre, s.substr(0, a)) && MatchFixed(post, s.substr(b));
}

namespace {

// A valid source's shape, found without allocating: the text of the
// segments before the "**" run and after it, and how many there are.
struct Shape {
  std::string_view before, after;
  size_t nb = 0, na = 0;
  bool run = false;
};

std::optional<Shape> Scan(std::string_view source) {
  if (source.empty() || source.front() != '/') return std::nullopt;
  std::string_view rest = source.substr(1);
  Shape sh;
  size_t i = 0, idx = 0, run_begin = 0, run_end = 0;
  std::optional<size_t> first, last;
  for (;;) {
    size_t j = rest.find('/', i);
    size_t e = j == std::string_view::npos ? rest.size() : j;
    std::string_view seg = rest.substr(i, e - i);
    if (seg == "**") {
      if (first && *last + 1 != idx) return std::nullopt;
      if (!first) {
        first = idx;
        run_begin = i;
      }
      last = idx;
      run_end = e;
    } else {
      int stars = 0;
      size_t star = 0;
      if (!WellFormed(seg, &stars, &star) || stars > 1) return std::nullopt;
    }
    idx++;
    if (j == std::string_view::npos) break;
    i = j + 1;
  }
  if (!first) {
    sh.before = rest;
    sh.nb = idx;
    return sh;
  }
  sh.run = true;
  sh.nb = *first;
  if (sh.nb > 0) sh.before = rest.substr(0, run_begin - 1);
  sh.na = idx - 1 - *last;
  if (sh.na > 0) sh.after = rest.substr(run_end + 1);
  return sh;
}

// The first n segments of globs against the first n of path, from the
// left; both have at least n.
bool FromLeft(std::string_view globs, std::string_view path, size_t n) {
  for (size_t k = 0; k < n; ++k) {
    size_t gj = globs.find('/'), pj = path.find('/');
    if (!SegMatch(globs.substr(0, gj), path.substr(0, pj))) return false;
    globs = gj == std::string_view::npos ? std::string_view{} : globs.substr(gj + 1);
    path = pj == std::string_view::npos ? std::string_view{} : path.substr(pj + 1);
  }
  return true;
}

// The last n segments of globs against the last n of path, from the right.
bool FromRight(std::string_view globs, std::string_view path, size_t n) {
  for (size_t k = 0; k < n; ++k) {
    size_t gj = globs.rfind('/'), pj = path.rfind('/');
    std::string_view g = gj == std::string_view::npos ? globs : globs.substr(gj + 1);
    std::string_view s = pj == std::string_view::npos ? path : path.substr(pj + 1);
    if (!SegMatch(g, s)) return false;
    globs = globs.substr(0, gj == std::string_view::npos ? 0 : gj);
    path = path.substr(0, pj == std::string_view::npos ? 0 : pj);
  }
  return true;
}

}  // namespace

bool MatchPath(std::string_view source, std::string_view path) {
  auto sh = Scan(source);
  if (!sh) return false;
  std::string_view p = path.empty() ? path : path.substr(1);
  size_t np = size_t(std::count(p.begin(), p.end(), '/')) + 1;
  if (!sh->run) return np == sh->nb && FromLeft(sh->before, p, sh->nb);
  // The run takes whatever lies between the two ends.
  return np >= sh->nb + sh->na && FromLeft(sh->before, p, sh->nb) && FromRight(sh->after, p, sh->na);
}

std::optional<std::string> CleanPath(std::string_view escaped) {
  if (escaped.empty() || escaped.front() != '/') return std::nullopt;
  std::optional<std::string> path;
  // Most paths escape nothing: they are their own decoding.
  if (escaped.find('%') == std::string_view::npos) {
    path.emplace(escaped);
  } else {
    if (ContainsFold(escaped, "%2f") || ContainsFold(escaped, "%5c") || escaped.find("%00") != std::string_view::npos)
      return std::nullopt;
    path = base::PercentUnescape(escaped);
    if (!path) return std::nullopt;
  }
  if (path->find('\\') != std::string::npos || path->find('\0') != std::string::npos) return std::nullopt;
  // No segment begins with a dot, and only the last may be empty.
  for (std::string_view rest = std::string_view(*path).substr(1);;) {
    size_t slash = rest.find('/');
    std::string_view seg = rest.substr(0, slash);
    if (seg.empty() ? slash != std::string_view::npos : seg.front() == '.') return std::nullopt;
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  path->erase(0, 1);
  return path;
}

bool ValidDestination(std::string_view dest) {
  if (dest.find_first_of("?#*[]():%") != std::string_view::npos) return false;
  return CleanPath(dest).has_value();
}

bool Escapes(std::string_view escaped, std::string_view decoded) {
  if (ContainsFold(escaped, "%2f") || ContainsFold(escaped, "%5c")) return true;
  if (decoded.find('\\') != std::string_view::npos) return true;
  for (auto seg : Segments(decoded))
    if (seg == "." || seg == "..") return true;
  return false;
}

}  // namespace qv::proxy
