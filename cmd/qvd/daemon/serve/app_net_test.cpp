// The apps' networks in the running daemon: network indexes kept in the app
// records, host services set over the socket and pushed to the firewall,
// and the front's reach widened and narrowed around a route push. The
// firewall is the daemon's hooks, or a firewall whose tables are only
// written down: nothing here touches the machine's own tables.
#include "cmd/qvd/daemon/serve/app_net.h"
#include "cmd/qvd/daemon/publish/app_lifecycle.h"

#include <gtest/gtest.h>

#include "cmd/qvd/daemon/testing/fixture_test.h"
#include "core/api/server.h"
#include "qvd/net/firewall.h"
#include "testing/status.h"

namespace qv::daemon {
namespace {

using fixture::LocalUser;

// Twelve letters of the ids' alphabet for a number.
std::string AppID(int n) {
  static constexpr char kAlpha[] = "abcdefghijklmnopqrstuvwxyz234567";
  std::string id(12, 'a');
  for (int i = 11; i >= 0 && n > 0; --i, n /= 32) id[size_t(i)] = kAlpha[n % 32];
  return id;
}

class AppNetTest : public fixture::DaemonFixture {
 protected:
  // Starts the daemon; with hooks, the firewall's two operations are
  // written down here instead.
  void StartNet(bool hooks = true) {
    Hooks h;
    h.log = base::Logger();
    h.upload_statfs = [](const std::string&) -> base::Result<uploads::DiskStat> {
      return uploads::DiskStat{uint64_t{1} << 40, uint64_t{1} << 39};
    };
    if (hooks) {
      h.host_net = [this](const base::Context&, const std::map<int, net::AddrPort>& m) -> base::Status {
        std::lock_guard lk(mu);
        std::map<int, std::string> got;
        for (const auto& [i, a] : m) got[i] = a.String();
        pushes.push_back(got);
        if (push_fails) return base::New("nft: refused by the test");
        return base::Ok();
      };
      h.front_net = [this](const base::Context&, const net::FrontAccess& f) -> base::Status {
        std::lock_guard lk(mu);
        std::vector<std::string> got;
        for (const auto& p : f.Pairs) got.push_back(p.addr + ":" + std::to_string(p.port));
        fronts.push_back(got);
        front_uids.push_back(f.UID);
        if (front_fails) return base::New("nft: refused by the test");
        return base::Ok();
      };
    }
    auto r = Daemon::Start(cfg, std::move(h), parts);
    ASSERT_TRUE(IsOk(r));
    d = std::move(*r);
  }
  void Restart() {
    ASSERT_TRUE(d->Close());
    d.reset();
    StartNet();
  }
  std::map<int, std::string> LastPush() {
    std::lock_guard lk(mu);
    return pushes.empty() ? std::map<int, std::string>{{-1, "no push"}} : pushes.back();
  }
  size_t Pushes() {
    std::lock_guard lk(mu);
    return pushes.size();
  }
  std::string Stored(const std::string& id) {
    auto p = d->apps().Get(id);
    return p ? p->host_service : "?";
  }

