/*
 * Turns typed text into one comparable domain name, or refuses it, and separately cuts typed text
 * down for display. Normalizing refuses URL parts and blanks first, then converts to ASCII, and
 * checks labels last, on the converted form.
 */
#include "core/api/domain.h"

#include <algorithm>

#include <idn2.h>

#include "base/text.h"

namespace qv::api {

const base::Err ErrDomain = base::New("not a domain name");

namespace {

bool UnicodeSpace(char32_t c) {
  return c == ' ' || (c >= '\t' && c <= '\r') || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f || c == 0x3000;
}
bool Control(char32_t c) { return c < 0x20 || (c >= 0x7f && c <= 0x9f); }

// Takes lower case only, so the caller has to fold capitals first.
bool LabelOK(std::string_view l) {
  if (l.empty() || l.size() > 63 || l.front() == '-' || l.back() == '-') return false;
  for (char c : l)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  return true;
}

}  // namespace

base::Result<std::string> NormalizeDomain(std::string_view typed) {
  std::string s = base::TrimSpace(typed);
  if (s.empty() || s.find("://") != std::string::npos) return ErrDomain;
  if (s.find_first_of("/\\?#@:*% \t") != std::string::npos) return ErrDomain;
  for (size_t i = 0; i < s.size();) {
    base::Rune ru = base::DecodeRune(std::string_view(s).substr(i));
    // Size 1 tells an undecodable byte from a typed U+FFFD, which takes three bytes.
    if ((ru.r == base::kRuneError && ru.size == 1) || Control(ru.r) || UnicodeSpace(ru.r)) return ErrDomain;
    i += static_cast<size_t>(ru.size);
  }
  // Drops one dot: "a.com.." keeps an empty last label and is refused.
  if (s.back() == '.') s.pop_back();
  if (s.empty()) return ErrDomain;

  char* out = nullptr;
  // Control characters were refused above, so no NUL can cut the C string short.
  int rc = idn2_to_ascii_8z(s.c_str(), &out, IDN2_NFC_INPUT | IDN2_NONTRANSITIONAL);
  if (rc != IDN2_OK) return ErrDomain;
  std::string ascii(out);
  idn2_free(out);
  if (ascii.empty() || ascii.size() >= 254) return ErrDomain;
  for (char& c : ascii)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');

  size_t labels = 0;
  std::string_view rest = ascii, last;
  for (;;) {
    size_t dot = rest.find('.');
    std::string_view label = rest.substr(0, dot);
    if (!LabelOK(label)) return ErrDomain;
    ++labels;
    last = label;
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  if (labels < 2) return ErrDomain;
  // An encoded top label such as "xn--p1ai" may hold digits and hyphens, so the letters rule skips
  // it.
  if (!last.starts_with("xn--")) {
    if (last.size() < 2) return ErrDomain;
    for (char c : last)
      if (c < 'a' || c > 'z') return ErrDomain;
  }
  return ascii;
}

std::string ShownDomain(std::string_view typed) {
  std::string out;
  size_t chars = 0;
  for (size_t i = 0; i < typed.size();) {
    const auto b = static_cast<unsigned char>(typed[i]);
    size_t n = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xe ? 3 : (b >> 3) == 0x1e ? 4 : 1;
    // A sequence cut off by the end of the text must not reach past it.
    n = std::min(n, typed.size() - i);
    const bool c0 = n == 1 && (b < 0x20 || b == 0x7f);
    // U+0080 to U+009F are C2 80 to C2 9F in UTF-8; C2 A0, the no-break space, stays.
    const bool c1 = n == 2 && b == 0xc2 && static_cast<unsigned char>(typed[i + 1]) < 0xa0;
    if (!c0 && !c1) {
      // Tested after the control check, so dropped characters do not use up the 80.
      if (chars == 80) break;
      out.append(typed.substr(i, n));
      ++chars;
    }
    i += n;
  }
  return out;
}

}  // namespace qv::api
