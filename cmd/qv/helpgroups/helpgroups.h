// The help groups of the client and everything computed from them: the
// overview, one group's help, one command's usage lines and the usage error
// that says what was wrong. The entries are the command rows': a command is
// known exactly when some row's entry names it.
#pragma once

#include <algorithm>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace qv::helpgroups {

// One group of usage entries. Lines holds the entries: each starts on a
// line beginning with two spaces (its forms, separated by "|", then three
// spaces and an explanation in parentheses), continuation lines begin with
// 19 spaces, and the text ends with a newline.
struct Group {
  std::string slug;
  std::string title;
  std::string lines;

  // The entries, each with its continuation lines joined by newlines.
  std::vector<std::string> Entries() const;
};

// One entry as the command row that runs it carries it: the slug of its
// group, its place there (a group lists its entries by place, whichever
// rows they come from) and its text, laid out as Group::lines says, without
// the final newline.
struct Entry {
  std::string_view group;
  int place = 0;
  std::string_view text;
};

// The lines of the group's entries among these, by place: a Group's lines.
inline std::string GroupLines(std::vector<Entry> entries, std::string_view group) {
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.place < b.place; });
  std::string out;
  for (const Entry& e : entries) {
    if (e.group != group) continue;
    out += e.text;
    out += '\n';
  }
  return out;
}

// A fresh copy of the seven groups, in order.
std::vector<Group> Groups();

// "usage: quorvane [--json] <command>": the first line of every help text.
inline constexpr std::string_view kUsageHead = "usage: quorvane [--json] <command>";

// Every group's title and the first line of each entry; no final newline.
std::string Overview();
// The help of the group the words name (slug, alias or title, any case),
// or "" when they name none.
std::string GroupHelp(std::string_view words);
// Every entry in which word heads a form, under the heading of the laptop
// group when it comes from there; "" for a word no entry knows.
std::string CmdLines(std::string_view word);
// The command whose usage lines the words ask for ("help <cmd>", or a
// command followed somewhere by --help or -h), or "".
std::string HelpTopic(const std::vector<std::string>& words);
// "help" with words that are neither a group nor a command: the message
// and the overview on err; 2.
int HelpErr(std::ostream& err);
// A usage error: the reason and the command's lines, or, for a word that is
// no command, "isn't a command" and the overview; always on err; 2.
int UsageErr(std::ostream& err, std::string_view word, std::string_view reason);
// Why the words after a command don't fit it.
std::string WhatWrong(std::string_view word, const std::vector<std::string>& rest);

namespace detail {
const std::vector<Group>& Table();
// Every entry of the client's command rows and of the shared command set's:
// the client's table defines it (run.cpp), the one place that knows both.
std::vector<Entry> RowEntries();
}  // namespace detail

}  // namespace qv::helpgroups
