/*
 * Checks a sending key and an alert address by form alone, byte by byte, and turns the outcome
 * into an HTTP status. The two can be judged apart or together; together, the key comes first.
 */
#include "core/api/email_check.h"

#include <cctype>

namespace qv::api {

namespace {
// The cast matters: isalnum is undefined for the negative values a plain char may have.
bool Alnum(char ch) { return std::isalnum(static_cast<unsigned char>(ch)) != 0; }
}  // namespace

bool EmailKeyOK(std::string_view key) {
  if (key.empty() || key.size() > 256) return false;
  for (unsigned char ch : key)
    if (ch < 0x21 || ch > 0x7e) return false;
  return true;
}

int EmailCheck(std::string_view key, std::string_view to) {
  if (key.empty() && to.empty()) return 400;
  // With both texts bad the answer is 400, not 422.
  if (!key.empty() && !EmailKeyOK(key)) return 400;
  if (!to.empty() && !EmailAddressOK(to)) return 422;
  return 0;
}

bool EmailAddressOK(std::string_view a) {
  if (a.size() > 254) return false;
  // Finds the first at sign; a second one lands in the host and fails its label checks.
  size_t at = a.find('@');
  if (at == std::string_view::npos || at == 0 || at > 64) return false;
  static const std::string_view special = "!#$%&'*+/=?^_`{|}~-";
  std::string_view local = a.substr(0, at), host = a.substr(at + 1);
  // True while the current piece has a character, so ".a", "a..b" and "a." are refused.
  bool run = false;
  for (char ch : local) {
    if (ch == '.') {
      if (!run) return false;
      run = false;
    } else if (Alnum(ch) || special.find(ch) != std::string_view::npos) {
      run = true;
    } else {
      return false;
    }
  }
  if (!run) return false;
  size_t labels = 0;
  while (true) {
    size_t dot = host.find('.');
    std::string_view label = host.substr(0, dot);
    if (dot == std::string_view::npos) {
      // Without an earlier label, as in "me@localhost", the host is refused.
      if (labels == 0 || label.size() < 2 || label.size() > 63) return false;
      for (char ch : label)
        if (!std::isalpha(static_cast<unsigned char>(ch))) return false;
      return true;
    }
    if (label.empty() || label.size() > 63 || !Alnum(label.front()) || !Alnum(label.back())) return false;
    for (char ch : label)
      if (!Alnum(ch) && ch != '-') return false;
    ++labels;
    host.remove_prefix(dot + 1);
  }
}

}  // namespace qv::api
