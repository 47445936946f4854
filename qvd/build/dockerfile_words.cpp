#include "qvd/build/dockerfile_words.h"

#include <cctype>

namespace qv::build {

void WordVars::Set(std::string_view name, std::string_view value) {
  for (auto& [k, v] : vars_) {
    if (k == name) {
      v = std::string(value);
      return;
    }
  }
  vars_.emplace_back(std::string(name), std::string(value));
}

const std::string* WordVars::Get(std::string_view name) const {
  for (const auto& [k, v] : vars_) {
    if (k == name) return &v;
  }
  return nullptr;
}

namespace {

bool NameStart(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_'; }
bool NameChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

class Expander {
 public:
  Expander(std::string_view s, const WordVars& vars, char escape) : s_(s), vars_(vars), esc_(escape) {}

  base::Result<ExpandedWord> Run() {
    char stopped = 0;
    QV_ASSIGN(std::string text, Until("", stopped));
    return ExpandedWord{std::move(text), std::move(unset_)};
  }

 private:
  // Expands up to one of the stop characters (consumed; its character is
  // left in stopped) or, with no stops, to the end.
  base::Result<std::string> Until(std::string_view stops, char& stopped) {
    std::string out;
    while (i_ < s_.size()) {
      char c = s_[i_];
      if (!stops.empty() && stops.find(c) != std::string_view::npos) {
        ++i_;
        stopped = c;
        return out;
      }
      if (c == '\'') {
        size_t close = s_.find('\'', i_ + 1);
        if (close == std::string_view::npos) {
          return base::New("unexpected end of statement while looking for matching single-quote");
        }
        out.append(s_.substr(i_ + 1, close - i_ - 1));
        i_ = close + 1;
      } else if (c == '"') {
        ++i_;
        QV_TRY(DoubleQuoted(out));
      } else if (c == '$') {
        ++i_;
        QV_TRY(Dollar(out));
      } else if (c == esc_) {
        ++i_;
        if (i_ < s_.size()) out.push_back(s_[i_++]);
      } else {
        out.push_back(c);
        ++i_;
      }
    }
    if (!stops.empty()) return base::New("syntax error: missing '}'");
    return out;
  }

  base::Status DoubleQuoted(std::string& out) {
    while (i_ < s_.size()) {
      char c = s_[i_];
      if (c == '"') {
        ++i_;
        return {};
      }
      if (c == '$') {
        ++i_;
        QV_TRY(Dollar(out));
      } else if (c == esc_ && i_ + 1 < s_.size() &&
                 (s_[i_ + 1] == '"' || s_[i_ + 1] == '$' || s_[i_ + 1] == esc_)) {
        // Inside double quotes the escape keeps its meaning only before the
        // characters that are special there.
        out.push_back(s_[i_ + 1]);
        i_ += 2;
      } else {
        out.push_back(c);
        ++i_;
      }
    }
    return base::New("unexpected end of statement while looking for matching double-quote");
  }

  const std::string* Lookup(const std::string& name) {
    const std::string* v = vars_.Get(name);
    if (v == nullptr) unset_.insert(name);
    return v;
  }

  std::string Name() {
    size_t start = i_;
    if (i_ < s_.size() && std::isdigit(static_cast<unsigned char>(s_[i_]))) {
      while (i_ < s_.size() && std::isdigit(static_cast<unsigned char>(s_[i_]))) ++i_;
    } else if (i_ < s_.size() && NameStart(s_[i_])) {
      while (i_ < s_.size() && NameChar(s_[i_])) ++i_;
    }
    return std::string(s_.substr(start, i_ - start));
  }

  base::Status Dollar(std::string& out) {
    if (i_ >= s_.size()) {
      out.push_back('$');
      return {};
    }
    char c = s_[i_];
    if (c != '{') {
      std::string name = Name();
      if (name.empty()) {
        out.push_back('$');  // a lone "$" stays as it is
        return {};
      }
      if (const std::string* v = Lookup(name)) out += *v;
      return {};
    }
    ++i_;
    std::string name = Name();
    if (name.empty()) return base::New("bad substitution");
    if (i_ >= s_.size()) return base::New("syntax error: missing '}'");
    c = s_[i_++];
    if (c == '}') {
      if (const std::string* v = Lookup(name)) out += *v;
      return {};
    }
    bool colon = false;
    if (c == ':') {
      if (i_ >= s_.size()) return base::New("syntax error: missing '}'");
      c = s_[i_++];
      colon = true;
      if (c != '-' && c != '+' && c != '?') return base::New(std::string("unsupported modifier (") + c + ") in substitution");
    }
    char stopped = 0;
    switch (c) {
      case '-':
      case '+':
      case '?': {
        QV_ASSIGN(std::string word, Until("}", stopped));
        const std::string* v = Lookup(name);
        bool set = v != nullptr && (!colon || !v->empty());
        if (c == '-') {
          out += set ? *v : word;
        } else if (c == '+') {
          if (set) out += word;
        } else {
          if (!set) return base::New(name + ": " + (word.empty() ? std::string("is not allowed to be unset") : word));
          out += *v;
        }
        return {};
      }
      case '#':
      case '%': {
        bool longest = i_ < s_.size() && s_[i_] == c;
        if (longest) ++i_;
        QV_ASSIGN(std::string pattern, Until("}", stopped));
        const std::string* v = Lookup(name);
        std::string value = v ? *v : std::string();
        out += c == '#' ? CutPrefix(value, pattern, longest) : CutSuffix(value, pattern, longest);
        return {};
      }
      case '/': {
        bool all = i_ < s_.size() && s_[i_] == '/';
        if (all) ++i_;
        QV_ASSIGN(std::string pattern, Until("/}", stopped));
        std::string with;
        if (stopped == '/') {
          QV_ASSIGN(with, Until("}", stopped));
        }
        const std::string* v = Lookup(name);
        out += Replace(v ? *v : std::string(), pattern, with, all);
        return {};
      }
      default:
        return base::New(std::string("unsupported modifier (") + c + ") in substitution");
    }
  }

  std::string CutPrefix(const std::string& v, const std::string& pattern, bool longest) const {
    for (size_t k = 0; k <= v.size(); ++k) {
      size_t n = longest ? v.size() - k : k;
      if (ShellMatch(pattern, std::string_view(v).substr(0, n), esc_)) return v.substr(n);
    }
    return v;
  }

  std::string CutSuffix(const std::string& v, const std::string& pattern, bool longest) const {
    for (size_t k = 0; k <= v.size(); ++k) {
      size_t n = longest ? v.size() - k : k;
      if (ShellMatch(pattern, std::string_view(v).substr(v.size() - n), esc_)) return v.substr(0, v.size() - n);
    }
    return v;
  }

  // The longest match at the leftmost place it starts is replaced.
  std::string Replace(const std::string& v, const std::string& pattern, const std::string& with, bool all) const {
    if (pattern.empty()) return v;
    std::string out;
    size_t p = 0;
    while (p < v.size()) {
      size_t match = std::string::npos;
      for (size_t end = v.size(); end > p; --end) {
        if (ShellMatch(pattern, std::string_view(v).substr(p, end - p), esc_)) {
          match = end;
          break;
        }
      }
      if (match == std::string::npos) {
        out.push_back(v[p++]);
        continue;
      }
      out += with;
      p = match;
      if (!all) break;
    }
    out += v.substr(p);
    return out;
  }

  std::string_view s_;
  size_t i_ = 0;
  const WordVars& vars_;
  char esc_;
  std::set<std::string> unset_;
};

// Whether the single-character item of pattern at p (?, a bracket set, an
// escaped or a plain character) matches c; next is set past it.
bool MatchOne(std::string_view pattern, size_t p, char c, char escape, size_t& next) {
  char k = pattern[p];
  if (k == '?') {
    next = p + 1;
    return true;
  }
  if (k == '[') {
    size_t q = p + 1;
    bool negate = q < pattern.size() && (pattern[q] == '!' || pattern[q] == '^');
    if (negate) ++q;
    bool found = false;
    bool first = true;
    while (q < pattern.size() && (pattern[q] != ']' || first)) {
      first = false;
      char lo = pattern[q];
      if (q + 2 < pattern.size() && pattern[q + 1] == '-' && pattern[q + 2] != ']') {
        if (lo <= c && c <= pattern[q + 2]) found = true;
        q += 3;
      } else {
        if (lo == c) found = true;
        ++q;
      }
    }
    if (q < pattern.size()) {
      next = q + 1;
      return found != negate;
    }
    // An unclosed "[" is an ordinary character.
  }
  if (k == escape && p + 1 < pattern.size()) {
    next = p + 2;
    return pattern[p + 1] == c;
  }
  next = p + 1;
  return k == c;
}

}  // namespace

base::Result<ExpandedWord> ExpandWord(std::string_view word, const WordVars& vars, char escape) {
  return Expander(word, vars, escape).Run();
}

bool ShellMatch(std::string_view pattern, std::string_view text, char escape) {
  // One star to go back to is enough: a later star can only match more.
  size_t p = 0, t = 0;
  size_t star = std::string_view::npos, star_t = 0;
  while (t < text.size()) {
    if (p < pattern.size()) {
      if (pattern[p] == '*') {
        star = ++p;
        star_t = t;
        continue;
      }
      size_t next = 0;
      if (MatchOne(pattern, p, text[t], escape, next)) {
        p = next;
        ++t;
        continue;
      }
    }
    if (star == std::string_view::npos) return false;
    p = star;
    t = ++star_t;
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

}  // namespace qv::build
