/*
 * Runs the detect helpers on literal strings, so no case needs a folder on disk. The Procfile
 * cases cover splitting commands, the rules for names, commands and worker sets, and the trimming
 * of user text for messages. The rest check how Python dependency names are gathered and when Go
 * source counts as package main. Refusal texts are compared in full, so a change of wording in the
 * helpers needs the same change here.
 */
#include <gtest/gtest.h>

#include "qvd/detect/internal.h"

namespace qv::detect::internal {
namespace {

using V = std::vector<std::string>;

// The cases go through WorkerCommand. With shell false it hands straight over to Words, so those
// rows pin the quoting and escape rules; the rows with shell true show which characters call for
// sh -c.
TEST(Procfile, WordsAndWorkerCommands) {
  struct {
    const char* cmd;
    bool shell;
    V want;
  } cases[] = {
      {"node  server.js\t--x", true, {"node", "server.js", "--x"}},
      {"run 'a b' c", false, {"run", "a b", "c"}},
      {"run a\\ b", false, {"run", "a b"}},
      {"say \"q\\\"x\" ''", false, {"say", "q\"x", ""}},
      {"echo 'back\\slash'", false, {"echo", "back\\slash"}},
      {"open \"unclosed", false, {"open", "unclosed"}},
      {"trail\\", false, {"trail"}},
      {"   ", false, {}},
      {"a | b", true, {"sh", "-c", "a | b"}},
      {"a | b", false, {"a", "|", "b"}},
      {"env X=1 run", true, {"sh", "-c", "env X=1 run"}},
      {"héllo wörld", true, {"héllo", "wörld"}},
  };
  for (const auto& c : cases) EXPECT_EQ(WorkerCommand(c.cmd, c.shell), c.want) << c.cmd;
}

// Names are tried at the edges of the rules: c2x passes because a letter follows the digits, and
// 21 letters are one too many.
TEST(Procfile, WorkerNamesAndCommands) {
  const std::string letters = "a worker's name has only letters, digits, - and _, up to 20 characters";
  const std::string shape = "a worker's name can't start or end with - or _, or have two of them in a row";
  const std::string copies =
      "a worker's name can't be c or g followed by digits (Quorvane uses those for an app's copies and restarts)";
  struct {
    std::string name;
    std::string want;
  } names[] = {{"worker", ""},         {"Email_Sender", ""}, {"c2x", ""},   {"c2", copies},
               {"g7", copies},         {"gpu1", copies},     {"-job", shape}, {"a__b", shape},
               {std::string(21, 'a'), letters}, {"", letters},       {"a.b", letters}};
  for (const auto& n : names) EXPECT_EQ(BadWorkerName(n.name), n.want) << n.name;

  EXPECT_EQ(BadCommand(" \t"), "it has no command");
  EXPECT_EQ(BadCommand(std::string(4097, 'x')), "its command is longer than 4096 characters");
  EXPECT_EQ(BadCommand("a\tb"), "");
  EXPECT_EQ(BadCommand("a\x7f"), "its command has a control character");
}

TEST(Procfile, WorkerSets) {
  auto ws = [](V names) {
    std::vector<Worker> out;
    for (auto& n : names) out.push_back(Worker{n, {"x"}, false});
    return out;
  };
  // Five names are still listed in full; the sixth in the next case turns into an ellipsis.
  EXPECT_EQ(CheckWorkerSet(ws({"a", "b", "c", "d", "e"})),
            "5 workers (`a`, `b`, `c`, `d`, `e`), and at most 4 run");
  EXPECT_EQ(CheckWorkerSet(ws({"a", "b", "c", "d", "e", "f"})),
            "6 workers (`a`, `b`, `c`, `d`, `e`, …), and at most 4 run");
  EXPECT_EQ(CheckWorkerSet(ws({"Email_Sender", "email-sender"})),
            "the workers `Email_Sender`, `email-sender`, whose names are the same in small letters with _ as -");
  // The equal names aren't neighbours, so comparing only adjacent workers would miss them.
  EXPECT_EQ(CheckWorkerSet(ws({"queue", "x", "queue"})),
            "the workers `queue`, `queue`, whose names are the same in small letters with _ as -");
  EXPECT_EQ(CheckWorkerSet(ws({"a", "b"})), "");
}

TEST(Procfile, CutShowsUserTextSafely) {
  // The literal is in two parts because b is a hex digit and would otherwise be read as part of
  // the \x01 escape.
  EXPECT_EQ(Cut("a\x01" "b\x7f"), "a?b?");
  std::string s = std::string(79, 'x') + "é";  // the é straddles byte 80
  EXPECT_EQ(Cut(s), std::string(79, 'x') + "…");
  // Exactly 80 bytes is within the limit, so no ellipsis is added.
  EXPECT_EQ(Cut(std::string(80, 'y')), std::string(80, 'y'));
}

TEST(Python, DependencyListsAndNames) {
  EXPECT_EQ(NormName("Zope.Interface__x"), "zope-interface-x");
  EXPECT_EQ(Requirements("Flask[async]==3 # web\n  -e .\n# only a comment\nGunicorn>=21\n"), (V{"flask", "gunicorn"}));
  // pytest is left out because the optional-dependencies header ends the project table.
  EXPECT_EQ(PyprojectDeps("[project]\nname = 'x'\ndependencies = [\n  \"flask>=3\",\n  'gunicorn ; python_version>\"3\"',\n]\n"
                          "[project.optional-dependencies]\ndev = [\"pytest\"]\n"),
            (V{"flask", "gunicorn"}));
  // The ] inside "b]" must not close the array; the one after the quote does.
  EXPECT_EQ(PyprojectDeps("[project]\ndependencies = [\"a\", \"b]\"]\nother = 1\n"), (V{"a", "b"}));
}

TEST(Go, PackageClause) {
  struct {
    const char* src;
    bool main;
  } cases[] = {
      {"package main\n", true},
      {"\xEF\xBB\xBF// c\n/* x */ package main // trailing\n", true},
      {"package main; import \"x\"", true},
      {"package mainx\n", false},
      {"package lib\n", false},
      {"//go:build ignore\n\npackage main\n", false},
      {"// +build linux\n\n//go:build linux\npackage main\n", true},
      {"/* unterminated", false},
      {"func main() {}\npackage main\n", false},
      {"package main extra\n", false},
  };
  for (const auto& c : cases) EXPECT_EQ(GoPackageMain(c.src), c.main) << c.src;
}

}  // namespace
}  // namespace qv::detect::internal
