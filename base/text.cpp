#include "base/text.h"

#include <unicode/uchar.h>

#include <cstdint>
#include <cstdio>
#include <limits>

namespace qv::base {

namespace {

constexpr char kLowerHex[] = "0123456789abcdef";

bool IsCont(unsigned char b) { return (b & 0xC0) == 0x80; }


}  // namespace

Rune DecodeRune(std::string_view s) {
  if (s.empty()) return {kRuneError, 0};
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {b0, 1};
  const Rune bad{kRuneError, 1};
  int n;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  char32_t r;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2;
    r = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3;
    r = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;  // overlong
    if (b0 == 0xED) hi = 0x9F;  // surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4;
    r = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;  // overlong
    if (b0 == 0xF4) hi = 0x8F;  // beyond U+10FFFF
  } else {
    return bad;
  }
  if (s.size() < static_cast<size_t>(n)) {
    // A truncated sequence is still one bad byte at a time.
    return bad;
  }
  const auto b1 = static_cast<unsigned char>(s[1]);
  if (b1 < lo || b1 > hi) return bad;
  r = (r << 6) | (b1 & 0x3F);
  for (int i = 2; i < n; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (!IsCont(b)) return bad;
    r = (r << 6) | (b & 0x3F);
  }
  return {r, n};
}

bool IsPrint(char32_t r) {
  if (r == U' ') return true;
  if (r > 0x10FFFF) return false;
  const auto mask = U_GET_GC_MASK(static_cast<UChar32>(r));
  return (mask & (U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK | U_GC_P_MASK | U_GC_S_MASK)) != 0;
}

std::string ShellQuote(std::string_view word) {
  std::string out = "'";
  for (char c : word) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  while (!s.empty()) {
    Rune rn = DecodeRune(s);
    const char32_t r = rn.r;
    if (rn.size == 1 && r == kRuneError) {
      const auto b = static_cast<unsigned char>(s[0]);
      out += "\\x";
      out += kLowerHex[b >> 4];
      out += kLowerHex[b & 0xF];
      s.remove_prefix(1);
      continue;
    }
    s.remove_prefix(rn.size);
    if (r == U'"' || r == U'\\') {
      out += '\\';
      out += static_cast<char>(r);
      continue;
    }
    if (IsPrint(r)) {
      AppendRune(out, r);
      continue;
    }
    switch (r) {
      case U'\a': out += "\\a"; break;
      case U'\b': out += "\\b"; break;
      case U'\f': out += "\\f"; break;
      case U'\n': out += "\\n"; break;
      case U'\r': out += "\\r"; break;
      case U'\t': out += "\\t"; break;
      case U'\v': out += "\\v"; break;
      default:
        if (r < U' ' || r == 0x7F) {
          out += "\\x";
          out += kLowerHex[(r >> 4) & 0xF];
          out += kLowerHex[r & 0xF];
        } else if (r < 0x10000) {
          out += "\\u";
          for (int sh = 12; sh >= 0; sh -= 4) out += kLowerHex[(r >> sh) & 0xF];
        } else {
          out += "\\U";
          for (int sh = 28; sh >= 0; sh -= 4) out += kLowerHex[(r >> sh) & 0xF];
        }
    }
  }
  out += '"';
  return out;
}

namespace {

// Writes the fraction v/10^prec backwards into buf ending at w, trailing
// zeros dropped and no point at all when the fraction is zero; returns the
// new start and v/10^prec.
std::pair<int, uint64_t> FmtFrac(char* buf, int w, uint64_t v, int prec) {
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    const uint64_t digit = v % 10;
    print = print || digit != 0;
    if (print) buf[--w] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) buf[--w] = '.';
  return {w, v};
}

int FmtInt(char* buf, int w, uint64_t v) {
  if (v == 0) {
    buf[--w] = '0';
    return w;
  }
  while (v > 0) {
    buf[--w] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return w;
}

}  // namespace

