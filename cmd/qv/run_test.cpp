#include "cmd/qv/run.h"

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>

#include "cmd/qv/helpgroups/helpgroups.h"
#include "cmd/qv/remote_cmds/cli.h"
#include "cmd/qv/remote_cmds/forms.h"
#include "cmd/qv/rows.h"

namespace qv::client {
namespace {

namespace hg = qv::helpgroups;

struct Ran {
  int status;
  std::string out, err;
};
Ran RunArgs(const std::vector<std::string>& args) {
  std::ostringstream out, err;
  int st = Run(args, -1, out, err);
  return {st, out.str(), err.str()};
}

std::string Golden(const std::string& name) {
  std::ifstream f("testdata/" + name);
  EXPECT_TRUE(f) << "missing testdata/" << name;
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

TEST(Help, TextsMatchTheirGoldenFiles) {
  struct Case {
    std::vector<std::string> args;
    std::string golden;
  } cases[] = {
      {{"--version"}, "version.txt"},
      {{"--version", "--json"}, "version.txt"},
      {{"help"}, "help.txt"},
      {{"--help"}, "help.txt"},
      {{"help", "publish"}, "help-publish.txt"},
      {{"help", "apps"}, "help-apps.txt"},
      {{"help", "backups"}, "help-backups.txt"},
      {{"help", "ai"}, "help-ai.txt"},
      {{"help", "tokens"}, "help-ai.txt"},
      {{"help", "machines"}, "help-machines.txt"},
      {{"help", "computer"}, "help-computer.txt"},
      {{"help", "This", "Computer"}, "help-computer.txt"},
      {{"help", "this-computer"}, "help-computer.txt"},
      {{"help", "laptop"}, "help-laptop.txt"},
      {{"help", "from-a-laptop"}, "help-laptop.txt"},
      {{"help", "status"}, "cmd-status.txt"},
      {{"status", "--help"}, "cmd-status.txt"},
      {{"--json", "status", "-h"}, "cmd-status.txt"},
      {{"logs", "app", "--help"}, "cmd-logs.txt"},
      {{"publish", "--help"}, "cmd-publish.txt"},
      {{"undo", "--help"}, "cmd-undo.txt"},
      {{"remote", "--help"}, "cmd-remote.txt"},
      {{"resources", "--help"}, "cmd-resources.txt"},
      {{"tokens", "--help"}, "cmd-tokens.txt"},
      {{"never", "--help"}, "cmd-never.txt"},
      {{"backend", "--help"}, "cmd-backend.txt"},
      {{"delete", "--help"}, "cmd-delete.txt"},
      {{"domain", "--help"}, "cmd-domain.txt"},
      {{"mcp", "--help"}, "cmd-mcp.txt"},
      {{"lan", "--help"}, "cmd-lan.txt"},
      {{"approve", "--help"}, "cmd-approve.txt"},
  };
  for (const auto& c : cases) {
    Ran r = RunArgs(c.args);
    EXPECT_EQ(r.status, 0) << ::testing::PrintToString(c.args);
    EXPECT_EQ(r.out, Golden(c.golden)) << ::testing::PrintToString(c.args);
    EXPECT_EQ(r.err, "") << ::testing::PrintToString(c.args);
  }
}

TEST(Help, EveryEntryKeepsTheLayout) {
  size_t total = 0;
  for (const auto& g : hg::Groups()) {
    ASSERT_TRUE(g.lines.ends_with('\n')) << g.slug;
    for (const auto& e : g.Entries()) {
      ++total;
      EXPECT_TRUE(e.starts_with("  ") && e[2] != ' ') << e;
      if (g.slug != "laptop") {  // the laptop group's texts are the remote usage text, one entry bare
        EXPECT_NE(e.find("   ("), std::string::npos) << "no explanation: " << e;
        EXPECT_TRUE(e.ends_with(")")) << e;
      }
      std::istringstream lines(e);
      std::string line;
      std::getline(lines, line);
      while (std::getline(lines, line)) EXPECT_TRUE(line.starts_with(std::string(19, ' ')) && line[19] != ' ') << line;
    }
  }
  EXPECT_EQ(total, 98u);
  // The laptop group is the usage text of the commands for other servers.
  std::string laptop = hg::GroupHelp("laptop");
  std::string head = std::string(hg::kUsageHead) + "\n";
  EXPECT_EQ(head + laptop.substr(laptop.find('\n', head.size()) + 1), remotes::UsageText());
}

TEST(UsageErrors, GoToStderrWithStatus2) {
  struct Case {
    std::vector<std::string> args;
    std::string want_err;  // the first line; "OVERVIEW" marks that the overview follows
  } cases[] = {
      {{}, "usage: quorvane [--json] <command>"},
      {{"--json"}, "usage: quorvane [--json] <command>"},
      {{"frob"}, "quorvane: \"frob\" isn't a command."},
      {{"Frob"}, "quorvane: That isn't a command."},
      {{"--version", "status"}, "quorvane: That isn't a command."},
      {{"help", "frob"},
       "quorvane help: that is neither a group nor a command. The groups: publish, apps, backups, ai, machines, "
       "computer, laptop."},
      {{"status", "--bogus"}, "quorvane status: it has no option --bogus."},
      {{"status", "extra"}, "quorvane status: the words after it don't fit any of its forms."},
      {{"new"}, "quorvane new: something is missing after it."},
      {{"delete", "app", "--yes"}, "quorvane delete: the words after it don't fit any of its forms."},
      {{"publish", "undo"},
       "quorvane publish: to put an app's previous release back online, run `quorvane undo [<app>]`."},
      {{"publish", "a", "b"}, "quorvane publish: the words after it don't fit any of its forms."},
      {{"events", "--since", "-1"},
       "quorvane events: --since takes an event number (0, or the next value it printed)."},
      {{"events", "--since"}, "quorvane events: the words after it don't fit any of its forms."},
      {{"domain", "approve", "--tunnel"},
       "quorvane domain: give the tunnel: its name, its id, or the name of a machine paired here."},
      {{"domain", "remove", "app", "--yes", "d.example"},
       "quorvane domain: give the app and the domain: quorvane domain remove <app> <domain>."},
      {{"mcp", "--agent"}, "quorvane mcp: the words after it don't fit any of its forms."},
      {{"mcp", "--remote", "a", "--remote", "b"}, "quorvane mcp: the words after it don't fit any of its forms."},
      {{"approvals", "x"}, "quorvane approvals: the words after it don't fit any of its forms."},
  };
  for (const auto& c : cases) {
    Ran r = RunArgs(c.args);
    EXPECT_EQ(r.status, 2) << ::testing::PrintToString(c.args);
    EXPECT_EQ(r.out, "") << ::testing::PrintToString(c.args);
    EXPECT_EQ(r.err.substr(0, r.err.find('\n')), c.want_err) << ::testing::PrintToString(c.args);
  }
  Ran frob = RunArgs({"frob"});
  EXPECT_EQ(frob.err, Golden("frob.txt"));
  EXPECT_EQ(frob.err, "quorvane: \"frob\" isn't a command.\n" + hg::Overview() + "\n");
}

TEST(WhatWrong, SaysWhatDidNotFit) {
  EXPECT_EQ(hg::WhatWrong("logs", {"app", "--bogus"}), "it has no option --bogus");
  EXPECT_EQ(hg::WhatWrong("logs", {"app", "extra"}), "the words after it don't fit any of its forms");
  EXPECT_EQ(hg::WhatWrong("new", {}), "something is missing after it");
  // An option found anywhere in the command's lines is never the fault.
  EXPECT_EQ(hg::WhatWrong("logs", {"--tail"}), "the words after it don't fit any of its forms");
  EXPECT_EQ(hg::WhatWrong("status", {"-x"}), "it has no option -x");
}

TEST(Dispatch, RefusingSomethingThatIsNoAskIsRefusedAtOnce) {
  Ran r = RunArgs({"refuse", "not-an-ask"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("(QV-APPROVAL-005)\n"), std::string::npos) << r.err;
  EXPECT_EQ(r.out, "");
}

// The words of a form, split at its single spaces.
std::vector<std::string> FormWords(std::string_view form) {
  std::vector<std::string> out;
  while (!form.empty()) {
    size_t space = form.find(' ');
    out.emplace_back(form.substr(0, space));
    form = space == std::string_view::npos ? std::string_view() : form.substr(space + 1);
  }
  return out;
}

// Whether every command line that fits form b also fits form a. A form
// fits by position only, so for each length b takes, the line of b's plain
// words with a word no form names at b's other places stands for all of
// them: a takes it exactly when a takes every line of that length b takes.
bool Covers(std::string_view a, std::string_view b) {
  const std::vector<std::string> words = FormWords(b);
  const std::string any = "\x01";
  std::vector<std::string> line;
  size_t longest = words.size();
  for (const auto& w : words) {
    if (w == "...") {
      longest = 16;  // more words than any form without "..." has
      break;
    }
    line.push_back(w.starts_with('<') || w.starts_with('[') ? any : w);
  }
  while (line.size() <= longest) {
    if (remotes::Fits(b, line) && !remotes::Fits(a, line)) return false;
    line.push_back(any);
  }
  return true;
}

// The families' rows are put together in one order: a row all of whose
// command lines an earlier row takes (domain <domain> above domain list)
// would never run.
TEST(Table, NoCommandRowIsHiddenByAnEarlierOne) {
  ASSERT_TRUE(Covers("domain <domain> [<app>]", "domain list [<app>]"));
  ASSERT_TRUE(Covers("backups ...", "backups remove ..."));
  ASSERT_FALSE(Covers("domain list [<app>]", "domain <domain> [<app>]"));
  ASSERT_FALSE(Covers("update", "update --all"));
  const auto& rows = Table();
  for (size_t j = CommandRowsStart(); j < rows.size(); ++j) {
    for (std::string_view later : rows[j].forms) {
      for (size_t i = CommandRowsStart(); i < j; ++i) {
        for (std::string_view earlier : rows[i].forms) {
          EXPECT_FALSE(Covers(earlier, later)) << "\"" << later << "\" is taken by \"" << earlier << "\" above it";
        }
      }
    }
  }
}

// The command words a help entry's forms begin with: its forms are split at
// the bars outside brackets, and a first field such as "status|logs" names
// each of its words.
std::vector<std::string> EntryCommands(const std::string& entry) {
  const std::string forms = entry.substr(2, entry.find("   (") - 2);
  std::vector<std::string> out;
  int depth = 0;
  bool head = true;
  std::string word;
  for (size_t i = 0; i <= forms.size(); ++i) {
    char c = i < forms.size() ? forms[i] : ' ';
    depth += c == '[' ? 1 : c == ']' ? -1 : 0;
    if (head && (c == ' ' || c == '|')) {
      out.push_back(word);
      word.clear();
      head = c == '|';
    } else if (head) {
      word += c;
    } else if (depth == 0 && forms.compare(i, 3, " | ") == 0) {
      head = true;
      i += 2;
    }
  }
  return out;
}

TEST(Table, EveryCommandInTheHelpHasARowAndEveryRowItsHelp) {
  ASSERT_EQ(EntryCommands("  shield <app> on|off | blocked <app> | unblock <app> <address>   (x)"),
            (std::vector<std::string>{"shield", "blocked", "unblock"}));
  ASSERT_EQ(EntryCommands("  status|logs … --on <machine|any> | x [a | b] | y   (z)"),
            (std::vector<std::string>{"status", "logs", "x", "y"}));
  std::set<std::string> heads;
  for (const auto& row : Table()) {
    for (std::string_view form : row.forms) heads.insert(std::string(form.substr(0, form.find(' '))));
  }
  for (const auto& g : hg::Groups()) {
    if (g.slug == "laptop") continue;  // the shared command set's own table reads those
    for (const auto& e : g.Entries()) {
      for (const auto& word : EntryCommands(e)) EXPECT_TRUE(heads.contains(word)) << "no row for " << word << " in:\n" << e;
    }
  }
  for (size_t i = CommandRowsStart(); i < Table().size(); ++i) {
    for (std::string_view form : Table()[i].forms) {
      std::string word(form.substr(0, form.find(' ')));
      if (word == "internal-as") continue;  // the client runs it itself, as the invoking user
      EXPECT_NE(hg::CmdLines(word), "") << "no help for " << form;
    }
  }
}

}  // namespace
}  // namespace qv::client
