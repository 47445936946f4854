/*
 * Checks the shield's pure functions for keys, paths and block bounds directly, then a live Shield
 * through a fixture that stands in for its surroundings. Time moves only when a test changes the
 * fixture's clock, so window edges and block ends are exact to the second. Requests go in through
 * Hit, new blocks come back through the callback, and Blocked then shows what a visitor would
 * meet. Addresses are written in several forms on purpose, since counts and blocks must meet under
 * one key.
 */
#include "qvd/proxy/shield.h"

#include <gtest/gtest.h>

namespace qv::proxy {
namespace {

using namespace std::chrono_literals;

// The shield's callbacks and the log sink hold this object's address, so a Fixture must stay where
// it was built. The clock and both vectors are declared before the shield, so they exist before it
// and outlive it.
struct Fixture {
  Time t = Time(std::chrono::seconds(1'800'000'000));
  std::vector<Block> made;
  std::vector<std::string> logged;
  Shield s{[this] { return t; }, base::Logger(), [this](const Block& b) { made.push_back(b); }};
  Fixture() {
    s.SetShielded({"app"});
    base::SetLogSink([this](std::string_view l) { logged.emplace_back(l); });
  }
  // This body runs before the members are destroyed, so the sink is gone before the vector it
  // writes to.
  ~Fixture() { base::SetLogSink(nullptr); }
};

TEST(ShieldKeys, VisitorKeysAndTheirForms) {
  struct Case {
    std::string in;
    std::optional<std::string> key;
  } cases[] = {
      {"203.0.113.7", "203.0.113.7"},
      {"::ffff:203.0.113.7", "203.0.113.7"},
      {"2001:db8:1:2:3:4:5:6", "2001:db8:1:2::/64"},
      {"2001:0DB8:1:2::9%eth0", "2001:db8:1:2::/64"},
      {"100.64.0.1", std::nullopt},
      {"100.127.255.255", std::nullopt},
      {"100.128.0.1", "100.128.0.1"},
      {"fd7a:115c:a1e0::5", std::nullopt},
      {"", std::nullopt},
      {"not an ip", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(VisitorKey(c.in), c.key) << c.in;

  for (std::string ok : {"203.0.113.7", "2001:db8:1:2::/64"}) EXPECT_TRUE(ValidVisitorKey(ok)) << ok;
  // Each text is near a key but not in its one written form: host bits left in, another prefix
  // length, upper case, a leading zero, a mapped or a tailnet address.
  for (std::string bad : {"2001:db8:1:2::9", "2001:db8:1:2::9/64", "2001:db8::/48", "203.0.113.0/24",
                          "2001:DB8:1:2::/64", "2001:0db8:1:2::/64", "::ffff:203.0.113.7", "100.64.0.1",
                          "fd7a:115c:a1e0::/64", "::ffff:0:0/64"})
    EXPECT_FALSE(ValidVisitorKey(bad)) << bad;
  EXPECT_EQ(BlockKey("2001:db8:1:2:aa::1"), BlockKey("2001:db8:1:2::/64"));
  EXPECT_EQ(BlockKey("word"), std::nullopt);
}

TEST(ShieldKeys, ScannerPaths) {
  for (std::string yes : {"/.env", "/.ENV", "/.env...", "/.env.local", "//.env", "/a/../.env", "/wp-login.php",
                          "/.git", "/.git/config", "/wp-admin/x.php", "/phpmyadmin/", "/.aws/credentials",
                          "/xmlrpc.php", "/config.php", "/.env."})
    EXPECT_TRUE(ScannerPath(yes)) << yes;
  // The last four show that a name must match as a whole path segment, and at the top level.
  for (std::string no : {"/", "/x/.env", "/.envelope", "/.github", "/wp-adminx", "/app/.git/config"})
    EXPECT_FALSE(ScannerPath(no)) << no;
}

TEST(ShieldKeys, ValidBlockBounds) {
  Time now = Time(std::chrono::seconds(1'800'000'000));
  // One hour for the rule plus the minute of slack: an end 3660 seconds ahead is the last one
  // accepted, 3661 is refused.
  Block b{"app", "203.0.113.7", "scanner", now + 1h + 1min};
  EXPECT_TRUE(ValidBlock(b, now));
  b.until += 1s;
  EXPECT_FALSE(ValidBlock(b, now));
  for (Block bad : {Block{"app", "203.0.113.7", "other", now + 1min}, Block{"", "203.0.113.7", "scanner", now + 1min},
                    Block{"app", "2001:db8::1", "scanner", now + 1min},
                    Block{"app", "2001:db8::/48", "scanner", now + 1min}, Block{"app", "203.0.113.7", "scanner", {}}})
    EXPECT_FALSE(ValidBlock(bad, now)) << bad.visitor << " " << bad.rule;
}

TEST(Shield, ThreeScannerAnswersBlockForAnHour) {
  Fixture f;
  f.s.Hit("app", "203.0.113.7", "GET", "/.env", 200);  // a 200 doesn't count
  f.s.Hit("app", "203.0.113.7", "GET", "/.env", 404);
  f.s.Hit("app", "203.0.113.7", "GET", "/x/.env", 404);  // not top-level
  f.s.Hit("app", "203.0.113.7", "GET", "/.env", 404);
  EXPECT_FALSE(f.s.Blocked("app", "203.0.113.7"));
  // The third hit that counts, after two of the four above. The mapped form yields the same key,
  // so it completes the count.
  f.s.Hit("app", "::ffff:203.0.113.7", "GET", "/wp-admin/setup.php", 404);
  ASSERT_EQ(f.made.size(), 1u);
  EXPECT_EQ(f.made[0], (Block{"app", "203.0.113.7", "scanner", f.t + 1h}));
  EXPECT_TRUE(f.s.Blocked("app", "203.0.113.7"));
  EXPECT_FALSE(f.s.Blocked("other", "203.0.113.7"));
  // The end is exclusive: at exactly the block's end the visitor gets through.
  f.t += 1h;
  EXPECT_FALSE(f.s.Blocked("app", "203.0.113.7"));
  EXPECT_EQ(f.s.Blocks("app"), 0u) << "an ended block goes when looked at";
}

TEST(Shield, CountsInAWindowAndPerSlash64) {
  Fixture f;
  // Hits fall at 0:00, 5:30 and 11:00. By the third, the first is older than ten minutes, so only
  // two count.
  for (int i = 0; i < 3; ++i) {
    f.s.Hit("app", "203.0.113.8", "GET", "/.env", 404);
    f.t += 5min + 30s;  // spread over 11 minutes
  }
  EXPECT_TRUE(f.made.empty());
  for (int i = 0; i < 9; ++i) f.s.Hit("app", "2001:db8:1:2::" + std::to_string(i + 1), "POST", "/login", 401);
  f.s.Hit("app", "2001:db8:1:2::1", "GET", "/login", 401);  // a GET never counts
  EXPECT_TRUE(f.made.empty());
  // The tenth failed sign-in: nine came from ::1 to ::9, and this address differs only in its
  // lower 64 bits.
  f.s.Hit("app", "2001:db8:1:2:ffff::1", "POST", "/login", 403);
  ASSERT_EQ(f.made.size(), 1u);
  EXPECT_EQ(f.made[0].visitor, "2001:db8:1:2::/64");
  EXPECT_EQ(f.made[0].rule, "sign-in");
  EXPECT_EQ(f.made[0].until, f.t + 15min);
  EXPECT_TRUE(f.s.Blocked("app", "2001:db8:1:2::77"));
  EXPECT_FALSE(f.s.Blocked("app", "2001:db8:1:3::77"));

  // Tailnet visitors are never counted; nor empty ones, which log once a minute.
  for (int i = 0; i < 5; ++i) f.s.Hit("app", "100.64.1.1", "GET", "/.env", 404);
  for (int i = 0; i < 5; ++i) f.s.Hit("app", "", "GET", "/.env", 404);
  EXPECT_EQ(f.made.size(), 1u);
  // The total covers the whole test so far, so the block made above must not have logged here
  // either.
  EXPECT_EQ(f.logged.size(), 1u);
  f.t += 60s;
  f.s.Hit("app", "", "GET", "/.env", 404);
  EXPECT_EQ(f.logged.size(), 2u);

  f.s.Unblock("app", "2001:db8:1:2::/64");
  EXPECT_FALSE(f.s.Blocked("app", "2001:db8:1:2::1"));
  // An unknown app and a text that is no key must both be harmless.
  f.s.Unblock("nope", "203.0.113.9");
  f.s.Unblock("app", "word");
}

TEST(Shield, UnshieldingForgetsAndStoredBlocksComeBack) {
  Fixture f;
  f.s.AddBlocks({{"app", "203.0.113.7", "scanner", f.t + 30min},
                 {"app", "203.0.113.8", "scanner", f.t - 1s},           // ended
                 {"app", "203.0.113.9", "scanner", f.t + 2h}});         // too far out
  EXPECT_TRUE(f.s.Blocked("app", "203.0.113.7"));
  EXPECT_EQ(f.s.Blocks("app"), 1u);
  f.s.SetShielded({});
  f.s.SetShielded({"app"});
  EXPECT_FALSE(f.s.Blocked("app", "203.0.113.7"));
  // With no block left anywhere, a block that comes later is still seen.
  f.s.AddBlocks({{"app", "203.0.113.7", "scanner", f.t + 30min}});
  EXPECT_TRUE(f.s.Blocked("app", "203.0.113.7"));
}

TEST(Shield, TablesKeepTheirCaps) {
  Fixture f;
  std::vector<Block> many;
  // One rule gives one length, so ordering the ends orders the starts. Ends run from 1 to 10.999
  // seconds ahead, so none has ended while the table is checked.
  for (size_t i = 0; i < Shield::kMaxBlocks; ++i) {
    std::string ip = "10." + std::to_string(i / 65536) + "." + std::to_string(i / 256 % 256) + "." + std::to_string(i % 256);
    // Starts of the blocks go up with i: the first one is the oldest.
    many.push_back({"app", ip, "scanner", f.t + 1s + std::chrono::milliseconds(i)});
  }
  f.s.AddBlocks(many);
  EXPECT_EQ(f.s.Blocks("app"), Shield::kMaxBlocks);
  f.s.AddBlocks({{"app", "203.0.113.1", "scanner", f.t + 1h}});
  EXPECT_EQ(f.s.Blocks("app"), Shield::kMaxBlocks);
  EXPECT_FALSE(f.s.Blocked("app", "10.0.0.0")) << "the block with the earliest start was dropped";
  EXPECT_TRUE(f.s.Blocked("app", "10.0.0.1"));
  EXPECT_TRUE(f.s.Blocked("app", "203.0.113.1"));

  // One hit each, below the three that block, so every visitor stays a mere count and the last
  // five push out five others.
  for (size_t i = 0; i < Shield::kMaxVisitors + 5; ++i)
    f.s.Hit("app", "172.16." + std::to_string(i / 256) + "." + std::to_string(i % 256), "GET", "/.env", 404);
  EXPECT_EQ(f.s.Visitors("app"), Shield::kMaxVisitors);
}

}  // namespace
}  // namespace qv::proxy
