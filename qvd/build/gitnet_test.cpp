/*
 * Checks the address rules and the pieces of a git fetch, mostly with tables of inputs and exact
 * error texts. The address tests use a fake resolver, except one that asks the system for
 * "localhost". The step tests use stub watchers, contexts in chosen states and temporary folders
 * to show which cause of failure wins and what is cleaned up. One test runs a real shell to time a
 * cancelled command, and the last ones feed hand-written records to the listing parsers.
 */
#include "qvd/build/gitnet.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <limits>
#include <map>
#include <thread>

#include "qvd/build/builder.h"
#include "testing/status.h"
#include "testing/temp_dir.h"

namespace qv::build {
namespace {

using namespace std::chrono_literals;

// The resolver of these tests: a fixed table, and a count of the lookups
// asked, so that literals are seen to need none.
struct FakeDNS {
  // Keys are hosts without port or brackets, since those are removed before the resolver is asked.
  // A missing key is a failed lookup; a key with an empty list is a successful one that found
  // nothing.
  std::map<std::string, std::vector<std::string>> names;
  int asked = 0;
  GitNet Net() {
    GitNet n;
    // The function captures this, so the FakeDNS must outlive every GitNet made from it, and all
    // of them add to the same counter.
    n.resolve = [this](const base::Context&, const std::string& host) -> base::Result<std::vector<std::string>> {
      ++asked;
      auto it = names.find(host);
      if (it == names.end()) return base::New("no such host");
      return it->second;
    };
    return n;
  }
};

// Each row runs the whole path from host text to address list or error. "mixed.example" shows that
// a public first address doesn't save a host whose second is private, and the rows with 0 lookups
// show that literals bypass the resolver but not the check.
TEST(BuildPublicAddrs, TableOfHosts) {
  FakeDNS dns;
  dns.names = {{"pub.example", {"93.184.216.34", "2606:2800:220:1::1"}},
               {"mixed.example", {"93.184.216.34", "10.1.2.3"}},
               {"mapped.example", {"::ffff:10.0.0.1"}},
               {"empty.example", {}}};
  struct Case {
    std::string host;
    std::string failure;  // "" for accepted
    // The exact text of the inner error. It names the host without its port, even where the row's
    // input has one.
    std::string cause;
    std::vector<std::string> addrs;
    int lookups;
  };
  std::vector<Case> cases = {
      {"pub.example", "", "", {"93.184.216.34", "2606:2800:220:1::1"}, 1},
      {"pub.example:443", "", "", {"93.184.216.34", "2606:2800:220:1::1"}, 1},
      {"93.184.216.34:8443", "", "", {"93.184.216.34"}, 0},
      {"[2606:2800:220:1::1]:443", "", "", {"2606:2800:220:1::1"}, 0},
      {"[2001:db8::1]:443", "private_address", "2001:db8::1 resolves to 2001:db8::1", {}, 0},
      {"[2001:db8::1]", "private_address", "2001:db8::1 resolves to 2001:db8::1", {}, 0},
      {"::ffff:10.0.0.1", "private_address", "::ffff:10.0.0.1 resolves to ::ffff:10.0.0.1", {}, 0},
      {"mapped.example", "private_address", "mapped.example resolves to ::ffff:10.0.0.1", {}, 1},
      {"mixed.example:5000", "private_address", "mixed.example resolves to 10.1.2.3", {}, 1},
      {"127.0.0.1:5000", "private_address", "127.0.0.1 resolves to 127.0.0.1", {}, 0},
      {"empty.example", "unreadable", "resolve empty.example: <nil>", {}, 1},
      {"gone.example", "unreadable", "resolve gone.example: no such host", {}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    // The table shares one FakeDNS, so the count must start again for each row.
    dns.asked = 0;
    GitNet net = dns.Net();
    auto got = net.PublicAddrs(base::Context::Background(), c.host);
    EXPECT_EQ(dns.asked, c.lookups);
    if (c.failure.empty()) {
      ASSERT_TRUE(IsOk(got));
      EXPECT_EQ(*got, c.addrs);
      continue;
    }
    ASSERT_FALSE(got.has_value());
    const auto* ge = base::As<GitError>(got.error());
    ASSERT_NE(ge, nullptr);
    EXPECT_EQ(ge->failure, c.failure);
    // The cause is compared alone, then the full text, which fixes how Message joins the prefix,
    // the code and the cause.
    EXPECT_EQ(ge->err.Message(), c.cause);
    EXPECT_EQ(got.error().Message(), "git fetch: " + c.failure + ": " + c.cause);
  }
}

// A custom addr_ok replaces the default rule completely: loopback is accepted here, though
// PublicAddr would refuse it.
TEST(BuildPublicAddrs, AddrOKDecidesAndSeesMappedAddressesAsIPv4) {
  FakeDNS dns;
  dns.names = {{"mirror.test", {"::ffff:127.0.0.1"}}};
  GitNet net = dns.Net();
  std::vector<std::string> seen;
  net.addr_ok = [&](std::string_view a) {
    seen.emplace_back(a);
    return a == "127.0.0.1";
  };
  auto got = net.PublicAddrs(base::Context::Background(), "mirror.test:5000");
  ASSERT_TRUE(IsOk(got));
  // The result keeps the resolver's mapped spelling, while the check was given the dotted one. A
  // rule written for IPv4 text therefore works without knowing about mapped addresses.
  EXPECT_EQ(*got, std::vector<std::string>{"::ffff:127.0.0.1"});
  EXPECT_EQ(seen, std::vector<std::string>{"127.0.0.1"});
}

TEST(BuildPublicAddrs, PublicAddrRanges) {
  for (const char* a : {"8.8.8.8", "93.184.216.34", "2606:2800:220:1::1", "2a00:1450::1", "::ffff:8.8.8.8"}) {
    EXPECT_TRUE(PublicAddr(a)) << a;
  }
  for (const char* a : {"", "nonsense", "0.0.0.0", "0.1.2.3", "10.0.0.1", "100.64.0.1", "127.0.0.1", "169.254.1.1",
                        "172.16.0.1", "172.31.255.255", "192.0.0.8", "192.168.1.1", "198.18.0.1", "198.19.255.1",
                        "224.0.0.1", "240.0.0.1", "255.255.255.255", "::", "::1", "::1.2.3.4", "fc00::1", "fd12::1",
                        "fe80::1", "ff02::1", "ff05::1", "64:ff9b::808:808", "64:ff9b:1::1", "2002:808:808::1",
                        "2001:db8::1", "::ffff:192.168.0.1"}) {
    EXPECT_FALSE(PublicAddr(a)) << a;
  }
  // Just outside the ranges.
  for (const char* a : {"172.32.0.1", "100.128.0.1", "198.20.0.1", "11.0.0.1", "2001:db9::1"}) {
    EXPECT_TRUE(PublicAddr(a)) << a;
  }
}

// Uses the machine's own resolver, so it relies on "localhost" being known there. Either family
// may be missing from the answer, but at least one address must come back.
TEST(BuildPublicAddrs, SystemResolverGivesLiteralNamesItsAddresses) {
  auto got = SystemResolve(base::Context::Background(), "localhost");
  ASSERT_TRUE(IsOk(got));
  ASSERT_FALSE(got->empty());
  for (const auto& a : *got) EXPECT_TRUE(a == "127.0.0.1" || a == "::1") << a;
  // And the default rules refuse it.
  auto refused = GitNet{}.PublicAddrs(base::Context::Background(), "localhost:80");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(base::As<GitError>(refused.error())->failure, "private_address");
}

// Pairs of rows with the same text and different flags show that the flags matter: the missing
// branch is "no_ref" only when a ref was asked for, and the username prompt is "token_refused"
// only when a token was given. Both fall back to "unreadable".
TEST(BuildGitSteps, ClassifyGitComplaints) {
  struct Case {
    std::string text;
    bool ref, token;
    std::string want;
  };
  std::vector<Case> cases = {
      {"Cloning…\nwarning: Could not find remote branch nope to clone.\nfatal: Remote branch nope not found in "
       "upstream origin\n",
       true, false, "no_ref"},
      {"fatal: Remote branch nope not found in upstream origin\n", false, false, "unreadable"},
      {"error: RPC failed; HTTP 301 curl 22 The requested URL returned error: 301\n", false, false, "redirect"},
      {"fatal: unable to access 'https://h/r.git/': The requested URL returned error: 403\n", false, true,
       "token_refused"},
      {"fatal: could not read Username for 'https://h': terminal prompts disabled\n", false, true, "token_refused"},
      {"fatal: could not read Username for 'https://h': terminal prompts disabled\n", false, false, "unreadable"},
      // Only fatal: and error: lines count.
      {"remote: returned error: 301\nhint: authentication failed\n", false, true, "unreadable"},
      {"", true, true, "unreadable"},
  };
  for (const Case& c : cases) EXPECT_EQ(ClassifyGit(c.text, c.ref, c.token), c.want) << c.text;
}

TEST(BuildGitSteps, OnceStopRunsTheWatcherOnce) {
  int stops = 0;
  // The second argument is the size found and the third the limit.
  base::Err finding = base::Err::Make<SizeError>(false, 900, 500);
  OnceStop s([&] {
    ++stops;
    return finding;
  });
  EXPECT_EQ(s.Stop(), finding);
  EXPECT_EQ(s.Stop(), finding);
  EXPECT_EQ(stops, 1);
  // A watcher that finds nothing must also run only once. The counter is shared with the first
  // watcher, so it goes from 1 to 2 over two more calls, not to 3.
  OnceStop none([&] {
    ++stops;
    return base::Err();
  });
  EXPECT_FALSE(none.Stop());
  EXPECT_FALSE(none.Stop());
  EXPECT_EQ(stops, 2);
}

// The blocks go down the order of Classify, each removing the cause that won before it. The git
// output used in them would read as "token_refused" with the token set, so any other result proves
// that an earlier check decided.
TEST(BuildGitSteps, StepClassifierOrder) {
  testing::TempDir t("qv-gitsteps");
  // Two files at different depths, so that the expected count of 2 needs a walk into subfolders.
  t.Write("dest/a", "x");
  t.Write("dest/sub/b", "y");
  base::Err gitFailed = base::New("exit status 128");
  const std::string output = "fatal: Authentication failed for 'https://git.example/r.git/'\n";

  // Over the disk limit wins over everything else, even a cancelled caller.
  {
    auto caller = base::Context::WithCancel(base::Context::Background());
    caller.cancel();
    int stops = 0;
    OnceStop watch([&] {
      ++stops;
      return base::Err::Make<SizeError>(false, 4096, 1024);
    });
    // The cancelled context serves as both caller and fetch, so the caller's error would be
    // returned if the watch were not asked first.
    StepFailures f{&caller.ctx, &caller.ctx, 10min, &watch, t / "dest", "git.example", "main", true};
    base::Err e = f.Classify("clone", gitFailed, output);
    const auto* ge = base::As<GitError>(e);
    ASSERT_NE(ge, nullptr);
    EXPECT_EQ(ge->failure, "too_big");
    EXPECT_EQ(ge->files, 2);
    EXPECT_EQ(ge->size, 4096);
    // Asked of the outer error, so the SizeError must be reachable through the GitError and the
    // wrapping around the finding.
    EXPECT_NE(base::As<SizeError>(e), nullptr);
    EXPECT_EQ(ge->err.Message(), "stopped on disk: the build's work dir use 4096 bytes, over the 1024 byte disk limit");
    (void)f.Classify("log", gitFailed, "");
    // The Classify call for "log" reuses the kept finding, so the watcher was stopped once for two
    // failed steps.
    EXPECT_EQ(stops, 1);
  }
  // Shared by the blocks below. Its empty finding is kept after the first use and lets each of
  // them go on to the later checks.
  OnceStop quiet([] { return base::Err(); });
  // A cancelled caller gets its own error.
  {
    auto caller = base::Context::WithCancel(base::Context::Background());
    caller.cancel();
    StepFailures f{&caller.ctx, &caller.ctx, 10min, &quiet, t / "dest", "git.example", "", true};
    EXPECT_TRUE(base::Is(f.Classify("clone", gitFailed, output), base::ErrCanceled));
  }
  // The fetch's own time is up: which step, after how long.
  {
    auto caller = base::Context::WithCancel(base::Context::Background());
    auto fetch = base::Context::WithTimeout(caller.ctx, 1ms);
    // Sleeps past the 1 ms deadline. The caller itself isn't done, so its check lets the case
    // through to the timeout.
    std::this_thread::sleep_for(5ms);
    // The 10 minutes only feed the message, which is why it says 10m0s although the real deadline
    // was 1 ms.
    StepFailures f{&caller.ctx, &fetch.ctx, 10min, &quiet, t / "dest", "git.example", "", true};
    base::Err e = f.Classify("clone", gitFailed, output);
    EXPECT_EQ(e.Message(), "git fetch: timeout: clone: stopped after 10m0s");
    fetch.cancel();
    caller.cancel();
  }
  // Otherwise git's complaint, the error kept for matching.
  {
    auto caller = base::Context::WithCancel(base::Context::Background());
    auto fetch = base::Context::WithTimeout(caller.ctx, 10min);
    // Neither context has ended, so the output is finally read. The host is copied with its port,
    // unlike the one PublicAddrs reports.
    StepFailures f{&caller.ctx, &fetch.ctx, 10min, &quiet, t / "dest", "git.example:8443", "main", true};
    base::Err e = f.Classify("checkout", gitFailed, output);
    const auto* ge = base::As<GitError>(e);
    ASSERT_NE(ge, nullptr);
    EXPECT_EQ(ge->failure, "token_refused");
    EXPECT_EQ(ge->host, "git.example:8443");
    EXPECT_EQ(ge->ref, "main");
    // Matches the original error object through the wrapping, not just its text.
    EXPECT_TRUE(base::Is(e, gitFailed));
    EXPECT_EQ(e.Message(), "git fetch: token_refused: git checkout: exit status 128");
    fetch.cancel();
    caller.cancel();
  }
}

// Each guard has a scope of its own, so its destructor has run before the folders are looked at.
// The first removes the folder it was given, and the second shows that Keep disarms it.
TEST(BuildGitSteps, FailedFetchLeavesNoFolder) {
  testing::TempDir t("qv-gitclean");
  t.Write("failed/src/a", "x");
  t.Write("kept/src/a", "x");
  { RemoveUnlessKept guard(t / "failed/src"); }
  {
    RemoveUnlessKept guard(t / "kept/src");
    guard.Keep();
  }
  EXPECT_FALSE(std::filesystem::exists(t / "failed/src"));
  EXPECT_TRUE(std::filesystem::exists(t / "kept/src/a"));
}

TEST(BuildGitSteps, CancelKillsTheWholeGroupAtOnce) {
  // A helper that ignores SIGTERM, as git's remote helpers may: only a
  // SIGKILL to the group ends it quickly.
  testing::TempDir t("qv-gitkill");
  base::Command c;
  // Shell and subshell both ignore TERM, and the sleep inherits that. If just the sleep were
  // killed, the subshell would go on to the echo and write the file at once, so the file betrays a
  // kill that missed part of the group.
  c.argv = {"/bin/sh", "-c", "trap '' TERM; (trap '' TERM; sleep 30; echo late > " + (t / "child") + ") & wait"};
  c.inherit_env = true;
  SetGitCancel(c);
  auto run = base::Context::WithTimeout(base::Context::Background(), 200ms);
  auto start = base::Clock::now();
  auto r = c.Run(run.ctx);
  run.cancel();
  // The context ends after 200 ms. The bound of 3 s is below the 30 s sleep and also below the 5 s
  // wait for pipes, so waiting out either one fails the test.
  EXPECT_LT(base::Clock::now() - start, 3s);
  // Gives a subshell that survived the kill time to write its file before the check.
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(std::filesystem::exists(t / "child"));
}

TEST(BuildGitSteps, SplitNulRecords) {
  // Reads as a caller would at the end of input: take a record, drop advance bytes, stop when
  // there is no record. Stopping on an empty record instead would lose the two in "\0\0".
  auto all = [](std::string_view data) {
    std::vector<std::string> out;
    for (;;) {
      NulRecord r = SplitNul(data, true);
      if (!r.record) break;
      out.emplace_back(*r.record);
      data.remove_prefix(r.advance);
    }
    return out;
  };
  using V = std::vector<std::string>;
  // The lengths are given because the data has NULs inside; built from the literal alone, the
  // string would end at the first one.
  EXPECT_EQ(all(std::string("a\tx\0b\ty\0", 8)), (V{"a\tx", "b\ty"}));
  EXPECT_EQ(all(std::string("a\0last", 6)), (V{"a", "last"}));
  EXPECT_EQ(all(std::string("\0\0", 2)), (V{"", ""}));
  EXPECT_EQ(all(""), V{});
  // Without the end of input, an unfinished record is held back, not delivered short.
  NulRecord more = SplitNul("partial", false);
  EXPECT_EQ(more.advance, 0u);
  EXPECT_FALSE(more.record);
}

// What the count of a tree takes from its listing's records; sizes that
// together pass what a count can hold stay the largest size, never wrap
// to a small one that would pass the limit.
TEST(BuildGitSteps, TreeRecordsCount) {
  const std::string id(40, 'a');
  TreeCount tc;
  // The middle record is a gitlink, which has "-" in place of a size.
  for (const std::string& rec : {"100644 blob " + id + "     12\tREADME.md", "160000 commit " + id + "       -\tsub",
                                "100644 blob " + id + "      3\tdocs/.gitattributes"})
    ASSERT_TRUE(CountTreeRecord(rec, tc)) << rec;
  // The gitlink counts as a file but adds no bytes: 12 + 3 = 15. The .gitattributes is noticed
  // although it lies in a subfolder.
  EXPECT_EQ(tc.files, 3);
  EXPECT_EQ(tc.size, 15);
  EXPECT_TRUE(tc.gitlinks);
  EXPECT_TRUE(tc.attributes);
  // In turn: a space where the tab belongs, no size at all, a negative size, and digits followed
  // by a letter.
  for (const std::string& bad : {"100644 blob " + id + " 12 README.md", "100644 blob " + id + "\tx",
                                "100644 blob " + id + " -1\tx", "100644 blob " + id + " 1x\tx"})
    EXPECT_FALSE(CountTreeRecord(bad, tc)) << bad;
  // With 15 bytes already counted, this record alone passes the largest int64_t; the next one then
  // adds to a total that is at the maximum already.
  ASSERT_TRUE(CountTreeRecord("100644 blob " + id + " 9223372036854775807\thuge", tc));
  ASSERT_TRUE(CountTreeRecord("100644 blob " + id + " 9223372036854775807\thuger", tc));
  EXPECT_EQ(tc.size, std::numeric_limits<int64_t>::max());
}

}  // namespace
}  // namespace qv::build
