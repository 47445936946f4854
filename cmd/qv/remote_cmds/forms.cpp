/*
 * Takes the form apart one space-separated part at a time and consumes the words alongside it;
 * words left over when the form runs out mean no fit.
 */
#include "cmd/qv/remote_cmds/forms.h"

namespace qv::remotes {

bool Fits(std::string_view form, const std::vector<std::string>& words) {
  size_t i = 0;
  while (!form.empty()) {
    size_t space = form.find(' ');
    std::string_view part = form.substr(0, space);
    form = space == std::string_view::npos ? std::string_view() : form.substr(space + 1);
    if (part == "...") return true;
    if (part.starts_with('[')) {
      // An optional part takes a word whenever one is left.
      if (i < words.size()) ++i;
      continue;
    }
    if (i >= words.size()) return false;
    if (!part.starts_with('<') && words[i] != part) return false;
    ++i;
  }
  return i == words.size();
}

}  // namespace qv::remotes
