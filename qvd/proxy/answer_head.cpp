#include "qvd/proxy/answer_head.h"

#include <array>
#include <bit>
#include <cstring>

#include <boost/beast/core/string.hpp>

namespace qv::proxy {

namespace {

using boost::beast::iequals;

// The bytes a name may hold (RFC 9110's tchar); a value may hold any but
// the control bytes (see NextLine).
enum : uint8_t { kName = 1 };
constexpr std::array<uint8_t, 256> kClass = [] {
  std::array<uint8_t, 256> t{};
  for (int c = '0'; c <= '9'; ++c) t[size_t(c)] |= kName;
  for (int c = 'a'; c <= 'z'; ++c) t[size_t(c)] |= kName;
  for (int c = 'A'; c <= 'Z'; ++c) t[size_t(c)] |= kName;
  for (char c : std::string_view("!#$%&'*+-.^_`|~")) t[uint8_t(c)] |= kName;
  return t;
}();

bool All(std::string_view s, uint8_t cls) {
  for (unsigned char c : s)
    if (!(kClass[c] & cls)) return false;
  return true;
}

bool Blank(char c) { return c == ' ' || c == '\t'; }

std::string_view Trim(std::string_view v) {
  while (!v.empty() && Blank(v.front())) v.remove_prefix(1);
  while (!v.empty() && Blank(v.back())) v.remove_suffix(1);
  return v;
}

// The next line of in from at, without its CR LF, every byte of it one a
// value may hold. A line that ends in a bare LF, or holds another control
// byte, is for the general parser to judge. Eight bytes are looked at a
// time: a byte is a control one (below 0x20, or 0x7f) exactly when its
// high bit is clear in both masks below, which carry nothing from one byte
// to the next. kDone: a line was read.
HeadParse NextLine(std::string_view in, size_t& at, std::string_view& line) {
  constexpr uint64_t kOnes = 0x0101010101010101, kHigh = kOnes * 0x80, kLow = kOnes * 0x7f;
  const char* const start = in.data() + at;
  const char* const end = in.data() + in.size();
  const char* p = start;
  for (;;) {
    size_t skip = 0;
    if (end - p >= 8) {
      uint64_t w;
      std::memcpy(&w, p, 8);
      uint64_t not_low = (((w & kLow) + kOnes * 0x60) | w) & kHigh;  // high bit: not below 0x20
      uint64_t d = w ^ kLow;
      uint64_t not_del = (((d & kLow) + kLow) | d) & kHigh;  // high bit: not 0x7f
      uint64_t bad = ~(not_low & not_del) & kHigh;
      if (bad == 0) {
        p += 8;
        continue;
      }
      // The first of the eight bytes lies lowest in w on a little-endian
      // machine.
      if constexpr (std::endian::native == std::endian::little)
        skip = size_t(std::countr_zero(bad) / 8);
      else
        skip = size_t(std::countl_zero(bad) / 8);
    } else {
      while (p + skip < end) {
        unsigned char c = static_cast<unsigned char>(p[skip]);
        if (c < 0x20 || c == 0x7f) break;
        ++skip;
      }
      if (p + skip == end) return HeadParse::kMore;
    }
    p += skip;
    if (*p == '\t') {
      ++p;
      continue;
    }
    if (*p != '\r') return HeadParse::kOther;
    if (end - p < 2) return HeadParse::kMore;
    if (p[1] != '\n') return HeadParse::kOther;
    line = std::string_view(start, size_t(p - start));
    at = size_t(p + 2 - in.data());
    return HeadParse::kDone;
  }
}

// A decimal length of at most 19 digits (no overflow), nothing else.
std::optional<uint64_t> Decimal(std::string_view v) {
  if (v.empty() || v.size() > 19) return std::nullopt;
  uint64_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + uint64_t(c - '0');
  }
  return n;
}

// The lines that don't pass to the visitor, by what they mean here.
enum class Hop { kNone, kDrop, kConnection, kLength, kTransfer };
Hop HopOf(std::string_view n) {
  switch (n.size()) {
    case 2:
      return iequals(n, "te") ? Hop::kDrop : Hop::kNone;
    case 7:
      return iequals(n, "trailer") || iequals(n, "upgrade") ? Hop::kDrop : Hop::kNone;
    case 10:
      if (iequals(n, "connection")) return Hop::kConnection;
      return iequals(n, "keep-alive") ? Hop::kDrop : Hop::kNone;
    case 14:
      return iequals(n, "content-length") ? Hop::kLength : Hop::kNone;
    case 16:
      return iequals(n, "proxy-connection") ? Hop::kConnection : Hop::kNone;
    case 17:
      return iequals(n, "transfer-encoding") ? Hop::kTransfer : Hop::kNone;
    case 18:
      return iequals(n, "proxy-authenticate") ? Hop::kDrop : Hop::kNone;
    case 19:
      return iequals(n, "proxy-authorization") ? Hop::kDrop : Hop::kNone;
    default:
      return Hop::kNone;
  }
}

}  // namespace

