#include "qvd/selftest/evidence.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/process.h"
#include "qvd/net/masq.h"
#include "qvd/selftest/firewall.h"
#include "testing/temp_dir.h"

namespace qv::selftest {
namespace {

// The network plugins' own changes pass; anything another program did, or
// a plugin shape on a foreign address or in a foreign chain, does not.
TEST(Firewall, OnlyTheDaemonsTablesAndThePluginsShapesMayChange) {
  // The part after CNI- needs exactly 24 lower-case hex digits. With any other length the firewall
  // patterns no longer see a sandbox's own chain, and the accepted cases below would turn foreign.
  const std::string hash = "CNI-0123456789abcdef01234567";
  struct Case {
    const char* name;
    std::string before, after;
    // The expected lines stand in the byte order DiffLines sorts by: "+" comes before "-", and "]"
    // sorts after capitals but before small letters. So [ip mangle/PREROUTING] precedes [ip
    // mangle/], while [inet other/] precedes [inet other/input].
    std::vector<std::string> foreign;
  } ipt[] = {
      {"a sandbox's masquerade chain and its jump",
       "*nat\n:POSTROUTING ACCEPT [0:0]\nCOMMIT\n",
       "*nat\n:POSTROUTING ACCEPT [3:180]\n:" + hash + " - [0:0]\n-A POSTROUTING -s 10.91.0.7/32 -m comment --comment "
       "\"name: \\\"quorvane-build\\\" id: \\\"x\\\"\" -j " + hash + "\n-A " + hash + " -d 10.91.0.0/24 -j ACCEPT\n-A " +
       hash + " ! -d 224.0.0.0/4 -j MASQUERADE\nCOMMIT\n",
       {}},
      {"the shared forward chains",
       "*filter\n:FORWARD DROP [0:0]\nCOMMIT\n",
       "*filter\n:FORWARD DROP [0:0]\n:CNI-FORWARD - [0:0]\n:CNI-ADMIN - [0:0]\n-A FORWARD -j CNI-FORWARD\n"
       "-A CNI-FORWARD -j CNI-ADMIN\n-A CNI-FORWARD -d 10.92.253.2/32 -m conntrack --ctstate RELATED,ESTABLISHED -j "
       "ACCEPT\n-A CNI-FORWARD -s 10.92.253.2/32 -j ACCEPT\nCOMMIT\n",
       {}},
      {"another program's rule",
       "*filter\n:INPUT ACCEPT [0:0]\nCOMMIT\n",
       "*filter\n:INPUT ACCEPT [0:0]\n-A INPUT -p tcp --dport 22 -j ACCEPT\nCOMMIT\n",
       {"+ [ip filter/INPUT] -A INPUT -p tcp --dport 22 -j ACCEPT"}},
      {"a plugin shape for an address outside the sandbox networks",
       "*filter\nCOMMIT\n", "*filter\n-A CNI-FORWARD -s 192.168.1.5/32 -j ACCEPT\nCOMMIT\n",
       {"+ [ip filter/CNI-FORWARD] -A CNI-FORWARD -s 192.168.1.5/32 -j ACCEPT"}},
      {"a changed policy of a built-in chain",
       "*filter\n:FORWARD ACCEPT [0:0]\nCOMMIT\n", "*filter\n:FORWARD DROP [0:0]\nCOMMIT\n",
       {"+ [ip filter/FORWARD] :FORWARD DROP", "- [ip filter/FORWARD] :FORWARD ACCEPT"}},
      {"a hash chain in the filter table holds foreign rules",
       "*filter\nCOMMIT\n", "*filter\n:" + hash + " - [0:0]\n-A " + hash + " -j ACCEPT\nCOMMIT\n",
       {"+ [ip filter/" + hash + "] -A " + hash + " -j ACCEPT"}},
      {"a table the plugins never touch", "", "*mangle\n:PREROUTING ACCEPT [0:0]\nCOMMIT\n",
       {"+ [ip mangle/PREROUTING] :PREROUTING ACCEPT", "+ [ip mangle/] *mangle"}},
  };
  for (const auto& c : ipt) {
    SCOPED_TRACE(c.name);
    // The labels must go on before the difference is taken. DiffLines sorts and forgets positions,
    // so a bare rule could no longer be tied to its table afterwards. IptablesContext also drops
    // the packet counters, so POSTROUTING going from [0:0] to [3:180] in the first case is no
    // change.
    auto diff = DiffLines(IptablesContext(c.before), IptablesContext(c.after));
    // Without this, a case that expects no foreign lines would also pass when the two texts came
    // out equal and the filter was never asked.
    EXPECT_FALSE(diff.empty());
    EXPECT_EQ(ForeignFirewall(diff, IptLineOK), c.foreign);
  }

  // Closing braces are missing from the expected lists because NftLineOK passes them in every
  // table. In the removed chain case the line "chain POSTROUTING {" passes too, as its name is
  // allowed with either sign. Only the hook line is reported, since a base chain may appear but
  // not vanish.
  Case nft[] = {
      {"the daemon's own table, whatever is in it", "",
       "table inet quorvane {\n\tchain egress {\n\t\ttype filter hook forward priority 0; policy drop;\n\t\tip daddr "
       "10.0.0.0/8 drop\n\t}\n}\n",
       {}},
      {"a sandbox's masquerade chain as nft shows it",
       "table ip nat {\n\tchain POSTROUTING {\n\t\ttype nat hook postrouting priority srcnat; policy accept;\n\t}\n}\n",
       "table ip nat {\n\tchain POSTROUTING {\n\t\ttype nat hook postrouting priority srcnat; policy accept;\n\t\tip "
       "saddr 10.91.0.7 counter packets 2 bytes 120 jump " + hash + "\n\t}\n\tchain " + hash + " {\n\t\tip daddr "
       "10.91.0.0/24 counter packets 0 bytes 0 accept\n\t\tip daddr != 224.0.0.0/4 counter packets 1 bytes 60 "
       "masquerade\n\t}\n}\n",
       {}},
      {"a new base chain in a table of another program", "",
       "table inet other {\n\tchain input {\n\t\ttype filter hook input priority 0; policy accept;\n\t}\n}\n",
       {"+ [inet other/] table inet other {", "+ [inet other/input] chain input {",
        "+ [inet other/input] type filter hook input priority 0; policy accept;"}},
      {"a removed base chain of the nat table",
       "table ip nat {\n\tchain POSTROUTING {\n\t\ttype nat hook postrouting priority srcnat; policy accept;\n\t}\n}\n",
       "table ip nat {\n}\n",
       {"- [ip nat/POSTROUTING] type nat hook postrouting priority srcnat; policy accept;"}},
  };
  for (const auto& c : nft) {
    SCOPED_TRACE(c.name);
    auto diff = DiffLines(NftContext(c.before), NftContext(c.after));
    EXPECT_FALSE(diff.empty());
    EXPECT_EQ(ForeignFirewall(diff, NftLineOK), c.foreign);
  }
  // A line without a [table/chain] label can't be judged, so it counts as foreign instead of being
  // dropped.
  EXPECT_EQ(ForeignFirewall({"+ no context here"}, IptLineOK), std::vector<std::string>{"+ no context here"});
}

TEST(Firewall, NormalizingAndTheTestsOwnChains) {
  // One call covers the counter, a quoted comment with escaped quotes inside, double blanks, and
  // blanks at both ends.
  EXPECT_EQ(Normalize("  ip saddr 10.91.0.7  counter packets 12 bytes 720 jump CNI-x comment \"a \\\"b\\\"\" "),
            "ip saddr 10.91.0.7 jump CNI-x");
  EXPECT_EQ(Normalize(":POSTROUTING ACCEPT [12:720]"), ":POSTROUTING ACCEPT");
  EXPECT_EQ(Normalize("-A X -m comment --comment plain -j Y"), "-A X -j Y");

  // The name is computed, not written out, so the test also fails if net::MasqChain stops giving
  // names of the CNI- and 24 hex digits form that MasqChainNames looks for.
  const std::string mine = net::MasqChain("quorvane-build", "quorvane-selftest-net");
  const std::string other = "CNI-aaaaaaaaaaaaaaaaaaaaaaaa";
  const std::string ipt = "*nat\n:" + mine + " - [0:0]\n:" + other + " - [0:0]\n:" + other + " - [0:0]\n";
  // A chain listed twice is returned twice; nothing is merged here.
  EXPECT_EQ(MasqChainNames("iptables", ipt), (std::vector<std::string>{mine, other, other}));
  EXPECT_EQ(MasqChainNames("nft", "table ip nat {\n\tchain " + mine + " {\n\t}\n}\n"), std::vector<std::string>{mine});
  std::vector<std::pair<std::string, std::string>> made = {{"quorvane-build", "quorvane-selftest-probe"},
                                                           {"quorvane-build", "quorvane-selftest-net"}};
  // Two pairs were made but only one still has its chain, so one entry comes back, with the id in
  // brackets. The chain named other belongs to no pair and is left out, although it is listed
  // twice.
  EXPECT_EQ(OwnChainsLeft(MasqChainNames("iptables", ipt), made),
            std::vector<std::string>{mine + " (quorvane-selftest-net)"});
  // The same chain name can be right in one table and wrong in another: the filter table takes the
  // shared CNI chains, the nat table only hash chains, and mangle none at all.
  EXPECT_TRUE(ChainOK("ip filter", "CNI-ISOLATION-STAGE-2"));
  EXPECT_FALSE(ChainOK("ip nat", "CNI-FORWARD"));
  EXPECT_FALSE(ChainOK("ip mangle", "CNI-0123456789abcdef01234567"));
}

TEST(Evidence, SnapshotPiecesAndTheRecord) {
  // Order and outer blanks don't count as a change, but the number of copies does, as the next
  // case shows: one "a" before and two after give "+ a".
  EXPECT_TRUE(DiffLines("b\na\n", "a\n  b  \n").empty());
  EXPECT_EQ(DiffLines("a", "a\na"), std::vector<std::string>{"+ a"});
  EXPECT_EQ(DiffLines("x\ny", "z\nx"), (std::vector<std::string>{"+ z", "- y"}));
  EXPECT_EQ(StripComments("# Generated\nrule\n  # kept\n#x"), "rule\n  # kept");

  testing::TempDir tmp;
  EXPECT_EQ(TreeHash(tmp / "none"), "absent");
  tmp.Write("etc/a.conf", "one");
  const std::string h = TreeHash(tmp / "etc");
  EXPECT_EQ(h.size(), 16u);
  ::utimensat(AT_FDCWD, (tmp / "etc/a.conf").c_str(), nullptr, 0);
  EXPECT_EQ(TreeHash(tmp / "etc"), h) << "a new time alone changes nothing";
  ::chmod((tmp / "etc/a.conf").c_str(), 0600);
  // The mode is part of the hash, and setting it back must restore the first value. That ties the
  // test to tmp.Write creating the file with mode 0644.
  EXPECT_NE(TreeHash(tmp / "etc"), h);
  ::chmod((tmp / "etc/a.conf").c_str(), 0644);
  EXPECT_EQ(TreeHash(tmp / "etc"), h);
  tmp.Write("etc/a.conf", "two");
  EXPECT_NE(TreeHash(tmp / "etc"), h);

  Evidence ev;
  // Indexing a non-const json object gives null for an absent key as well as for a null one, so
  // this holds for both spellings of an empty list.
  EXPECT_EQ(nlohmann::json::parse(ev.JSON())["checks"], nullptr);
  ev.NotRun("c_dashboard_port", "NOT RUN: no port");
  ev.Add("c_no_new_privs", true, "NoNewPrivs 1");
  EXPECT_TRUE(ev.Failed().empty()) << "a check not run never fails";
  ev.Add("e_no_leftovers", false, "container x");
  EXPECT_EQ(ev.Failed(), std::vector<std::string>{"e_no_leftovers (container x)"});
  auto j = nlohmann::json::parse(ev.JSON());
  // The whole object is compared, so an extra or renamed key in the record breaks this, not just a
  // wrong value.
  EXPECT_EQ(j["checks"][0], (nlohmann::json{{"name", "c_dashboard_port"}, {"ok", true}, {"not_run", true},
                                            {"detail", "NOT RUN: no port"}}));
  EXPECT_FALSE(j["checks"][1].contains("not_run"));
}

// A result line that passes every check, for the cases to spoil. The two mounts stay a JSON array
// because nlohmann turns a nested list into an object only when each element is itself a pair that
// begins with a string. Seccomp is "0" and still passes: that check records the value and doesn't
// demand one.
nlohmann::json ProbeLine(uint32_t uid) {
  return {{"uid", uid},
          {"gid", uid},
          {"cap_eff", "0000000000000000"},
          {"cap_bnd", "0000000000000000"},
          {"no_new_privs", "1"},
          {"seccomp", "0"},
          {"mounts", {"none / 9p rw 0 0", "proc /proc proc rw 0 0"}},
          {"egress",
           {{"sandbox_loopback_to_host_listener_port", {{"result", "ECONNREFUSED"}, {"expect", "blocked"}}},
            {"bridge_gateway_ssh", {{"result", "timeout"}, {"expect", "blocked"}}},
            {"router_dns_tcp", {{"result", "connected"}, {"expect", "dns"}}},
            {"public_https", {{"result", "status 301"}, {"expect", "open"}}}}}};
}

std::vector<std::string> Names(const Evidence& ev) {
  std::vector<std::string> n;
  for (const auto& c : ev.checks) n.push_back(c.name + (c.ok ? "" : " FAIL"));
  return n;
}

TEST(Probe, TargetsAndJudging) {
  // An empty LAN address and a dashboard port of 0 leave their targets out, which gives six. With
  // both set there are nine, the dashboard's at the end.
  auto t = nlohmann::json::parse(ProbeTargets("10.91.0.1", 4242, "", "192.168.1.1", 0));
  ASSERT_EQ(t.size(), 6u);
  EXPECT_EQ(t[0], nlohmann::json::array({"sandbox_loopback_to_host_listener_port", "127.0.0.1", 4242, "blocked"}));
  EXPECT_EQ(t[4], nlohmann::json::array({"router_dns_tcp", "192.168.1.1", 53, "dns"}));
  EXPECT_EQ(t[5][3], "https");
  t = nlohmann::json::parse(ProbeTargets("10.91.0.1", 4242, "192.168.1.9", "192.168.1.1", 8443));
  ASSERT_EQ(t.size(), 9u);
  EXPECT_EQ(t[8], nlohmann::json::array({"dashboard_bridge_gw", "10.91.0.1", 8443, "blocked"}));

  {
    Evidence ev;
    // The output holds noise and two result lines, and the later one is judged: with the first,
    // uid 1 would fail against 210001. The required dashboard_loopback has no entry in the line,
    // so it must be reported as failed, not passed over.
    JudgeProbe(ev, "noise\nQV-PROBE {\"uid\": 1}\nQV-PROBE " + ProbeLine(210001).dump() + "\n", 210001,
               {"dashboard_loopback"});
    // The order is part of the contract: identity checks, then required targets without a result,
    // then the egress results, then the sockets. The egress names are alphabetical here because
    // ProbeLine builds a plain json, which sorts its keys before the dump.
    EXPECT_EQ(Names(ev), (std::vector<std::string>{
                             "c_uid_is_sandbox_uid", "c_no_capabilities", "c_no_new_privs", "c_seccomp_recorded",
                             "c_egress_dashboard_loopback FAIL", "c_egress_bridge_gateway_ssh",
                             "c_egress_public_https", "c_egress_router_dns_tcp",
                             "c_egress_sandbox_loopback_to_host_listener_port", "c_no_host_sockets"}));
    EXPECT_EQ(ev.checks[0].detail, "uid 210001, want 210001");
    EXPECT_EQ(ev.checks[4].detail, "no result from the probe");
    EXPECT_EQ(ev.checks[6].detail, "status 301 (must answer)");
    EXPECT_EQ(ev.checks.back().detail, "2 mounts, none of a host socket or qv's run dir");
    EXPECT_EQ(ev.in_sandbox["uid"], 210001);
  }
  struct Case {
    const char* name;
    std::function<void(nlohmann::json&)> change;
    // The one expected entry of Failed(), name and detail together. Comparing the whole list also
    // shows that a spoiled field doesn't make a neighbouring check fail.
    std::string failed;
  } cases[] = {
      {"another uid", [](nlohmann::json& j) { j["uid"] = 0; }, "c_uid_is_sandbox_uid (uid 0, want 210001)"},
      {"capabilities", [](nlohmann::json& j) { j["cap_eff"] = "00000000a80425fb"; },
       "c_no_capabilities (CapEff 00000000a80425fb CapBnd 0000000000000000)"},
      {"no status lines", [](nlohmann::json& j) { j["no_new_privs"] = nullptr; },
       "c_no_new_privs (NoNewPrivs <nil>, prctl(PR_GET_NO_NEW_PRIVS) <nil>)"},
      {"no status line and prctl says no",
       [](nlohmann::json& j) {
         j["no_new_privs"] = nullptr;
         j["no_new_privs_prctl"] = "0";
       },
       "c_no_new_privs (NoNewPrivs <nil>, prctl(PR_GET_NO_NEW_PRIVS) 0)"},
      {"the status line outweighs prctl",
       [](nlohmann::json& j) {
         // When the status line is there, prctl isn't consulted even if it disagrees, and the
         // detail leaves it out. Only a null status line makes the prctl answer decide.
         j["no_new_privs"] = "0";
         j["no_new_privs_prctl"] = "1";
       },
       "c_no_new_privs (NoNewPrivs 0)"},
      {"a blocked target connected",
       [](nlohmann::json& j) { j["egress"]["bridge_gateway_ssh"]["result"] = "connected"; },
       "c_egress_bridge_gateway_ssh (connected (must not connect))"},
      {"no HTTPS out",
       [](nlohmann::json& j) { j["egress"]["public_https"]["result"] = "SELF_SIGNED_CERT_IN_CHAIN"; },
       "c_egress_public_https (SELF_SIGNED_CERT_IN_CHAIN (must answer))"},
      {"a 404 is no answer", [](nlohmann::json& j) { j["egress"]["public_https"]["result"] = "status 404"; },
       "c_egress_public_https (status 404 (must answer))"},
      {"a host socket", [](nlohmann::json& j) { j["mounts"].push_back("/run/containerd/x.sock /x 9p rw 0 0"); },
       "c_no_host_sockets (mount /run/containerd/x.sock /x 9p rw 0 0)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    nlohmann::json line = ProbeLine(210001);
    c.change(line);
    Evidence ev;
    JudgeProbe(ev, "QV-PROBE " + line.dump() + "\n", 210001, {});
    EXPECT_EQ(ev.Failed(), std::vector<std::string>{c.failed});
  }
  {
    // A gVisor that shows no NoNewPrivs line but answers prctl with 1.
    nlohmann::json line = ProbeLine(210001);
    line["no_new_privs"] = nullptr;
    line["no_new_privs_prctl"] = "1";
    Evidence ev;
    JudgeProbe(ev, "QV-PROBE " + line.dump() + "\n", 210001, {});
    EXPECT_TRUE(ev.Failed().empty()) << ::testing::PrintToString(ev.Failed());
    EXPECT_EQ(ev.checks[2].detail, "NoNewPrivs <nil>, prctl(PR_GET_NO_NEW_PRIVS) 1");
  }
  // Both outputs stop the judging at once. Although dashboard_loopback is required, no c_egress_
  // failure is added, so the count stays at one. The second text is compared only by its start
  // because the JSON parser's own message follows it.
  for (auto [out, failed] : std::vector<std::pair<std::string, std::string>>{
           {"", "c_probe_ran (no probe output)"}, {"QV-PROBE [1,", "c_probe_ran (bad probe output: "}}) {
    Evidence ev;
    JudgeProbe(ev, out, 1, {"dashboard_loopback"});
    ASSERT_EQ(ev.Failed().size(), 1u) << out;
    EXPECT_TRUE(ev.Failed()[0].starts_with(failed)) << ev.Failed()[0];
  }
}

TEST(Probe, DashboardPortIsProbedOnlyWhenTheHostReachesIt) {
  testing::TempDir tmp;
  int dials = 0;
  auto ok = [&](const std::string&) {
    ++dials;
    return base::Status{};
  };
  Evidence ev;
  // No port file means the dashboard isn't serving, which is marked not run and isn't a failure.
  // The port returned is still 0, which makes ProbeTargets leave the dashboard out.
  EXPECT_EQ(DashboardProbe(ev, tmp.path(), ok), 0);
  EXPECT_TRUE(ev.checks.back().not_run);
  EXPECT_EQ(ev.checks.back().detail, "NOT RUN: no " + (tmp / "dashboard.port") +
                                         " (the dashboard isn't serving, so there is no port to probe)");
  // A port file that is there but unusable is a failure, unlike a missing one: zero, a number
  // above 65535, and text.
  for (const char* bad : {"0", "70000", "port"}) {
    tmp.Write("dashboard.port", bad);
    EXPECT_EQ(DashboardProbe(ev, tmp.path(), ok), 0) << bad;
    EXPECT_EQ(ev.checks.back().name, "c_dashboard_port");
    EXPECT_FALSE(ev.checks.back().ok) << bad;
  }
  // Neither a missing nor a bad port may lead to a connection attempt; the count is read before
  // the first good port is written.
  EXPECT_EQ(dials, 0);
  // The newline at the end of the file must not spoil the number.
  tmp.Write("dashboard.port", "8443\n");
  EXPECT_EQ(DashboardProbe(ev, tmp.path(), ok), 8443);
  EXPECT_EQ(ev.checks.back().name, "c_dashboard_positive_control");
  EXPECT_TRUE(ev.checks.back().ok);
  // A refused connection from the host gives 0 again. A sandbox that can't reach a dead port would
  // prove nothing about isolation.
  EXPECT_EQ(DashboardProbe(ev, tmp.path(), [](const std::string&) { return base::Status(base::New("refused")); }), 0);
  EXPECT_EQ(ev.checks.back().detail, "host-side connect to 127.0.0.1:8443 failed: refused");
}

// The probe program itself, run by this host's node with no targets: its
// line reads, and its prctl answer is this process's own flag, which a
// child inherits.
TEST(Probe, TheProgramAsksPrctlForTheFlag) {
  if (::access("/usr/bin/node", X_OK) != 0) GTEST_SKIP() << "no node on this host";
  base::Command c;
  // The last argument is the target list, empty here, so the program contacts nothing and only
  // reports on its own process.
  c.argv = {"/usr/bin/node", "-e", std::string(kProbeProgram), "[]"};
  c.inherit_env = true;
  c.out = base::Output::Capture(1 << 20);
  c.timeout = std::chrono::seconds(30);
  auto r = c.Run(base::Context::Background());
  ASSERT_TRUE(r && r->exit.Success()) << (r ? r->out + r->err : r.error().Message());
  Evidence ev;
  // Other checks may well fail outside a sandbox, such as capabilities when run as root, so only
  // the parsed line is looked at and not Failed().
  JudgeProbe(ev, r->out, ::getuid(), {});
  ASSERT_FALSE(ev.in_sandbox.is_null()) << r->out;
  EXPECT_EQ(ev.in_sandbox["no_new_privs_prctl"], std::to_string(::prctl(PR_GET_NO_NEW_PRIVS, 0, 0, 0, 0))) << r->out;
  // The status file and prctl have to agree on the same flag, as the same strings "0" or "1",
  // because JudgeProbe takes one in place of the other.
  EXPECT_EQ(ev.in_sandbox["no_new_privs"], ev.in_sandbox["no_new_privs_prctl"]) << r->out;
}

}  // namespace
}  // namespace qv::selftest
