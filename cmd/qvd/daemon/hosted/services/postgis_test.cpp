/*
 * Checks how a request for PostGIS is decided and what it leaves behind. The first test feeds the
 * pure decision functions plain DatabaseConf values and compares the step each returns, with no
 * files or services involved. The fixture's test sends requests through AppServices::SetDatabase
 * against a registry in a temporary folder, then reads the stored record back to see which flags
 * changed. With no engine behind it, the second test covers refusals, record-only switches and the
 * state left by a move that can't begin.
 */
#include "cmd/qvd/daemon/hosted/services/postgis.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/files.h"
#include "cmd/qvd/daemon/model/record.h"
#include "cmd/qvd/daemon/model/registry.h"
#include "cmd/qvd/daemon/hosted/services/services.h"
#include "core/errors/errors.h"
#include "qvd/keys/keys.h"
#include "testing/temp_dir.h"

namespace qv::daemon {
namespace {

namespace fs = std::filesystem;

DatabaseConf Conf(bool postgres, bool postgis, bool supabase = false) {
  DatabaseConf c;
  c.postgres = postgres;
  c.postgis = postgis;
  c.supabase = supabase;
  return c;
}

TEST(PostGISSteps, WhatEachStateOfTheDatabaseAsksFor) {
  struct Case {
    const char* what;
    std::optional<DatabaseConf> db;
    bool on, has_data;
    PostGISStep want;
  };
  // The has_data column matters only in some states. With Postgres off on the plain image it
  // separates kStartFresh from kTurnOnThenMove, while with Postgres on both values give kMove, and
  // MoveStepFor below then tells an empty database from a full one. The Backend's image with
  // Postgres off gives kStartFresh even though data is kept.
  const Case cases[] = {
      {"no database at all, on", std::nullopt, true, false, PostGISStep::kStartFresh},
      {"off and empty", Conf(false, false), true, false, PostGISStep::kStartFresh},
      {"off with data kept", Conf(false, false), true, true, PostGISStep::kTurnOnThenMove},
      {"on with data", Conf(true, false), true, true, PostGISStep::kMove},
      {"on, nothing written yet", Conf(true, false), true, false, PostGISStep::kMove},
      {"on twice", Conf(true, true), true, true, PostGISStep::kNothing},
      {"off on PostGIS", Conf(true, true), false, true, PostGISStep::kRefuseOff},
      {"off on PostGIS whose Postgres is off", Conf(false, true), false, true, PostGISStep::kRefuseOff},
      {"off without PostGIS", Conf(true, false), false, true, PostGISStep::kNothing},
      {"the Backend's image, running", Conf(true, false, true), true, true, PostGISStep::kOnSupabase},
      {"the Backend's image, off with data", Conf(false, false, true), true, true, PostGISStep::kStartFresh},
  };
  // A case without a database is passed as a null pointer, and its text is printed on a mismatch
  // to tell which row failed.
  for (const Case& c : cases)
    EXPECT_EQ(PostGISStepFor(c.db ? &*c.db : nullptr, c.on, c.has_data), c.want) << c.what;

  EXPECT_EQ(MoveStepFor(nullptr, "postgis", true), MoveStep::kNothing);
  // The last one sets both postgis and supabase. ImageOf answers "supabase" for it, so the
  // Backend's image wins over the postgis flag and a move to "supabase" has nothing left to do,
  // whereas gis with data still needs kMove.
  DatabaseConf off = Conf(false, false), plain = Conf(true, false), gis = Conf(true, true), both = Conf(true, true, true);
  EXPECT_EQ(MoveStepFor(&off, "postgis", true), MoveStep::kNothing);
  EXPECT_EQ(MoveStepFor(&gis, "postgis", true), MoveStep::kNothing);
  EXPECT_EQ(MoveStepFor(&plain, "postgis", false), MoveStep::kFlagOnly);
  EXPECT_EQ(MoveStepFor(&plain, "postgis", true), MoveStep::kMove);
  EXPECT_EQ(MoveStepFor(&gis, "supabase", true), MoveStep::kMove);
  EXPECT_EQ(MoveStepFor(&both, "supabase", true), MoveStep::kNothing);
  EXPECT_EQ(ImageOf(&both, "postgres"), "supabase");
  EXPECT_EQ(MoveLabel("postgis"), "PostGIS");
  EXPECT_EQ(MoveLabel("supabase"), "Backend");
}

// Apps that aren't live, with no sandbox engine: a switch only changes the
// record, and a move that needs the engine fails before anything changes.
class PostGISSwitch : public ::testing::Test {
 protected:
  void SetUp() override {
    auto k = keys::Open(dir_ / "keys");
    auto s = keys::Open(dir_ / "secrets");
    // A fatal failure here also keeps the test body from running, so neither result is
    // dereferenced below unless both stores opened.
    ASSERT_TRUE(k && s);
    keys_ = std::move(*k);
    secrets_ = std::move(*s);
    // The callbacks capture raw pointers, so the stores have to outlive services_.
    keys::Store* ks = keys_.get();
    keys::Store* ss = secrets_.get();
    services_ = std::make_unique<AppServices>(AppServices::Uses{
        .log = base::Logger::Discard(),
        .data_root = dir_.path(),
        .apps = apps_,
        .secrets = [ss] { return ss; },
        .keys = [ks] { return ks; },
        .engine = nullptr,
        .up = {},
        .engine_down = [](base::Err e) { return base::Wrap(e, "sandbox engine unavailable"); },
        .images = {},
        .builder = nullptr,
        .pins = {},
        .job_runner = "",
        .mask = {},
        .owned_dir = {},
        .ready = {},
        .net_index = {},
        .copies = nullptr,
        .stop_left = {},
    });
  }
  Project Add(const std::string& id, const std::string& name, const std::string& kind,
              std::optional<DatabaseConf> db) {
    Project p;
    p.id = id;
    p.name = name;
    p.kind = kind;
    p.database = db;
    // Not an ASSERT, because those can't be used in a function that returns a value.
    EXPECT_TRUE(apps_.Lock().Insert(p));
    return p;
  }
  // Returns a copy of the record's database as it is now, so each call sees the latest switch. The
  // id must have been added first, since the lookup is dereferenced unchecked.
  std::optional<DatabaseConf> Db(const std::string& id) { return apps_.Get(id)->database; }
  // Turns a status into one comparable string: "ok", the catalogue id of an errors::Error, or the
  // plain message of other errors, so a failed comparison shows what went wrong.
  std::string Id(const base::Status& st) {
    if (st) return "ok";
    const auto* e = base::As<errors::Error>(st.error());
    return e ? e->id : st.error().Message();
  }