HeadParse ParseAnswerHead(char* data, size_t size, AnswerHead& out) {
  std::string_view in(data, size);
  size_t at = 0;
  std::string_view line;
  if (HeadParse r = NextLine(in, at, line); r != HeadParse::kDone) return r;
  // "HTTP/1.1 200 OK": the version, a status of three digits, a space and
  // a reason of any printable bytes (possibly none).
  if (line.size() < 13 || line.substr(0, 7) != "HTTP/1." || (line[7] != '0' && line[7] != '1') || line[8] != ' ' ||
      line[12] != ' ')
    return HeadParse::kOther;
  unsigned status = 0;
  for (size_t i = 9; i < 12; ++i) {
    if (line[i] < '0' || line[i] > '9') return HeadParse::kOther;
    status = status * 10 + unsigned(line[i] - '0');
  }
  // Interim answers and protocol switches take the general road.
  if (status < 200) return HeadParse::kOther;
  const unsigned version = line[7] == '1' ? 11 : 10;

  std::optional<uint64_t> length;
  bool close = false, keep = false;
  // The lines left out, each with its CR LF; a head with more than a few
  // is not a plain one.
  struct Span {
    size_t from, to;
  };
  std::array<Span, 8> drop;
  size_t drops = 0;
  const size_t first = at;
  size_t last;  // where the blank line that ends the head begins
  for (;;) {
    size_t start = at;
    if (HeadParse r = NextLine(in, at, line); r != HeadParse::kDone) return r;
    if (line.empty()) {
      last = start;
      break;
    }
    size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return HeadParse::kOther;
    std::string_view name = line.substr(0, colon);
    std::string_view value = Trim(line.substr(colon + 1));
    // A folded line begins with a blank, which no name holds.
    if (!All(name, kName)) return HeadParse::kOther;
    Hop hop = HopOf(name);
    switch (hop) {
      case Hop::kNone:
        continue;
      case Hop::kLength: {
        auto n = Decimal(value);
        // A second length, or a list, is for the general parser to weigh.
        if (!n || length) return HeadParse::kOther;
        length = n;
        break;
      }
      case Hop::kTransfer:
        return HeadParse::kOther;
      case Hop::kConnection: {
        std::string_view rest = value;
        while (!rest.empty()) {
          size_t comma = rest.find(',');
          std::string_view tok = Trim(rest.substr(0, comma));
          rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
          if (tok.empty()) continue;
          if (iequals(tok, "close"))
            close = true;
          else if (iequals(tok, "keep-alive"))
            keep = true;
          else
            // Lines named here are hop-by-hop too: the general road
            // takes them out.
            return HeadParse::kOther;
        }
        break;
      }
      case Hop::kDrop:
        break;
    }
    if (drops == drop.size()) return HeadParse::kOther;
    drop[drops++] = Span{start, at};
  }
  // Without a length, only an answer that has no body is plain: the others
  // end with the connection.
  if (!length && status != 204 && status != 304) return HeadParse::kOther;

  // The lines kept, moved together to the start.
  size_t to = 0, from = first;
  for (size_t i = 0; i < drops; ++i) {
    std::memmove(data + to, data + from, drop[i].from - from);
    to += drop[i].from - from;
    from = drop[i].to;
  }
  std::memmove(data + to, data + from, last - from);
  to += last - from;

  out.status = status;
  out.version = version;
  out.length = length;
  out.keep_alive = out.version == 11 ? !close : keep && !close;
  out.used = at;
  out.lines = to;
  return HeadParse::kDone;
}

}  // namespace qv::proxy
