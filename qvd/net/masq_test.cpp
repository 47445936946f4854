/*
 * Tests chain naming, rule splitting and the removal functions against a NAT table in memory, so
 * no iptables program is run. addMasq fills the table with a chain and its jump as printed text.
 * The tests then check the returned pairs or counts, the log of deletions and the chains that
 * remain.
 */
#include "qvd/net/masq.h"

#include <map>

#include <gtest/gtest.h>

namespace qv::net {
namespace {

// The other tests build their chain names with MasqChain itself, so this fixed value is what would
// catch a change to the hash or to the order of its input.
TEST(MasqChain, IsTheBridgePluginsName) { EXPECT_EQ(MasqChain("net", "c1"), "CNI-623e1c388032b20529218ecc"); }

TEST(SplitRule, UndoesQuotesAndEscapes) {
  EXPECT_EQ(SplitRule(R"(-s 10.92.0.2/32 -m comment --comment "name: \"n\" id: \"c\"" -j CNI-x)"),
            (std::vector<std::string>{"-s", "10.92.0.2/32", "-m", "comment", "--comment", R"(name: "n" id: "c")",
                                      "-j", "CNI-x"}));
  EXPECT_EQ(SplitRule("a  b"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(SplitRule(R"(a "" b)"), (std::vector<std::string>{"a", "", "b"}));
  EXPECT_EQ(SplitRule(R"(a\\b c\d)"), (std::vector<std::string>{R"(a\b)", R"(c\d)"}));
}

// A NAT table in memory that keeps rules as iptables prints them.
class FakeNAT : public NatTable {
 public:
  // Keeps the order in which chains were added, which the sorted map loses. ListChains answers
  // from this list, so a chain present only in rules is not listed.
  std::vector<std::string> order;
  std::map<std::string, std::vector<std::string>> rules;
  // Rule and chain deletions share one log, so a test can check that the jump went before the
  // chain.
  std::vector<std::string> deleted;

  void AddChain(const std::string& c, std::vector<std::string> r = {}) {
    order.push_back(c);
    rules[c] = std::move(r);
  }
  base::Status ClearAndDeleteChain(const std::string&, const std::string& chain) override {
    deleted.push_back("chain " + chain);
    rules.erase(chain);
    std::erase(order, chain);
    return base::Ok();
  }
  base::Status Delete(const std::string&, const std::string& chain, const std::vector<std::string>& rule) override {
    std::string joined;
    // Arguments are joined by plain spaces without quoting, so a comment argument appears in the
    // log with bare quotes and no backslashes.
    for (const auto& a : rule) joined += (joined.empty() ? "" : " ") + a;
    // The deletion is only logged and rules keeps the jump, so tests must look for it in deleted.
    deleted.push_back("rule " + chain + " " + joined);
    return base::Ok();
  }
  base::Result<std::vector<std::string>> List(const std::string&, const std::string& chain) override {
    // An unknown chain gives an empty list, not an error, and operator[] adds an entry for it to
    // rules.
    return rules[chain];
  }
  base::Result<std::vector<std::string>> ListChains(const std::string&) override { return order; }
};

std::string comment(const std::string& net, const std::string& id) {
  // The C++ escapes leave a backslash and a quote in the text, which is the form commentRE
  // expects.
  return "comment --comment \"name: \\\"" + net + "\\\" id: \\\"" + id + "\\\"\"";
}

void addMasq(FakeNAT& nat, const std::string& net, const std::string& id, const std::string& ip) {
  std::string chain = MasqChain(net, id);
  // The first line is the "-N" one that a listing begins with, so commentOf has to pass a line
  // without a comment.
  nat.AddChain(chain, {"-N " + chain, "-A " + chain + " -d 10.92.0.0/24 -m " + comment(net, id) + " -j ACCEPT",
                       "-A " + chain + " ! -d 224.0.0.0/4 -m " + comment(net, id) + " -j MASQUERADE"});
  nat.rules["POSTROUTING"].push_back("-A POSTROUTING -s " + ip + "/32 -m " + comment(net, id) + " -j " + chain);
}

TEST(RemoveMasq, RemovesTheChainAndOnlyItsJumps) {
  FakeNAT nat;
  nat.AddChain("POSTROUTING");
  addMasq(nat, "quorvane-app-abcdefgh", "quorvane-app-x-1", "10.92.0.2");
  std::string chain = MasqChain("quorvane-app-abcdefgh", "quorvane-app-x-1");
  // Mentions the chain only inside a comment: not a jump to it.
  nat.rules["POSTROUTING"].push_back("-A POSTROUTING -m comment --comment \"-j " + chain + "\" -j RETURN");
  ASSERT_TRUE(RemoveMasq(nat, "quorvane-app-abcdefgh", "quorvane-app-x-1"));
  // One jump and one chain. Taking the RETURN rule for a jump would add a third entry.
  ASSERT_EQ(nat.deleted.size(), 2u);
  EXPECT_EQ(nat.deleted[0], "rule POSTROUTING -s 10.92.0.2/32 -m comment --comment name: \"quorvane-app-abcdefgh\" "
                            "id: \"quorvane-app-x-1\" -j " + chain);
  EXPECT_EQ(nat.deleted[1], "chain " + chain);
}

TEST(RemoveMasq, AMissingChainTouchesNothing) {
  FakeNAT nat;
  // The jump is there but the chain is not, so the log stays empty only if RemoveMasq returns
  // before it reads POSTROUTING.
  nat.AddChain("POSTROUTING", {"-A POSTROUTING -s 10.92.0.9/32 -j " + MasqChain("quorvane-build", "quorvane-build-1")});
  ASSERT_TRUE(RemoveMasq(nat, "quorvane-build", "quorvane-build-1"));
  EXPECT_TRUE(nat.deleted.empty());
}

TEST(OrphanMasq, SkipsLiveForeignAndUnprefixedChains) {
  FakeNAT nat;
  nat.AddChain("POSTROUTING");
  // The only entry that meets every condition. Most of the others fail just one, so each shows
  // that its own check works.
  addMasq(nat, "quorvane-app-abcdefgh", "quorvane-app-gone", "10.92.0.2");
  addMasq(nat, "quorvane-app-abcdefgh", "quorvane-app-live", "10.92.0.3");
  addMasq(nat, "quorvane-buildkit", "quorvane-build-bk", "10.93.0.2");  // not our network form
  addMasq(nat, "cbr0", "quorvane-app-other", "10.22.0.2");               // someone else's network
  addMasq(nat, "quorvane-build", "quorvane-build-old", "10.91.0.2");     // prefix not asked for
  addMasq(nat, "quorvane-build", "k8s-pod", "10.91.0.3");                // not our container form
  // A chain whose name does not match its comment.
  nat.AddChain("CNI-000000000000000000000000",
               {"-A CNI-000000000000000000000000 -m " + comment("quorvane-app-abcdefgh", "quorvane-app-fake") +
                " -j MASQUERADE"});
  nat.AddChain("CNI-DN-1234");  // not a masquerade chain's name
  auto got = OrphanMasq(nat, {"quorvane-app-live"}, {"quorvane-app-"});
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, (std::vector<MasqPair>{{"quorvane-app-abcdefgh", "quorvane-app-gone"}}));
}

TEST(RemoveNetworkMasq, OnlyThatNetworkAndOnlyOurs) {
  FakeNAT nat;
  nat.AddChain("POSTROUTING");
  // OrphanMasq would skip this network, but here the name is given by the caller and needs only
  // the "quorvane-" prefix.
  addMasq(nat, "quorvane-buildkit", "quorvane-build-a", "10.93.0.2");
  addMasq(nat, "quorvane-buildkit", "quorvane-build-b", "10.93.0.3");
  addMasq(nat, "quorvane-build", "quorvane-build-c", "10.91.0.2");
  addMasq(nat, "cbr0", "x", "10.22.0.2");
  RemovedCount r = RemoveNetworkMasq(nat, "quorvane-buildkit");
  EXPECT_FALSE(r.err);
  EXPECT_EQ(r.count, 2);
  // "quorvane-build" is the beginning of "quorvane-buildkit", so its survival shows that network
  // names are compared whole.
  EXPECT_TRUE(nat.rules.count(MasqChain("quorvane-build", "quorvane-build-c")));
  // This chain's name and comment agree, so the prefix check alone protects it.
  RemovedCount foreign = RemoveNetworkMasq(nat, "cbr0");
  EXPECT_EQ(foreign.count, 0);
  EXPECT_TRUE(nat.rules.count(MasqChain("cbr0", "x")));
}

}  // namespace
}  // namespace qv::net
