// A kind of backup place that only this file knows, a plain folder called
// a shelf: registered with one line, the running daemon adds one through
// its route, backs an app up to it, lists it and counts it in what the
// app's backups protect against, as it does a folder or a bucket.
#include <gtest/gtest.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "cmd/qvd/daemon/backups/backups.h"
#include "cmd/qvd/daemon/backups/place_kinds.h"
#include "cmd/qvd/daemon/daemon.h"
#include "cmd/qvd/daemon/testing/fixture_test.h"
#include "cmd/qvd/daemon/testing/idle_backups_test.h"
#include "qvd/backup/place.h"

namespace qv::daemon {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// The overrides follow one place through its life: Request checks the incoming JSON, Make turns it
// into a record, Open turns a record into a place that can be written to, and Show puts the
// record's path into answers. They keep nothing between calls, as all they need comes in the
// request or the record.
class ShelfKind final : public PlaceKind {
 public:
  // The disk flag is what turns covers.disk true in the protection answer once a shelf exists.
  // "Shelf" is the label that the add route answers with and the client's list prints.
  ShelfKind() : PlaceKind("shelf", {{"shelf", "your shelf", "Shelf", {.mistake = true, .disk = true}}}) {}

  std::optional<api::PlaceType> Request() const override {
    // The check takes absolute paths only: the test's bare "shelf" gets a 400, and an empty path
    // fails the same way.
    return api::PlaceType{.type = "shelf",
                          .keys = {"path"},
                          .check = [](const api::AddPlaceRequest& r) { return r.path.starts_with("/"); },
                          .here_only = true,
                          .devices = {{"shelf", "shelf"}}};
  }

  // Make gives each record the same id, so a second shelf would share it with the first. The
  // test's second add is answered with QV-BACKUP-009.
  std::optional<std::string> OneOnly() const override { return "shelf"; }

  std::unique_ptr<backup::Place> Open(const PlaceRec& rec, const PlaceWorld&) const override {
    auto f = backup::NewLocal(rec.id, rec.kind, rec.path);
    // Open has no way to return an error, so a folder that can't be opened becomes a DownPlace
    // that carries the reason.
    if (!f) return std::make_unique<DownPlace>(rec.id, rec.kind, f.error());
    return std::move(*f);
  }

  base::Result<PlaceRec> Make(const base::Context&, const api::Json& req, const PlaceWorld&) const override {
    PlaceRec rec;
    rec.id = rec.type = rec.kind = "shelf";
    // The path is not checked again here; a relative one is refused by the check in Request.
    rec.path = ReqText(req, "path");
    return rec;
  }

  void Show(const PlaceRec& rec, const PlaceWorld&, api::Json& v) const override { v["path"] = rec.path; }
};

class ShelfPlace : public fixture::DaemonFixture {
 protected:
  void SetUp() override {
    RegisterPlaceKind(std::make_unique<ShelfKind>());
    // The idle runtime takes the place of the sandbox's. A tick of 24 hours is far longer than the
    // test, so timed work is not expected to add objects to the one counted later.
    more_hooks = [](Hooks& h) {
      h.backup_runtime = fixture::IdleBackupRuntime();
      h.backup_tick = std::chrono::hours(24);
    };
    // The routes below name the app by its id, a1, and the client names it blog.
    Project p = App("a1", "blog");
    p.kind = "node";
    WriteRecord(p);
    MakeRelease("a1");
    dir.Write("data/projects/a1/releases/1-ab/server.js", "console.log('hi')\n");
    dir.Write("data/projects/a1/data/notes/one.txt", "first note\n");
  }
  // This body runs before the base fixture is torn down, so the daemon is closed while the
  // fixture's members still exist. d is null when a test ended before Start.
  ~ShelfPlace() override {
    if (d) (void)d->Close();
    d.reset();
  }

  std::string Sock() { return cfg.run_dir + "/daemon.sock"; }
};

// A root that can't be opened gives an empty list instead of throwing, since the iterator is made
// with an error code.
std::vector<std::string> Objects(const std::string& root) {
  std::vector<std::string> names;
  std::error_code ec;
  for (auto& e : fs::recursive_directory_iterator(root, ec))
    if (e.path().extension() == ".backup") names.push_back(e.path().string());
  return names;
}

TEST_F(ShelfPlace, AKindOnlyATestKnowsIsAddedBackedUpToAndListed) {
  Start();
  const std::string shelf = dir / "shelf";
  fs::create_directories(shelf);

  // Only this computer: nothing protects against a dying disk.
  auto prot = fixture::Call(Sock(), "GET", "/v1/projects/a1/protection");
  ASSERT_EQ(prot.status, 200) << prot.body.dump();
  // The fallback is true, so an answer without the field fails here; the later check for true
  // falls back to false for the same reason.
  EXPECT_FALSE(prot.body["covers"].value("disk", true)) << prot.body.dump();

  // The kind's own shape decides what the route takes.
  auto bad = fixture::Call(Sock(), "POST", "/v1/places", Json{{"type", "shelf"}, {"path", "shelf"}}.dump());
  EXPECT_EQ(bad.status, 400) << bad.body.dump();
  auto added = fixture::Call(Sock(), "POST", "/v1/places", Json{{"type", "shelf"}, {"path", shelf}}.dump());
  ASSERT_EQ(added.status, 200) << added.body.dump();
  EXPECT_EQ(added.body.value("label", ""), "Shelf") << added.body.dump();
  EXPECT_EQ(added.body.value("path", ""), shelf) << added.body.dump();
  auto again = fixture::Call(Sock(), "POST", "/v1/places", Json{{"type", "shelf"}, {"path", shelf}}.dump());
  // The id is searched for in the whole body, so the check doesn't depend on the field that holds
  // it.
  EXPECT_NE(again.body.dump().find("QV-BACKUP-009"), std::string::npos) << again.body.dump();

  auto r = fixture::RunClient(Sock(), {"backup", "blog"});
  ASSERT_EQ(r.exit.Status(), 0) << r.out << r.err;
  ASSERT_EQ(Objects(shelf).size(), 1u) << r.out;

  auto places = fixture::Call(Sock(), "GET", "/v1/places");
  ASSERT_EQ(places.status, 200) << places.body.dump();
  // One place was added and two are listed: the shelf comes second, after one that was there
  // without being added.
  ASSERT_EQ(places.body["places"].size(), 2u) << places.body.dump();
  const auto& at = places.body["places"][1];
  EXPECT_EQ(at.value("id", ""), "shelf");
  EXPECT_EQ(at.value("kind", ""), "shelf");
  EXPECT_EQ(at.value("state", ""), "ok") << places.body.dump();
  r = fixture::RunClient(Sock(), {"places"});
  ASSERT_EQ(r.exit.Status(), 0) << r.out << r.err;
  EXPECT_NE(r.out.find("shelf  Shelf  " + shelf), std::string::npos) << r.out;

  // What the kind says it protects against counts now.
  prot = fixture::Call(Sock(), "GET", "/v1/projects/a1/protection");
  // Same route and app as at the start; adding the shelf and backing up to it came between the two
  // answers.
  EXPECT_TRUE(prot.body["covers"].value("disk", false)) << prot.body.dump();
  EXPECT_EQ(prot.body.value("next_step", ""), "Keep copies on another machine you paired, or a storage bucket you own");
}

}  // namespace
}  // namespace qv::daemon
