#include "qvd/signin/firewall_check.h"

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

namespace qv::signin {
namespace {

std::optional<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path);
  // A missing file is nullopt and an empty one is "", a difference Recorded relies on: no file
  // means not installed, an empty .out means the tool printed nothing.
  if (!in) return std::nullopt;
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Answers each command from a recorded output in a case folder: the file
// named after the command and its arguments joined by "_", ".out" for what
// it printed and ".fail" for why it didn't answer. A command with neither
// is a tool that isn't installed. Every command asked is kept.
struct Recorded {
  std::string dir;
  std::vector<std::string> asked;

  // The function captures this, so the Recorded must stay in place while it is used.
  FirewallCmd Cmd() {
    return [this](const base::Context&, const std::string& name, const std::vector<std::string>& args) {
      std::string key = name;
      for (const auto& a : args) key += "_" + a;
      // Kept before the lookup, so commands of absent tools are listed too.
      asked.push_back(key);
      const auto out = ReadFile(dir + "/" + key + ".out");
      const auto fail = ReadFile(dir + "/" + key + ".fail");
      // .fail wins over .out, whose text then goes along as partial output, the way RunFirewallCmd
      // returns it for a command that failed after printing.
      if (fail) return FirewallOutput{out.value_or(""), base::Err::Make<FirewallUnread>(base::New(*fail))};
      if (out) return FirewallOutput{*out, {}};
      return FirewallOutput{"", base::New(name + " is not installed")};
    };
  }
};

// Spelled out rather than built from kRelayPort and kGatePort, so a changed port, address or
// wording fails the test.
const std::string kUfwBlocks =
    "This computer's firewall (ufw) blocks this app's sign-in mail and its Google and GitHub sign-in. Allow just "
    "those two ports on the app's own network: `sudo ufw allow in on quorvane-a007 from 10.92.7.249 to 10.92.7.1 "
    "port 2525,3129 proto tcp`";

// Within this namespace it hides the checker's function of the same name. The rule for 2525 comes
// before the one for 3129, following the order of the ports list in CheckFirewall.
std::string FirewalldBlocks(const std::string& zone) {
  return "This computer's firewall (firewalld) blocks this app's sign-in mail and its Google and GitHub sign-in. "
         "Allow just those two ports on the app's own network: `sudo firewall-cmd --permanent --zone=" +
         zone +
         " --add-rich-rule='rule family=\"ipv4\" source address=\"10.92.7.249\" destination address=\"10.92.7.1\" "
         "port port=\"2525\" protocol=\"tcp\" accept' --add-rich-rule='rule family=\"ipv4\" source "
         "address=\"10.92.7.249\" destination address=\"10.92.7.1\" port port=\"3129\" protocol=\"tcp\" accept' && "
         "sudo firewall-cmd --reload`";
}

std::string Unread(const std::string& tool) {
  return "Couldn't read this computer's firewall (" + tool +
         " didn't answer): if sign-in mail doesn't arrive, check it allows ports 2525 and 3129 from quorvane-a007.";
}

TEST(FirewallCheck, RecordedOutputs) {
  struct Case {
    std::string dir;
    std::string sentence;
    bool blocks;
  };
  // Where both tools matter, the rows fix the precedence: a firewalld block outranks an unread
  // ufw, and an unread ufw is named before an unread firewalld.
  const std::vector<Case> cases = {
      {"ufw_inactive_no_firewalld", "", false},
      {"ufw_deny_no_rule", kUfwBlocks, true},
      {"ufw_reject_no_rule", kUfwBlocks, true},
      {"ufw_deny_rule_for_both_ports", "", false},
      {"ufw_deny_rule_for_one_port", kUfwBlocks, true},
      {"ufw_deny_rule_without_ports", kUfwBlocks, true},
      {"ufw_deny_rule_on_another_bridge", kUfwBlocks, true},
      {"ufw_allow_incoming", "", false},
      {"ufw_fails", Unread("ufw"), false},
      {"firewalld_default_zone_closed", FirewalldBlocks("public"), true},
      {"firewalld_bridge_zone_closed", FirewalldBlocks("internal"), true},
      {"firewalld_range_covers_one_port", FirewalldBlocks("public"), true},
      {"firewalld_both_ports_open", "", false},
      {"firewalld_ports_open_for_udp_only", FirewalldBlocks("public"), true},
      {"firewalld_rich_rules_accept", "", false},
      {"firewalld_rich_rules_other_source", FirewalldBlocks("public"), true},
      {"firewalld_target_accept", "", false},
      {"firewalld_not_running", "", false},
      {"firewalld_not_running_ufw_fails", Unread("ufw"), false},
      {"firewalld_state_times_out", Unread("firewalld"), false},
      {"ufw_fails_firewalld_blocks", FirewalldBlocks("public"), true},
      {"ufw_fails_firewalld_fails", Unread("ufw"), false},
      {"firewalld_target_read_fails", Unread("firewalld"), false},
      {"ufw_blocks_before_firewalld", kUfwBlocks, true},
  };
  // Catches a recorded folder that has no row; the loop over the cases catches a row that has no
  // folder.
  size_t folders = 0;
  for (const auto& e : std::filesystem::directory_iterator(std::string(QV_SIGNIN_TESTDATA) + "/firewall")) {
    (void)e;
    folders++;
  }
  EXPECT_EQ(folders, cases.size()) << "every recorded case is in the table";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dir);
    Recorded r{std::string(QV_SIGNIN_TESTDATA) + "/firewall/" + c.dir, {}};
    // Without its folder each command would look like a tool that isn't installed, and rows
    // expecting no sentence would pass.
    ASSERT_TRUE(std::filesystem::is_directory(r.dir));
    const auto got = CheckFirewall(base::Context::Background(), 7, r.Cmd());
    EXPECT_EQ(got.sentence, c.sentence);
    EXPECT_EQ(got.blocks, c.blocks);
    // Only ever reads: status, state, zones, targets and lists.
    for (const auto& a : r.asked) {
      // A list of allowed queries: a new one in CheckFirewall must be added here.
      EXPECT_TRUE(a == "ufw_status_verbose" || a == "firewall-cmd_--state" || a.ends_with("--get-target") ||
                  a.ends_with("--list-ports") || a.ends_with("--list-rich-rules") ||
                  a.starts_with("firewall-cmd_--get-zone-of-interface=") || a == "firewall-cmd_--get-default-zone")
          << a;
    }
  }
}

