// The drawer, a kind of its own file and its registration lines: the route
// checks its shape, the kind tries the folder, the daemon backs up to it and
// lists it, and the client shows it.
#include <gtest/gtest.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "cmd/qvd/daemon/daemon.h"
#include "cmd/qvd/daemon/testing/fixture_test.h"
#include "cmd/qvd/daemon/testing/idle_backups_test.h"

namespace qv::daemon {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// Takes one drawer through refusal, adding, a backup and both listings on a daemon of its own.
// SetUp writes an app with a release, so that there is something to back up, and the test then
// reaches the daemon over its socket, by plain calls and through the client.
class DrawerPlace : public fixture::DaemonFixture {
 protected:
  void SetUp() override {
    // Set before Start, which makes the daemon. With a tick of 24 hours, the backup the test asks
    // for should be the only one when the objects are counted.
    more_hooks = [](Hooks& h) {
      h.backup_runtime = fixture::IdleBackupRuntime();
      h.backup_tick = std::chrono::hours(24);
    };
    Project p = App("a1", "blog");
    p.kind = "node";
    WriteRecord(p);
    MakeRelease("a1");
    dir.Write("data/projects/a1/releases/1-ab/server.js", "console.log('hi')\n");
  }
  ~DrawerPlace() override {
    // This runs before the fixture's own members go, so the daemon is closed while they still
    // exist.
    if (d) (void)d->Close();
    d.reset();
  }
  std::string Sock() { return cfg.run_dir + "/daemon.sock"; }
};

TEST_F(DrawerPlace, IsCheckedMadeBackedUpToListedAndShown) {
  Start();
  const std::string drawer = dir / "drawer";
  fs::create_directories(drawer);
  // A wrong shape, such as a relative path or another type's key, is a 400; a well-formed path
  // without a folder gets as far as Make and is a 422.
  struct Case {
    const char* name;
    Json body;
    int status;
    const char* id;
  } refused[] = {
      {"relative path", {{"type", "drawer"}, {"path", "drawer"}}, 400, "QV-MACHINE-003"},
      {"a bucket's key", {{"type", "drawer"}, {"path", drawer}, {"bucket", "bb1"}}, 400, "QV-MACHINE-003"},
      {"no folder there", {{"type", "drawer"}, {"path", drawer + "/none"}}, 422, "QV-BACKUP-001"},
  };
  for (const Case& c : refused) {
    auto r = fixture::Call(Sock(), "POST", "/v1/places", c.body.dump());
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body.dump();
    EXPECT_NE(r.body.dump().find(c.id), std::string::npos) << c.name << ": " << r.body.dump();
  }
  auto added = fixture::Call(Sock(), "POST", "/v1/places", Json{{"type", "drawer"}, {"path", drawer}}.dump());
  ASSERT_EQ(added.status, 200) << added.body.dump();
  EXPECT_EQ(added.body.value("label", ""), "Drawer");
  EXPECT_EQ(added.body.value("path", ""), drawer);

  auto r = fixture::RunClient(Sock(), {"backup", "blog"});
  ASSERT_EQ(r.exit.Status(), 0) << r.out << r.err;
  int objects = 0;
  for (auto& e : fs::recursive_directory_iterator(drawer))
    if (e.path().extension() == ".backup") ++objects;
  EXPECT_EQ(objects, 1);

  auto places = fixture::Call(Sock(), "GET", "/v1/places");
  ASSERT_EQ(places.status, 200) << places.body.dump();
  // The fixture's daemon already has one place, so the drawer is the second, at index 1.
  ASSERT_EQ(places.body["places"].size(), 2u) << places.body.dump();
  EXPECT_EQ(places.body["places"][1].value("kind", ""), "drawer");
  EXPECT_EQ(places.body["places"][1].value("state", ""), "ok") << places.body.dump();
  r = fixture::RunClient(Sock(), {"places"});
  ASSERT_EQ(r.exit.Status(), 0) << r.out << r.err;
  EXPECT_NE(r.out.find("drawer  Drawer  " + drawer), std::string::npos) << r.out;
}

}  // namespace
}  // namespace qv::daemon
