/*
 * Pins the service table and the container descriptions built from it to literal values, so a
 * changed uid, address or error text fails here. A filled-in Postgres run is the shared starting
 * point: the description tests use it nearly as it stands, and the refusal test breaks one field
 * at a time.
 */
#include "qvd/runtime/services.h"

#include <gtest/gtest.h>

#include "testing/status.h"

namespace qv::runtime {
namespace {

// Leaves Class empty on purpose; the description is then expected to say runsc.
ServiceRun PG() {
  ServiceRun r;
  r.Project = "abcdefgh";
  r.NetIndex = 7;
  r.Service = "postgres";
  r.Image = "quorvane.local/service/postgres@sha256:00";
  r.DataDir = "/srv/p/services/postgres";
  r.Password = "pw";
  r.PostgresUser = "app";
  r.PostgresDB = "app";
  r.LogPath = "/srv/p/services/postgres.log";
  return r;
}

TEST(ServiceTable, AddressesUidsAndHosts) {
  EXPECT_FALSE(KindOf("Postgres").second);
  EXPECT_EQ(KindOf("postgres").first.Slot, 0);
  // Postgres and Redis uids advance by two per network index: Postgres gets 220000 on index 0 and
  // 220014 on index 7, Redis 220003 on index 1.
  EXPECT_EQ(ServiceUID(0, "postgres"), 220000u);
  EXPECT_EQ(ServiceUID(1, "redis"), 220003u);
  EXPECT_EQ(ServiceUID(2, "imgproxy"), 221013u);
  EXPECT_EQ(ServiceUID(253, "studio"), 224014u);
  EXPECT_EQ(ServiceUID(3, "nope"), 0u);
  EXPECT_EQ(ServiceLabel("nope"), "nope");
  // Passed studio first, yet db comes first: the output follows table order, not the caller's.
  EXPECT_EQ(HostsFile(5, {"studio", "postgres"}),
            "# quorvane: this app's own services\n127.0.0.1\tlocalhost\n::1\tlocalhost\n"
            "10.92.5.250\tdb\n10.92.5.242\tstudio\n");
  auto net = ServiceNetwork("abcdefgh", 3, "redis");
  ASSERT_TRUE(net);
  EXPECT_TRUE(net->NoEgress);
  EXPECT_EQ(net->RangeStart, "10.92.3.251");
  EXPECT_EQ(net->RangeEnd, "10.92.3.251");
  // A raw @ in the password would end the credentials part of the URL early, hence %40.
  EXPECT_EQ(PostgresURL("a b", "p@ss", "app"), "postgresql://a%20b:p%40ss@db:5432/app");
  EXPECT_EQ(RedisURL("x", "pw", "y"), "redis://:pw@redis:6379/0");
}

TEST(ServiceSpec, PostgresAndRedisDescriptions) {
  auto pg = ServiceSpec(PG());
  ASSERT_TRUE(IsOk(pg));
  EXPECT_EQ(pg->ID, "quorvane-svc-abcdefgh-postgres");
  EXPECT_EQ(pg->UID, 220014u);
  EXPECT_EQ(pg->Class, "runsc");
  EXPECT_TRUE(pg->ImageCommand);
  EXPECT_TRUE(pg->ReadOnlyRoot);
  // Signal 2 is SIGINT, which Postgres takes as a fast shutdown that does not wait for clients to
  // leave.
  EXPECT_EQ(pg->StopSignal, 2);
  EXPECT_EQ(pg->StopGrace, std::chrono::seconds(30));
  EXPECT_EQ(pg->Tmpfs, std::vector<std::string>{"/var/run/postgresql"});
  ASSERT_EQ(pg->Mounts.size(), 1u);
  EXPECT_EQ(pg->Mounts[0].Dest, "/var/lib/postgresql/data");
  EXPECT_EQ(pg->Env[2], "POSTGRES_PASSWORD=pw");
  EXPECT_EQ(pg->Labels.at("qv.service"), "postgres");

  ServiceRun r = PG();
  r.Service = "redis";
  auto redis = ServiceSpec(r);
  ASSERT_TRUE(redis);
  EXPECT_EQ(redis->Args[8], "yes");
  // The same run with only LoadSaved flipped, so the changed argument can come from nothing else.
  r.LoadSaved = true;
  EXPECT_EQ(ServiceSpec(r)->Args[8], "no");
}

TEST(ServiceSpec, RefusedInputs) {
  struct Case {
    const char* name;
    std::function<void(ServiceRun&)> change;
    const char* want;
  };
  const Case cases[] = {
      {"project", [](ServiceRun& r) { r.Project = "ABC"; }, "runtime: bad project id \"ABC\""},
      {"service", [](ServiceRun& r) { r.Service = "mysql"; }, "runtime: unknown service \"mysql\""},
      {"class", [](ServiceRun& r) { r.Class = "kata"; }, "runtime: a service runs only in runsc, not kata"},
      {"password", [](ServiceRun& r) { r.Password.clear(); }, "runtime: a service needs its password, data folder and log"},
      {"data", [](ServiceRun& r) { r.DataDir.clear(); }, "runtime: a service needs its password, data folder and log"},
      {"log", [](ServiceRun& r) { r.LogPath.clear(); }, "runtime: a service needs its password, data folder and log"},
  };
  for (const Case& c : cases) {
    ServiceRun r = PG();
    c.change(r);
    auto s = ServiceSpec(r);
    // Must be an ASSERT: error() below is meaningful only on a failed result.
    ASSERT_FALSE(s) << c.name;
    EXPECT_EQ(s.error().Message(), c.want) << c.name;
  }
}

}  // namespace
}  // namespace qv::runtime