  std::mutex mu;
  std::vector<std::map<int, std::string>> pushes;
  std::vector<std::vector<std::string>> fronts;
  std::vector<int> front_uids;
  bool push_fails = false;
  bool front_fails = false;
};

TEST_F(AppNetTest, IndexesAreGivenOnFirstUseFreedWithTheAppAndKeptAcrossARestart) {
  WriteRecord(App("aaaaaaaaaaaa", "one"));
  WriteRecord(App("bbbbbbbbbbbb", "two"));
  Project three = App("cccccccccccc", "three");
  three.host_service = "192.168.1.10:5432";
  WriteRecord(three);
  StartNet();
  // Without an index the waiting host service reaches no firewall.
  EXPECT_EQ(LastPush(), (std::map<int, std::string>{}));

  EXPECT_EQ(d->net().NetIndex("aaaaaaaaaaaa").value_or(-1), 0);
  EXPECT_EQ(d->net().NetIndex("bbbbbbbbbbbb").value_or(-1), 1);
  EXPECT_EQ(d->net().NetIndex("aaaaaaaaaaaa").value_or(-1), 0);
  EXPECT_NE(dir.Read("data/projects/bbbbbbbbbbbb/project.json").find("\"net_index\": 1"), std::string::npos);
  auto unknown = d->net().NetIndex("zzzzzzzzzzzz");
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(base::Is(unknown.error(), api::ErrNotFound)) << unknown.error().Message();

  ASSERT_TRUE(d->lifecycle().DeleteProject(fixture::As(0), "aaaaaaaaaaaa"));
  EXPECT_EQ(d->net().NetIndex("cccccccccccc").value_or(-1), 0) << "the deleted app's index is free again";
  EXPECT_EQ(LastPush(), (std::map<int, std::string>{{0, "192.168.1.10:5432"}})) << "a new index is pushed";
  const size_t pushes_before = Pushes();
  EXPECT_EQ(d->net().NetIndex("cccccccccccc").value_or(-1), 0);
  EXPECT_EQ(Pushes(), pushes_before) << "an index the app had is no reason to push";

  // The daemon's start pushes what the records hold, indexes included.
  Restart();
  EXPECT_EQ(LastPush(), (std::map<int, std::string>{{0, "192.168.1.10:5432"}}));
  EXPECT_EQ(d->net().NetIndex("bbbbbbbbbbbb").value_or(-1), 1);
  EXPECT_EQ(d->net().NetIndex("cccccccccccc").value_or(-1), 0);
  ASSERT_TRUE(d->lifecycle().DeleteProject(fixture::As(0), "cccccccccccc"));
  EXPECT_EQ(LastPush(), (std::map<int, std::string>{})) << "a deleted app's host service leaves the firewall";
}

TEST_F(AppNetTest, TheAppAfterTwoHundredFiftyThreeFindsNoNetworkUntilOneIsFree) {
  for (int i = 0; i <= 252; ++i) {
    Project p = App(AppID(i), "app" + std::to_string(i));
    p.net_index = i;
    WriteRecord(p);
  }
  WriteRecord(App("zzzzzzzzzzzz", "last"));
  StartNet();
  auto none = d->net().NetIndex("zzzzzzzzzzzz");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "no free app network (253 apps on this host)");
  EXPECT_FALSE(d->apps().Get("zzzzzzzzzzzz")->net_index);

