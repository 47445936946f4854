/*
 * Checks how a group's help text is cut into entries, which help lines a command word brings up,
 * and which argument lists ask for a group's help.
 */
#include "cmd/qv/helpgroups/helpgroups.h"

#include <gtest/gtest.h>

namespace qv::helpgroups {
namespace {

TEST(Entries, ContinuationLinesJoinTheirEntry) {
  // Both continuation lines are indented deeper than an entry's two spaces, so they stay with the
  // line above; the newline ending each entry is dropped.
  Group g{"x", "X", "  a | b   (one\n                   two)\n  c\n      d\n"};
  EXPECT_EQ(g.Entries(), (std::vector<std::string>{"  a | b   (one\n                   two)", "  c\n      d"}));
  EXPECT_EQ(Group({"x", "X", "  only"}).Entries(), std::vector<std::string>{"  only"});
}

TEST(CmdLines, WordsAfterABarCountAndTheLaptopGroupGetsAHeading) {
  std::string off = CmdLines("off");
  EXPECT_NE(off.find("  updates [<app>] on|off"), std::string::npos) << off;
  EXPECT_EQ(CmdLines("frob"), "");
  std::string status = CmdLines("status");
  size_t machines = status.find("--on <machine|any>");
  size_t heading = status.find("  -- From a laptop (no quorvane-daemon needed there) --\n");
  ASSERT_NE(machines, std::string::npos);
  ASSERT_NE(heading, std::string::npos);
  EXPECT_LT(machines, heading);
  // An unknown word gives no topic, and neither does `help` with a second word after the group.
  EXPECT_EQ(HelpTopic({"help", "frob"}), "");
  EXPECT_EQ(HelpTopic({"frob", "--help"}), "");
  EXPECT_EQ(HelpTopic({"logs", "x", "-h"}), "logs");
  EXPECT_EQ(HelpTopic({"help", "logs", "x"}), "");
}

}  // namespace
}  // namespace qv::helpgroups
