// Shell-word expansion of Dockerfile words ($NAME, ${NAME}, ${NAME:-word}
// and the other forms), with quotes and the file's escape character, the
// way a builder expands a FROM name, an ARG default or an ADD source
// before it uses them.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace qv::build {

// Variables in the order they were set; setting a name again replaces its
// value in place.
class WordVars {
 public:
  void Set(std::string_view name, std::string_view value);
  // The value, or nullptr when the name is not set.
  const std::string* Get(std::string_view name) const;
  const std::vector<std::pair<std::string, std::string>>& List() const { return vars_; }

 private:
  std::vector<std::pair<std::string, std::string>> vars_;
};

struct ExpandedWord {
  std::string text;
  // Names looked up that were not set, also those a default stood in for.
  std::set<std::string> unset;
};

// Expands one word. Errors: an unclosed quote or "${", an unknown
// modifier, and ${NAME:?…} or ${NAME?…} of a name without a value.
base::Result<ExpandedWord> ExpandWord(std::string_view word, const WordVars& vars, char escape = '\\');

// Whether text matches a shell pattern (*, ?, [set], [!set], and escape
// for a literal character).
bool ShellMatch(std::string_view pattern, std::string_view text, char escape = '\\');

}  // namespace qv::build
