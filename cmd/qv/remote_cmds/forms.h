// Command tables: the forms a command line's words may take, and the one
// dispatcher that runs the first row whose form fits. The client's table and
// the table of the commands for other servers are both read by it.
#pragma once

#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/qv/helpgroups/helpgroups.h"

namespace qv::remotes {

// Whether the words fit a form. A form is words separated by single spaces:
// a plain word must be that word, <name> is any one word, [<name>] is one
// word or none (only at the end of a form, after every required word), and
// "..." as the last word takes any rest, none included. The empty form fits
// no words.
bool Fits(std::string_view form, const std::vector<std::string>& words);

// One row of a table: the forms it takes and its handler. A handler that
// answers nothing leaves the words to the rows below it.
template <class Ctx>
struct Row {
  std::vector<std::string_view> forms;
  std::function<std::optional<int>(Ctx&)> run;
  // The command names its app as the word after it, so "no app in this
  // folder" tells the user to name one.
  bool names_app = false;
  // The command's entries in the help: the help's groups and every usage
  // error are read from these, so a command's lines are written at its row.
  // (An empty vector spelled with its size: GCC 12 stops with an internal
  // error on "= {}" in this template.)
  std::vector<helpgroups::Entry> help = std::vector<helpgroups::Entry>(0);
  // What the command prints when its words fit none of its forms, where
  // that is not its help entries (the whole line, "usage: " included).
  std::string_view usage = {};
};

// The usage of the first row whose form begins with the command word and
// that has one; "" when none has.
template <class Ctx>
std::string_view UsageOf(const std::vector<Row<Ctx>>& rows, std::string_view command) {
  for (const auto& row : rows) {
    if (row.usage.empty()) continue;
    for (std::string_view form : row.forms)
      if (form.substr(0, form.find(' ')) == command) return row.usage;
  }
  return {};
}

// The status of the first row that fits the words and answers, top to
// bottom; nothing when none did.
template <class Ctx>
std::optional<int> Dispatch(const std::vector<Row<Ctx>>& rows, const std::vector<std::string>& words, Ctx& ctx) {
  for (const auto& row : rows) {
    for (std::string_view form : row.forms) {
      if (!Fits(form, words)) continue;
      if (std::optional<int> status = row.run(ctx)) return status;
      break;
    }
  }
  return std::nullopt;
}

}  // namespace qv::remotes
