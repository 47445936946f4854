#include "cmd/qv/helpgroups/helpgroups.h"

#include <algorithm>
#include <map>

#include "base/text.h"

namespace qv::helpgroups {

namespace {

constexpr std::string_view kProgram = "quorvane";

// Other words for a group, for "help <group>" only.
const std::map<std::string, std::string, std::less<>>& Aliases() {
  static const std::map<std::string, std::string, std::less<>> aliases = {
      {"ai-tools", "ai"},
      {"tokens", "ai"},
      {"computer", "computer"},
      {"this-computer", "computer"},
      {"from-a-laptop", "laptop"},
  };
  return aliases;
}

// The first line of an entry up to its explanation.
std::string_view Forms(std::string_view entry) {
  std::string_view first = entry.substr(0, entry.find('\n'));
  size_t cut = first.find("   (");
  return cut == std::string_view::npos ? first : first.substr(0, cut);
}

// The ASCII white space, spelled out for base::Trim where the field must
// stay a view into the entry.
constexpr std::string_view kSpace = " \t\n\r\f\v";

std::string_view FirstField(std::string_view form) {
  form = base::Trim(form, kSpace);
  return form.substr(0, form.find_first_of(" \t\n"));
}

// ^[a-z][a-z-]{0,30}$, with an optional one or two leading dashes for an
// option.
bool NameShape(std::string_view s) {
  if (s.empty() || s.size() > 31 || s[0] < 'a' || s[0] > 'z') return false;
  return std::all_of(s.begin(), s.end(), [](char c) { return (c >= 'a' && c <= 'z') || c == '-'; });
}

bool OptionShape(std::string_view s) {
  if (s.starts_with("--")) return NameShape(s.substr(2));
  if (s.starts_with("-")) return NameShape(s.substr(1));
  return false;
}

std::string JoinedSlugs() {
  std::string out;
  for (const auto& g : detail::Table()) {
    if (!out.empty()) out += ", ";
    out += g.slug;
  }
  return out;
}

}  // namespace

namespace detail {

// The seven groups, in the order help prints them, each with the entries
// of the rows that name it, by place.
const std::vector<Group>& Table() {
  static const std::vector<Group> groups = [] {
    std::vector<Group> gs = {
        {"publish", "Publish", ""},
        {"apps", "Apps", ""},
        {"backups", "Backups", ""},
        {"ai", "AI tools & tokens", ""},
        {"machines", "Machines", ""},
        {"computer", "This computer", ""},
        {"laptop", "From a laptop (no quorvane-daemon needed there)", ""},
    };
    const std::vector<Entry> entries = RowEntries();
    for (Group& g : gs) g.lines = GroupLines(entries, g.slug);
    return gs;
  }();
  return groups;
}

}  // namespace detail

std::vector<std::string> Group::Entries() const {
  std::string_view text = lines;
  if (text.ends_with('\n')) text.remove_suffix(1);
  std::vector<std::string> entries;
  size_t pos = 0;
  while (true) {
    size_t nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    if (line.size() >= 6 && line.substr(0, 6) == "      " && !entries.empty()) {
      entries.back() += '\n';
      entries.back() += line;
    } else {
      entries.emplace_back(line);
    }
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  return entries;
}

std::vector<Group> Groups() { return detail::Table(); }

std::string Overview() {
  std::string out(kUsageHead);
  out += '\n';
  for (const auto& g : detail::Table()) {
    out += '\n';
    out += g.title;
    out += '\n';
    for (const auto& e : g.Entries()) {
      std::string_view first = Forms(e);
      // Forms keeps the two leading spaces of the entry.
      out += first;
      out += '\n';
    }
  }
  out += "\nMore about a group: ";
  out += kProgram;
  out += " help <group> (";
  out += JoinedSlugs();
  out += "). About one command: ";
  out += kProgram;
  out += " <command> --help.";
  return out;
}

std::string GroupHelp(std::string_view words) {
  std::string want = base::Lower(base::TrimSpace(words));
  if (auto it = Aliases().find(want); it != Aliases().end()) want = it->second;
  for (const auto& g : detail::Table()) {
    if (g.slug == want || base::EqualFold(g.title, want)) {
      std::string out(kUsageHead);
      out += '\n';
      out += g.title;
      out += '\n';
      out += g.lines;
      return out;
    }
  }
  return "";
}

int HelpErr(std::ostream& err) {
  err << kProgram << " help: that is neither a group nor a command. The groups: " << JoinedSlugs() << ".\n"
      << Overview() << '\n';
  return 2;
}

std::string CmdLines(std::string_view word) {
  std::string out;
  for (const auto& g : detail::Table()) {
    bool headed = g.slug != "laptop";
    for (const auto& e : g.Entries()) {
      std::string_view forms = Forms(e);
      bool match = false;
      size_t pos = 0;
      while (!match) {
        size_t bar = forms.find('|', pos);
        std::string_view form = forms.substr(pos, bar == std::string_view::npos ? std::string_view::npos : bar - pos);
        if (FirstField(form) == word) match = true;
        if (bar == std::string_view::npos) break;
        pos = bar + 1;
      }
      if (!match) continue;
      if (!headed) {
        out += "  -- " + g.title + " --\n";
        headed = true;
      }
      out += e;
      out += '\n';
    }
  }
  return out;
}

std::string HelpTopic(const std::vector<std::string>& words) {
  if (words.size() == 2 && words[0] == "help") return CmdLines(words[1]).empty() ? "" : words[1];
  if (words.empty()) return "";
  for (size_t i = 1; i < words.size(); ++i) {
    if (words[i] == "--help" || words[i] == "-h") return CmdLines(words[0]).empty() ? "" : words[0];
  }
  return "";
}

int UsageErr(std::ostream& err, std::string_view word, std::string_view reason) {
  std::string lines = word.empty() ? "" : CmdLines(word);
  if (!lines.empty()) {
    err << kProgram << " " << word << ": " << reason << ".\n" << kUsageHead << '\n' << lines;
    return 2;
  }
  std::string subject = NameShape(word) ? "\"" + std::string(word) + "\"" : "That";
  err << kProgram << ": " << subject << " isn't a command.\n" << Overview() << '\n';
  return 2;
}

std::string WhatWrong(std::string_view word, const std::vector<std::string>& rest) {
  std::string lines = CmdLines(word);
  for (const auto& w : rest) {
    if (OptionShape(w) && lines.find(w) == std::string::npos) return "it has no option " + w;
  }
  if (!rest.empty()) return "the words after it don't fit any of its forms";
  return "something is missing after it";
}

}  // namespace qv::helpgroups
