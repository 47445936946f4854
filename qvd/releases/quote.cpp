/*
 * Prepares a value for display in a message: backquotes give way before the cut, so the pair
 * Quoted adds are the only ones in its result.
 */
#include "qvd/releases/quote.h"

#include "base/text.h"
#include "core/pagetext/pagetext.h"

namespace qv::releases {

namespace {
constexpr int kMaxShown = 40;
}

std::string QuoteBad(std::string_view text) {
  std::string clean = pagetext::Clean(text);
  for (char& c : clean) {
    if (c == '`') c = '\'';
  }
  if (clean.empty()) return "\"\"";
  // Count characters, not bytes: a cut never splits a character.
  std::string_view rest = clean;
  size_t cut = 0;
  int count = 0;
  while (!rest.empty() && count < kMaxShown) {
    auto n = static_cast<size_t>(base::DecodeRune(rest).size);
    rest.remove_prefix(n);
    cut += n;
    count++;
  }
  // Nothing left over means 40 characters or fewer, which are returned whole without an ellipsis.
  if (rest.empty()) return clean;
  return clean.substr(0, cut) + "\u2026";
}

std::string Quoted(std::string_view text) { return "`" + QuoteBad(text) + "`"; }

}  // namespace qv::releases
