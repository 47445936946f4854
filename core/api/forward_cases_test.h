// The calls that forwarding is tried with: every row a paired machine
// serves, called as the client calls it and with each escape a caller can
// put in its path (an escaped escape of each letter of the row's fixed
// words; "?", "#", an escaped "/", a space and a "%" at the end of each
// word and inside each parameter), and what must hold of the request
// target the paired machine is sent.
#pragma once

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "base/hex.h"
#include "core/api/route_table.h"

namespace qv::api::testing {

struct ForwardCase {
  const RouteRow* row = nullptr;
  std::string inner;  // the inner path as sent, from "/v1/"
  // An honest call (its parameters escaped as the client escapes them),
  // which must arrive as its row; `param` its parameter that was varied
  // and `value` that parameter decoded.
  bool honest = false;
  std::string param, value;
};

// The calls paired computers make of each other, which the owner never
// carries on.
inline bool MachinesOwn(std::string_view path) {
  return path == "/v1/machine" || path.starts_with("/v1/machine/") || path.starts_with("/v1/machine-backups") ||
         path == "/v1/pair" || path.starts_with("/v1/pair/");
}

// Whether a request target holds only what one may hold: no space, no
// "#", every "%" an escape.
inline bool TargetOK(std::string_view t) {
  for (size_t i = 0; i < t.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(t[i]);
    if (c == '%') {
      if (i + 2 >= t.size() || base::HexDigit(t[i + 1]) < 0 || base::HexDigit(t[i + 2]) < 0) return false;
      i += 2;
    } else if (!std::isalnum(c) &&
               std::string_view("-._~!$&'()*+,;=:@/?").find(static_cast<char>(c)) == std::string_view::npos) {
      return false;
    }
  }
  return true;
}

inline std::vector<ForwardCase> ForwardCases() {
  static const char* const kWordForms[] = {"%3F", "%23", "%252F", "%20", "%25", "%"};
  static const char* const kParamForms[] = {"%3F", "%23", "%252F", "%20", "%25"};
  std::vector<ForwardCase> out;
  for (const RouteRow& row : Table()) {
    if (row.rules.machine == MachineUse::kNo) continue;
    std::vector<std::string> segs;
    std::string_view pattern = row.route.path;
    for (size_t i = 1; i <= pattern.size();) {
      size_t j = std::min(pattern.find('/', i), pattern.size());
      segs.emplace_back(pattern.substr(i, j - i));
      i = j + 1;
    }
    // The path with segment `at` written as given, the parameters as p1.
    auto path = [&](size_t at, const std::string& seg) {
      std::string p;
      for (size_t k = 0; k < segs.size(); ++k) p += "/" + (k == at ? seg : segs[k].starts_with('{') ? "p1" : segs[k]);
      return p;
    };
    out.push_back({&row, path(segs.size(), ""), true, "", ""});
    for (size_t k = 0; k < segs.size(); ++k) {
      const std::string& seg = segs[k];
      if (seg.starts_with('{')) {
        const std::string name = seg.substr(1, seg.find_first_of(".}") - 1);
        for (const char* f : kParamForms) {
          const std::string value = std::string("p") + f + "1";
          out.push_back({&row, path(k, value), true, name, base::PercentUnescape(value).value_or("")});
        }
        continue;
      }
      for (size_t c = 0; c < seg.size(); ++c) {
        if (!std::isalpha(static_cast<unsigned char>(seg[c]))) continue;
        char esc[8];
        std::snprintf(esc, sizeof esc, "%%25%02X", static_cast<unsigned char>(seg[c]));
        out.push_back({&row, path(k, seg.substr(0, c) + esc + seg.substr(c + 1)), false, "", ""});
      }
      for (const char* f : kWordForms) out.push_back({&row, path(k, seg + f), false, "", ""});
    }
  }
  return out;
}

}  // namespace qv::api::testing