  ASSERT_TRUE(d->lifecycle().DeleteProject(fixture::As(0), AppID(17)));
  EXPECT_EQ(d->net().NetIndex("zzzzzzzzzzzz").value_or(-1), 17);
}

TEST_F(AppNetTest, HostServiceOverTheSocket) {
  if (!fixture::HaveCurl()) GTEST_SKIP() << "curl is not installed";
  LocalUser ann;
  if (!ann.Valid()) GTEST_SKIP() << "needs root and useradd to make a local user";
  cfg.group_gid = ann.gid();
  Project shop = App("aaaaaaaaaaaa", "shop", ann.uid());
  shop.net_index = 3;
  WriteRecord(shop);
  WriteRecord(App("bbbbbbbbbbbb", "roots", 0));
  StartNet();
  const std::string sock = cfg.run_dir + "/daemon.sock";
  auto put = [&](const std::string& id, const std::string& body) {
    return fixture::Call(sock, "PUT", "/v1/projects/" + id + "/host-service", body, ann.uid(), ann.gid());
  };

  auto set = put("aaaaaaaaaaaa", R"({"to": " 192.168.1.10:5432 "})");
  ASSERT_EQ(set.status, 200) << set.body.dump();
  EXPECT_EQ(set.body["host_service"], "192.168.1.10:5432");
  EXPECT_EQ(Stored("aaaaaaaaaaaa"), "192.168.1.10:5432");
  EXPECT_NE(dir.Read("data/projects/aaaaaaaaaaaa/project.json").find("\"host_service\": \"192.168.1.10:5432\""),
            std::string::npos);
  EXPECT_EQ(LastPush(), (std::map<int, std::string>{{3, "192.168.1.10:5432"}}));
  EXPECT_TRUE(log.Has("qvd: host service of aaaaaaaaaaaa: \"192.168.1.10:5432\""));

  // Refused texts change nothing, and nothing is pushed for them.
  const size_t pushes_before = Pushes();
  for (const char* to : {"127.0.0.1:5432", "10.92.3.1:80", "169.254.1.1:80", "0.0.0.0:80", "[::1]:5432",
                         "[::ffff:192.168.1.10]:5432", "192.168.1.10", "192.168.1.10:0", "shop.lan:5432"}) {
    auto r = put("aaaaaaaaaaaa", nlohmann::json{{"to", to}}.dump());
    EXPECT_EQ(r.status, 400) << to;
    EXPECT_EQ(r.body["id"], "QV-MACHINE-022") << to << " " << r.body.dump();
  }
  EXPECT_EQ(put("aaaaaaaaaaaa", "{}").status, 400);
  EXPECT_EQ(put("aaaaaaaaaaaa", R"({"to": null})").status, 400);
  EXPECT_EQ(Stored("aaaaaaaaaaaa"), "192.168.1.10:5432");
  EXPECT_EQ(Pushes(), pushes_before);

  // Another user's app: the daemon's own check refuses and says why.
  auto theirs = put("bbbbbbbbbbbb", R"({"to": "192.168.1.10:5432"})");
  EXPECT_EQ(theirs.status, 403) << theirs.body.dump();
  EXPECT_EQ(theirs.body["id"], "QV-MACHINE-021");
  EXPECT_EQ(Stored("bbbbbbbbbbbb"), "");
  EXPECT_TRUE(log.Contains("qvd: host service of bbbbbbbbbbbb refused: uid " + std::to_string(ann.uid())));
  EXPECT_EQ(put("nnnnnnnnnnnn", R"({"to": "192.168.1.10:5432"})").status, 404);

  // A firewall that refuses: the record keeps the new value, the caller is
  // told, and the next push that works applies it.
  push_fails = true;
  auto failed = put("aaaaaaaaaaaa", R"({"to": "192.168.1.11:6379"})");
  EXPECT_GE(failed.status, 400) << failed.body.dump();
  EXPECT_EQ(failed.body["id"], "QV-MACHINE-004");
  EXPECT_NE(failed.body.value("sentence", "").find("let the app reach its host service"), std::string::npos)
      << failed.body.dump();
  EXPECT_EQ(Stored("aaaaaaaaaaaa"), "192.168.1.11:6379");
  EXPECT_TRUE(log.Has("qvd: ERROR the apps' host services: nft: refused by the test"));
  push_fails = false;

  // Blanks turn it off, and the app leaves the firewall's map.
  auto off = put("aaaaaaaaaaaa", R"({"to": "   "})");
  ASSERT_EQ(off.status, 200) << off.body.dump();
  EXPECT_FALSE(off.body.contains("host_service")) << off.body.dump();
  EXPECT_EQ(Stored("aaaaaaaaaaaa"), "");
  EXPECT_EQ(LastPush(), (std::map<int, std::string>{}));
}

// Without the hooks the host services go to the sandbox's firewall, once
// the sandbox has given one: here one whose tables are written down.
TEST_F(AppNetTest, HostServicesReachTheSandboxFirewallOnlyWhenTheSandboxIsOn) {
  Project shop = App("aaaaaaaaaaaa", "shop");
  shop.net_index = 0;
  WriteRecord(shop);
  std::vector<std::string> loads;
  std::mutex loads_mu;
  auto firewall = [&] {
    net::FirewallConfig fc;
    fc.run_dir = dir / "fw";
    fc.host = [](const base::Context&) -> base::Result<net::HostFacts> {
      return net::HostFacts{{}, {"192.168.1.0/24"}, {"quorvane-a000"}};
    };
    fc.load = [&](const base::Context&, const std::string& text) -> base::Status {
      std::lock_guard lk(loads_mu);
      loads.push_back(text);
      return base::Ok();
    };
    return std::make_shared<net::Firewall>(fc);
  };
  const std::string rule = "ip daddr 192.168.1.10 tcp dport 5432 accept";
  auto egress_with_rule = [&] {
    std::lock_guard lk(loads_mu);
    for (const auto& t : loads)
      if (t.rfind("table inet quorvane\n", 0) == 0 && t.find(rule) != std::string::npos) return true;
    return false;
  };

  StartNet(false);
  // No sandbox firewall yet: the value is kept and nothing is loaded.
  ASSERT_TRUE(d->net().SetHostService(fixture::As(0), "aaaaaaaaaaaa", "192.168.1.10:5432"));
  d->net().UseFirewall(firewall());
  EXPECT_TRUE(egress_with_rule()) << "the firewall the sandbox gives starts from the records";
  EXPECT_EQ(dir.Read("fw/host-services.json"), R"({"0":"192.168.1.10:5432"})");
  {
    std::lock_guard lk(loads_mu);
    loads.clear();
  }
  ASSERT_TRUE(d->net().SetHostService(fixture::As(0), "aaaaaaaaaaaa", ""));
  ASSERT_TRUE(d->net().SetHostService(fixture::As(0), "aaaaaaaaaaaa", "192.168.1.10:5432"));
  EXPECT_TRUE(egress_with_rule());
  ASSERT_TRUE(d->Close());
  d.reset();

  // With the sandbox off it is stored and succeeds without any table.
  cfg.sandbox.disabled = true;
  StartNet(false);
  {
    std::lock_guard lk(loads_mu);
    loads.clear();
  }
  d->net().UseFirewall(firewall());
  auto set = d->net().SetHostService(fixture::As(0), "aaaaaaaaaaaa", "192.168.1.20:5432");
  ASSERT_TRUE(IsOk(set));
  EXPECT_EQ(set->host_service, "192.168.1.20:5432");
  std::lock_guard lk(loads_mu);
  EXPECT_EQ(loads, std::vector<std::string>{});
}

// Each route push lets the front reach the old and the new upstreams while
// it switches, then only the new ones.
TEST_F(AppNetTest, TheFrontsReachIsWidenedThenNarrowedAroundEachRoutePush) {
  cfg.front = "socket";
  cfg.front_uid = 4242;
  WriteRecord(App("aaaaaaaaaaaa", "shop"));
  StartNet();
  auto since = [&](size_t from) {
    std::lock_guard lk(mu);
    return std::vector<std::vector<std::string>>(fronts.begin() + long(from), fronts.end());
  };
  auto count = [&] {
    std::lock_guard lk(mu);
    return fronts.size();
  };
  size_t at = count();
  d->SetUpstream("aaaaaaaaaaaa", "http://10.92.3.2:3000");
  EXPECT_EQ(since(at), (std::vector<std::vector<std::string>>{{"10.92.3.2:3000"}, {"10.92.3.2:3000"}}));
  at = count();
  d->SetUpstream("aaaaaaaaaaaa", "http://10.92.3.7:3000");
  EXPECT_EQ(since(at),
            (std::vector<std::vector<std::string>>{{"10.92.3.2:3000", "10.92.3.7:3000"}, {"10.92.3.7:3000"}}));
  {
    std::lock_guard lk(mu);
    EXPECT_EQ(front_uids.back(), 4242);
  }

  // A refused application keeps the set of the last success for the next
  // union; upstreams outside the apps' network never count.
  front_fails = true;
  at = count();
  d->SetUpstream("aaaaaaaaaaaa", "http://10.92.4.9:8080");
  front_fails = false;
  EXPECT_TRUE(log.Has("qvd: ERROR the front's way to the apps: nft: refused by the test"));
  at = count();
  d->SetUpstream("aaaaaaaaaaaa", "http://192.168.1.5:80");
  EXPECT_EQ(since(at), (std::vector<std::vector<std::string>>{{"10.92.3.7:3000"}, {}}));
  ASSERT_TRUE(d->Close());
  d.reset();

  // With the sandbox off the front's reach is left alone.
  cfg.sandbox.disabled = true;
  StartNet();
  at = count();
  d->SetUpstream("aaaaaaaaaaaa", "http://10.92.3.2:3000");
  EXPECT_EQ(count(), at);
}

TEST(AppNetPairs, OnlyPlainHTTPAddressesInTheAppsNetworkOnceEach) {
  std::map<std::string, std::vector<std::string>> ups = {
      {"a", {"http://10.92.3.2:3000", "http://10.92.3.2:3000/x", "https://10.92.3.2:443", "http://static.quorvane.invalid/a"}},
      {"b", {"http://10.92.3.2:3000", "HTTP://10.92.0.9:80?q", "http://10.93.0.2:80", "http://10.92.1.1", "http://[::1]:80"}},
  };
  EXPECT_EQ(AppNet::FrontPairs(ups), (std::vector<std::string>{"10.92.0.9:80", "10.92.3.2:3000"}));
}

}  // namespace
}  // namespace qv::daemon