TEST(FirewallCheck, AskedInOrderAndNothingForAnIndexWithoutANetwork) {
  Recorded r{std::string(QV_SIGNIN_TESTDATA) + "/firewall/firewalld_default_zone_closed", {}};
  (void)CheckFirewall(base::Context::Background(), 7, r.Cmd());
  // The zone public in the last three commands comes from the default-zone answer, so that query
  // has to precede them.
  EXPECT_EQ(r.asked, (std::vector<std::string>{
                         "ufw_status_verbose", "firewall-cmd_--state",
                         "firewall-cmd_--get-zone-of-interface=quorvane-a007", "firewall-cmd_--get-default-zone",
                         "firewall-cmd_--permanent_--zone=public_--get-target",
                         "firewall-cmd_--zone=public_--list-ports",
                         "firewall-cmd_--zone=public_--list-rich-rules"}));

  // The folder holds a ufw block, so an empty finding shows that these indexes are turned away
  // before a command runs.
  for (int index : {-1, 254, 1000}) {
    Recorded none{std::string(QV_SIGNIN_TESTDATA) + "/firewall/ufw_deny_no_rule", {}};
    const auto got = CheckFirewall(base::Context::Background(), index, none.Cmd());
    EXPECT_EQ(got.sentence, "");
    EXPECT_FALSE(got.blocks);
    EXPECT_TRUE(none.asked.empty());
  }
}

TEST(FirewallCheck, OpenPortsParsing) {
  struct Case {
    std::string ports;
    int port;
    bool open;
  };
  // The 31290 row shows that numbers are compared as a whole, not by prefix, and the x-3200 row
  // that a bad lower bound drops the range instead of counting as 0.
  const std::vector<Case> cases = {
      {"2525/tcp", 2525, true},       {"2525/udp", 2525, false},     {"2000-3000/tcp", 2525, true},
      {"2000-3000/tcp", 3129, false}, {"3129-3129/tcp", 3129, true}, {"x-3200/tcp", 3129, false},
      {"3129", 3129, false},          {"  22/tcp\n\t3129/tcp ", 3129, true}, {"31290/tcp", 3129, false},
      {"", 2525, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ports + " " + std::to_string(c.port));
    EXPECT_EQ(FirewalldOpen(c.ports, "", "10.92.7.249", c.port), c.open);
  }
  // A rich rule must name the sign-in address, the port and accept.
  EXPECT_FALSE(FirewalldOpen("", "rule family=\"ipv4\" source address=\"10.92.7.249\" port port=\"2525\" "
                                 "protocol=\"tcp\" reject",
                             "10.92.7.249", 2525));
}

// The real runner: only the fixed search path and locale reach the tool;
// an installed tool that fails is unread, a missing one is not.
TEST(FirewallCheck, RunnerEnvironmentAndFailures) {
  // env prints what it was given, so the exact match also shows that nothing from the test's own
  // environment gets through.
  auto env = RunFirewallCmd(base::Context::Background(), "env", {});
  ASSERT_FALSE(env.err) << env.err.Message();
  EXPECT_EQ(env.out, "PATH=/usr/sbin:/usr/bin:/sbin:/bin\nLC_ALL=C\n");

  auto fails = RunFirewallCmd(base::Context::Background(), "false", {});
  ASSERT_TRUE(fails.err);
  ASSERT_NE(base::As<FirewallUnread>(fails.err), nullptr);
  EXPECT_TRUE(fails.err.Message().starts_with("the firewall tool didn't answer: ")) << fails.err.Message();

  auto missing = RunFirewallCmd(base::Context::Background(), "qv-no-such-firewall-tool", {});
  ASSERT_TRUE(missing.err);
  EXPECT_EQ(base::As<FirewallUnread>(missing.err), nullptr);

  const auto t0 = std::chrono::steady_clock::now();
  auto slow = RunFirewallCmd(base::Context::Background(), "sleep", {"30"});
  // The runner's limit is 5 s; 15 leaves room for a slow machine and is still well under the 30
  // the command would take.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(15));
  EXPECT_NE(base::As<FirewallUnread>(slow.err), nullptr);
}

}  // namespace
}  // namespace qv::signin