std::string FormatDuration(std::chrono::nanoseconds d) {
  char buf[32];
  int w = sizeof(buf);
  const int64_t n = d.count();
  uint64_t u = static_cast<uint64_t>(n);
  const bool neg = n < 0;
  if (neg) u = ~u + 1;  // also right for the most negative value
  constexpr uint64_t kMicro = 1000, kMilli = 1000000, kSecond = 1000000000;
  if (u < kSecond) {
    int prec = 0;
    buf[--w] = 's';
    if (u == 0) return "0s";
    if (u < kMicro) {
      prec = 0;
      buf[--w] = 'n';
    } else if (u < kMilli) {
      prec = 3;
      buf[--w] = '\xB5';  // "µ" is C2 B5
      buf[--w] = '\xC2';
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    auto [w2, v] = FmtFrac(buf, w, u, prec);
    w = FmtInt(buf, w2, v);
  } else {
    buf[--w] = 's';
    auto [w2, v] = FmtFrac(buf, w, u, 9);
    w = FmtInt(buf, w2, v % 60);
    v /= 60;
    if (v > 0) {
      buf[--w] = 'm';
      w = FmtInt(buf, w, v % 60);
      v /= 60;
      if (v > 0) {
        buf[--w] = 'h';
        w = FmtInt(buf, w, v);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf + w, sizeof(buf) - w);
}

namespace {

std::string FormatTime(std::chrono::system_clock::time_point t, std::chrono::seconds offset,
                       bool fraction) {
  using namespace std::chrono;
  const auto local = time_point_cast<nanoseconds>(t) + offset;
  const auto day = floor<days>(local);
  const year_month_day ymd{day};
  const nanoseconds in_day = local - day;
  const hh_mm_ss<nanoseconds> hms{in_day};
  char buf[80];
  int n = std::snprintf(buf, sizeof(buf), "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(ymd.year()),
                        static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                        static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                        static_cast<int>(hms.seconds().count()));
  std::string out(buf, n);
  if (fraction) {
    const auto ns = static_cast<uint64_t>(hms.subseconds().count());
    if (ns != 0) {
      char frac[32];
      std::snprintf(frac, sizeof(frac), ".%09llu", static_cast<unsigned long long>(ns));
      std::string f(frac);
      while (f.back() == '0') f.pop_back();
      out += f;
    }
  }
  const int64_t off = offset.count();
  if (off == 0) {
    out += 'Z';
  } else {
    const int64_t a = off < 0 ? -off : off;
    std::snprintf(buf, sizeof(buf), "%c%02lld:%02lld", off < 0 ? '-' : '+',
                  static_cast<long long>(a / 3600), static_cast<long long>(a / 60 % 60));
    out += buf;
  }
  return out;
}

}  // namespace

std::string FormatRFC3339(std::chrono::system_clock::time_point t, std::chrono::seconds offset) {
  return FormatTime(t, offset, true);
}

std::string FormatRFC3339Seconds(std::chrono::system_clock::time_point t,
                                 std::chrono::seconds offset) {
  return FormatTime(t, offset, false);
}

Result<std::chrono::system_clock::time_point> ParseRFC3339(std::string_view s,
                                                          std::chrono::seconds* offset) {
  using namespace std::chrono;
  const auto bad = [&](std::string_view why) {
    return New("text: bad RFC 3339 time " + Quote(s) + ": " + std::string(why));
  };
  size_t i = 0;
  // Reads exactly n digits.
  const auto num = [&](int n, int& out) {
    if (i + n > s.size()) return false;
    int v = 0;
    for (int k = 0; k < n; ++k) {
      const char c = s[i + k];
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    i += n;
    out = v;
    return true;
  };
  const auto lit = [&](char c) {
    if (i >= s.size() || s[i] != c) return false;
    ++i;
    return true;
  };
  int Y, M, D, h, m, sec;
  if (!num(4, Y) || !lit('-') || !num(2, M) || !lit('-') || !num(2, D) || !lit('T') ||
      !num(2, h) || !lit(':') || !num(2, m) || !lit(':') || !num(2, sec)) {
    return bad("not of the form 2006-01-02T15:04:05Z");
  }
  if (M < 1 || M > 12) return bad("month out of range");
  const year_month_day ymd{year(Y), month(static_cast<unsigned>(M)), day(static_cast<unsigned>(D))};
  if (D < 1 || !ymd.ok()) return bad("day out of range");
  if (h > 23) return bad("hour out of range");
  if (m > 59) return bad("minute out of range");
  if (sec > 59) return bad("second out of range");
  int64_t ns = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    int digits = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      if (digits < 9) {
        ns = ns * 10 + (s[i] - '0');
        ++digits;
      }
      ++i;
      if (digits == 9) {
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
      }
    }
    if (digits == 0) return bad("no digits after the point");
    for (int k = digits; k < 9; ++k) ns *= 10;
  }
  int64_t off = 0;
  if (lit('Z')) {
    off = 0;
  } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    const bool neg = s[i] == '-';
    ++i;
    int oh, om;
    if (!num(2, oh) || !lit(':') || !num(2, om)) return bad("bad zone offset");
    if (oh > 23 || om > 59) return bad("zone offset out of range");
    off = (oh * 3600 + om * 60) * (neg ? -1 : 1);
  } else {
    return bad("missing zone");
  }
  if (i != s.size()) return bad("extra text after the time");
  // The clock counts nanoseconds in 64 bits, from about 1678 to 2262: a
  // time outside that has no value here (and would overflow making one).
  const int64_t secs = int64_t{sys_days(ymd).time_since_epoch().count()} * 86400 + h * 3600 + m * 60 + sec - off;
  constexpr int64_t kMaxSeconds = std::numeric_limits<int64_t>::max() / 1000000000 - 1;
  if (secs < -kMaxSeconds || secs > kMaxSeconds) return bad("year out of range");
  if (offset) *offset = seconds(off);
  return system_clock::time_point(duration_cast<system_clock::duration>(seconds(secs) + nanoseconds(ns)));
}

std::string FormatList(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ' ';
    out += items[i];
  }
  out += ']';
  return out;
}

void AppendRune(std::string& out, char32_t r) {
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

std::string CutCodePoints(const std::string& s, size_t n) {
  size_t count = 0, cut = 0;
  for (size_t i = 0; i < s.size(); ++count) {
    if (count == n - 1) cut = i;
    if (count == n) return s.substr(0, cut) + "\u2026";
    Rune r = DecodeRune(std::string_view(s).substr(i));
    i += r.size > 0 ? size_t(r.size) : 1;
  }
  return s;
}

std::string HTMLEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      case '\0': out += "\xef\xbf\xbd"; break;
      default: out += c;
    }
  }
  return out;
}

std::string TrimSpace(std::string_view s) {
  auto space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return std::string(s);
}

std::string_view Trim(std::string_view s, std::string_view cut) {
  const size_t b = s.find_first_not_of(cut);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(cut) - b + 1);
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string CleanSlashPath(std::string_view p) {
  bool abs = !p.empty() && p[0] == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view part = p.substr(i, j - i);
    if (part.empty() || part == ".") {
    } else if (part == "..") {
      if (!parts.empty() && parts.back() != "..") parts.pop_back();
      else if (!abs) parts.push_back(part);
    } else {
      parts.push_back(part);
    }
    i = j + 1;
  }
  std::string out = abs ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k) out += '/';
    out += parts[k];
  }
  return out.empty() ? (abs ? "/" : ".") : out;
}

}  // namespace qv::base
