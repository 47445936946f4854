/*
 * Both checks return false at the first fault and change nothing; one steps through whole UTF-8
 * characters, the other through single bytes.
 */
#include "core/api/backend_values.h"

#include "base/text.h"

namespace qv::api {

bool ProviderValueOK(std::string_view v) {
  if (v.empty() || v.size() > 512) return false;
  for (size_t i = 0; i < v.size();) {
    base::Rune ru = base::DecodeRune(v.substr(i));
    char32_t c = ru.r;
    // Size 1 marks a byte that does not decode; a replacement character really present in the text
    // takes three bytes and passes.
    if (c == base::kRuneError && ru.size == 1) return false;
    if (c <= 0x20 || c == 0x7f || (c >= 0x80 && c <= 0xa0) || c == 0x1680 || (c >= 0x2000 && c <= 0x200a) ||
        c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f || c == 0x3000)
      return false;
    i += static_cast<size_t>(ru.size);
  }
  return true;
}

bool RedirectOK(std::string_view url) {
  if (url.empty() || url.size() > 2048) return false;
  for (char c : url) {
    const auto u = static_cast<unsigned char>(c);
    if (c == ',' || u <= 0x20 || u == 0x7f) return false;
  }
  const size_t sep = url.find("://");
  if (sep == std::string_view::npos) return false;
  const std::string_view scheme = url.substr(0, sep);
  if (scheme != "http" && scheme != "https") return false;
  std::string_view host = url.substr(sep + 3);
  host = host.substr(0, host.find('/'));
  return !host.empty() && host.find_first_of("@\\") == std::string_view::npos;
}

}  // namespace qv::api