  // Members are destroyed in reverse order, so services_ goes first, then the stores and the
  // registry, and the folder they use goes last.
  testing::TempDir dir_{"qvpostgis"};
  AppRegistry apps_{dir_ / "projects", base::Logger::Discard()};
  std::unique_ptr<keys::Store> keys_, secrets_;
  std::unique_ptr<AppServices> services_;
};

TEST_F(PostGISSwitch, RefusalsChangeNothingAndAnEmptyDatabaseOnlyChangesItsRecord) {
  const base::Context bg = base::Context::Background();
  // A website has no app to use PostGIS on.
  Add("s1", "blog", "static", std::nullopt);
  base::Status st = services_->SetDatabase(bg, "s1", "postgis", true);
  ASSERT_EQ(Id(st), "QV-DATABASE-010");
  // Taken from the error in st, so it is read before st is assigned again.
  const auto* e = base::As<errors::Error>(st.error());
  EXPECT_NE(e->sentence.find("use PostGIS on its own"), std::string::npos) << e->sentence;
  EXPECT_NE(e->sentence.find("backend blog on`"), std::string::npos) << e->sentence;
  EXPECT_FALSE(Db("s1").has_value());

  // Off is refused once the database is on PostGIS, and nothing changes.
  Add("g1", "maps", "node", Conf(true, true));
  st = services_->SetDatabase(bg, "g1", "postgis", false);
  ASSERT_EQ(Id(st), "QV-DATABASE-014");
  EXPECT_NE(base::As<errors::Error>(st.error())->sentence.find("maps's database uses PostGIS, so it stays."),
            std::string::npos);
  EXPECT_TRUE(Db("g1")->postgis && Db("g1")->postgres);
  // On twice does nothing.
  EXPECT_EQ(Id(services_->SetDatabase(bg, "g1", "postgis", true)), "ok");

  // An app with no database gets a PostGIS one, started with the app.
  Add("n1", "shop", "node", std::nullopt);
  ASSERT_EQ(Id(services_->SetDatabase(bg, "n1", "postgis", true)), "ok");
  ASSERT_TRUE(Db("n1"));
  EXPECT_TRUE(Db("n1")->postgres && Db("n1")->postgis);
  // A named copy, because ImageOf takes a pointer and Db returns a temporary.
  DatabaseConf made = *Db("n1");
  EXPECT_EQ(ImageOf(&made, "postgres"), "postgis");

  // An on database that holds nothing yet only changes its image kind.
  Add("e1", "empty", "node", Conf(true, false));
  ASSERT_EQ(Id(services_->SetDatabase(bg, "e1", "postgis", true)), "ok");
  EXPECT_TRUE(Db("e1")->postgis);

  // One that holds data needs the engine for its move: without one the
  // error comes before anything changed, and no move folder is left.
  Add("d1", "full", "node", Conf(true, false));
  // The record equals e1's; what differs is this data folder with its PG_VERSION, which makes the
  // database count as holding data and turns a flag change into a real move.
  ASSERT_TRUE(base::MkdirAll(ServiceDataDir(dir_.path(), "d1", "postgres"), 0700));
  ASSERT_TRUE(base::WriteFileAtomic(ServiceDataDir(dir_.path(), "d1", "postgres") + "/PG_VERSION", "15\n", 0600));
  st = services_->SetDatabase(bg, "d1", "postgis", true);
  ASSERT_FALSE(st);
  // The text comes from the engine_down callback given in SetUp, which shows that the missing
  // engine is what stopped the move.
  EXPECT_NE(st.error().Message().find("sandbox engine unavailable"), std::string::npos) << st.error().Message();
  EXPECT_FALSE(Db("d1")->postgis);
  // Looks at the app folder's direct entries only. The iterator throws if that folder is missing,
  // so the check can't pass for lack of a folder.
  for (const auto& entry : fs::directory_iterator(dir_ / "projects/d1"))
    EXPECT_EQ(entry.path().filename().string().find(".postgis-"), std::string::npos) << entry.path();

  // Data kept while Postgres was off: turned on as it was, then the move
  // is what fails; Postgres stays on, on its old image.
  Add("k1", "kept", "node", Conf(false, false));
  ASSERT_TRUE(base::MkdirAll(ServiceDataDir(dir_.path(), "k1", "postgres"), 0700));
  ASSERT_TRUE(base::WriteFileAtomic(ServiceDataDir(dir_.path(), "k1", "postgres") + "/PG_VERSION", "15\n", 0600));
  ASSERT_FALSE(services_->SetDatabase(bg, "k1", "postgis", true));
  // The first half of kTurnOnThenMove stays in the record: postgres went from false to true, while
  // postgis is still false because the move failed.
  EXPECT_TRUE(Db("k1")->postgres);
  EXPECT_FALSE(Db("k1")->postgis);
}

}  // namespace
}  // namespace qv::daemon
