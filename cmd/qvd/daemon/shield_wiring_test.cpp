#include "cmd/qvd/daemon/shield_wiring.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "cmd/qvd/daemon/publish/app_lifecycle.h"
#include "cmd/qvd/daemon/testing/fixture_test.h"
#include "core/api/route_families.h"
#include "testing/status.h"

namespace qv::daemon {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The daemon's shield routes over its real store: what the front reported
// is listed with its reason, lifted one address at a time, kept across a
// restart, and forgotten with the app.
class ShieldDaemon : public fixture::DaemonFixture {};

TEST_F(ShieldDaemon, ListsLiftsKeepsAndForgetsWithTheApp) {
  constexpr char kApp[] = "aaaaaaaaaaaa";
  WriteRecord(App(kApp, "blog"));
  Start();
  ShieldStore* s = ShieldsOf(d->parts());
  ASSERT_NE(s, nullptr);
  api::ShieldBackend* routes = ShieldRoutesOf(*d);
  ASSERT_NE(routes, nullptr);
  const auto until = d->Now() + 50min;
  s->Add({kApp, "203.0.113.7", "scanner", until});
  s->Add({kApp, "2001:db8:1:2::/64", "sign-in", d->Now() + 10min});
  // Reports that don't hold by the daemon's clock are dropped without a
  // word: ended, longer than their rule, an unknown rule, no visitor key.
  for (const proxy::Block& b : {proxy::Block{kApp, "203.0.113.9", "scanner", d->Now() - 1s},
                                proxy::Block{kApp, "203.0.113.9", "scanner", d->Now() + 3h},
                                proxy::Block{kApp, "203.0.113.9", "mystery", d->Now() + 10min},
                                proxy::Block{kApp, "not an address", "scanner", d->Now() + 10min}})
    OnBlock(*d, b);
  EXPECT_EQ(s->List(kApp).size(), 2u);
  EXPECT_FALSE(log.Contains("qvd: shield: "));

  auto state = routes->ShieldState(fixture::As(0), kApp);
  ASSERT_TRUE(IsOk(state));
  EXPECT_EQ((*state)["on"], true);
  ASSERT_EQ((*state)["blocked"].size(), 2u) << state->dump();
  EXPECT_EQ((*state)["blocked"][0]["address"], "203.0.113.7");
  EXPECT_EQ((*state)["blocked"][0]["why"], "Looked for hidden files, as bots do");
  EXPECT_EQ((*state)["blocked"][1]["why"], "Too many failed sign-ins");

  // An address of the /64 lifts the /64's block; a text that is no address
  // and an address that isn't blocked are told apart.
  EXPECT_TRUE(base::Is(routes->UnblockVisitor(fixture::As(0), kApp, "not an address").error(), api::ErrShieldAddress));
  EXPECT_TRUE(base::Is(routes->UnblockVisitor(fixture::As(0), kApp, "203.0.113.8").error(), api::ErrNotBlocked));
  auto lifted = routes->UnblockVisitor(fixture::As(0), kApp, "2001:db8:1:2:aa::1");
  ASSERT_TRUE(IsOk(lifted));
  ASSERT_EQ((*lifted)["blocked"].size(), 1u);

  // Kept across a restart of the daemon.
  ASSERT_TRUE(d->Close());
  d.reset();
  Start();
  s = ShieldsOf(d->parts());
  ASSERT_NE(s, nullptr);
  ASSERT_EQ(s->List(kApp).size(), 1u);
  EXPECT_EQ(s->List(kApp)[0].visitor, "203.0.113.7");

  // Deleting the app forgets its blocks, and no later write brings its
  // folder back.
  ASSERT_TRUE(d->lifecycle().DeleteProject(fixture::As(0), kApp));
  EXPECT_TRUE(s->Active().empty());
  s->Flush();
  EXPECT_FALSE(fs::exists(cfg.data_root + "/projects/" + kApp));
}

}  // namespace
}  // namespace qv::daemon
