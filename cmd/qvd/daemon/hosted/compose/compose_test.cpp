/*
 * Checks the compose import and the switching of an app's services. The first test calls the
 * string helpers alone; the others use a fixture with a registry, two key stores and AppServices
 * over a temporary folder, and no engine. As the app isn't live, turning a service on only changes
 * what is stored. Failures are provoked with an app key named like a service's variable, which
 * makes the switch refuse that service.
 */
#include "cmd/qvd/daemon/hosted/compose/compose.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/files.h"
#include "cmd/qvd/daemon/model/record.h"
#include "cmd/qvd/daemon/model/registry.h"
#include "cmd/qvd/daemon/hosted/services/services.h"
#include "core/api/server.h"
#include "core/errors/errors.h"
#include "qvd/keys/keys.h"
#include "testing/status.h"
#include "testing/temp_dir.h"

namespace qv::daemon {
namespace {

namespace fs = std::filesystem;

// Of the URLs, one has a user, one has a password already and stays as it is, two have no login,
// and one is no URL at all. "app" is filled in as the user only where the Postgres URL has none.
TEST(ComposeImport, PasswordsGoIntoURLsOnlyWhereNoneIsAndLoginsAreComparedExactly) {
  struct Fill {
    const char* url;
    const char* want;
  };
  for (const Fill& f : std::initializer_list<Fill>{
           {"postgres://postgres@db:5432/postgres", "postgres://postgres:p%2Fw@db:5432/postgres"},
           {"postgres://postgres:set@db:5432/postgres", "postgres://postgres:set@db:5432/postgres"},
           {"postgres://db:5432/x?sslmode=disable", "postgres://app:p%2Fw@db:5432/x?sslmode=disable"},
           {"redis://redis:6379/0", "redis://:p%2Fw@redis:6379/0"},
           {"not a url", "not a url"},
       })
    EXPECT_EQ(WithPassword(f.url, "app", "p/w"), f.want) << f.url;
  EXPECT_EQ(CutName("a`b\tc"), "a?b?c");
  EXPECT_EQ(CutName(std::string(70, 'x')), std::string(60, 'x') + "…");

  DatabaseConf made;  // user app, database app
  // No user and no database in the file mean "postgres" for both, which must not pass as fitting
  // "app" and "app".
  detect::ComposePostgres none;
  EXPECT_EQ(ComposeLoginDiffers(&made, "kept", none),
            "a database login (user `postgres`, database `postgres`) other than the one this app's database was made "
            "with (user `app`, database `app`)");
  detect::ComposePostgres same{"app", "", "app", false};
  EXPECT_EQ(ComposeLoginDiffers(&made, "kept", same), "");
  same.password = "other";
  EXPECT_EQ(ComposeLoginDiffers(&made, "kept", same),
            "a database password other than the one this app's database was made with (user `app`, database `app`)");
  same.password = "kept";
  EXPECT_EQ(ComposeLoginDiffers(&made, "kept", same), "");
}

// An app that isn't live, with its two key stores.
class NotLiveApp : public ::testing::Test {
 protected:
  void SetUp() override {
    p_.id = "abcdefgh";
    p_.name = "shop";
    p_.kind = "image";
    ASSERT_TRUE(apps_.Lock().Insert(p_));
    auto k = keys::Open(dir_ / "keys");
    auto s = keys::Open(dir_ / "secrets");
    ASSERT_TRUE(k && s);
    keys_ = std::move(*k);
    secrets_ = std::move(*s);
    // Plain pointers for the callbacks below; the fixture owns the stores, and as services_ is
    // declared last it is destroyed before them.
    keys::Store* ks = keys_.get();
    keys::Store* ss = secrets_.get();
    // Not live: turning a service on only stores it.
    services_ = std::make_unique<AppServices>(AppServices::Uses{
        .log = base::Logger::Discard(),
        .data_root = dir_.path(),
        .apps = apps_,
        .secrets = [ss] { return ss; },
        .keys = [ks] { return ks; },
        .engine = nullptr,
        .up = {},
        .engine_down = [](base::Err e) { return e; },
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
  // An absent secret reads as "", so a comparison with "" shows that nothing is left.
  std::string Secret(const std::string& name) {
    auto v = secrets_->Values(p_.id, keys::kPrivate);
    auto it = v->find(name);
    return it == v->end() ? "" : it->second;
  }

  testing::TempDir dir_{"qvcompose"};
  AppRegistry apps_{dir_ / "projects", base::Logger::Discard()};
  Project p_;
  std::unique_ptr<keys::Store> keys_, secrets_;
  std::unique_ptr<AppServices> services_;
};

// The same file is imported four times: Redis is refused, then everything goes in, then nothing
// differs, and at last the password differs.
TEST_F(NotLiveApp, TakesTheDatabasesLoginURLsAndKeysOverAndUndoesItAllWhenRedisCantComeOn) {
  detect::ComposeApp c;
  c.file = "compose.yaml";
  c.service = "web";
  // No user and no database, so both become "postgres"; the password is the file's own.
  c.postgres = detect::ComposePostgres{"", "s3cret", "", false};
  c.redis = true;
  // The variables go different ways: two service URLs, a name the daemon sets itself, a short
  // value, a longer one, and a name no key may have.
  c.env = {{"DATABASE_URL", "postgres://postgres@db:5432/postgres", "postgres"},
           {"REDIS_URL", "redis://redis:6379/0", "redis"},
           {"PORT", "3000", ""},
           {"MODE", "prod", ""},
           {"SESSION_SECRET", "a-long-secret", ""},
           {"bad-name", "x", ""}};
  std::string said;
  auto log = [&](std::string_view l) { said += l; };

  // A key of the app named like Redis's own variable stops Redis; all of
  // Postgres's changes go back with it.
  ASSERT_TRUE(keys_->Set(p_.id, "REDIS_URL", keys::kPrivate, "mine"));
  base::Status st = ImportCompose(base::Context::Background(), *services_, p_.id, c, log);
  ASSERT_FALSE(st);
  EXPECT_EQ(base::As<errors::Error>(st.error())->id, "QV-DATABASE-007");
  auto back = apps_.Get(p_.id);
  // Postgres is turned on before Redis is tried, so these checks see its record, password and
  // folder taken back.
  EXPECT_FALSE(back->database.has_value());
  EXPECT_EQ(Secret("SERVICE_POSTGRES_PASSWORD"), "");
  EXPECT_FALSE(fs::exists(ServiceDataDir(dir_.path(), p_.id, "postgres")));
  EXPECT_TRUE(said.empty()) << said;

  ASSERT_TRUE(keys_->Delete(p_.id, "REDIS_URL"));
  // This works only because the failed run left no Postgres password: with one kept, ImportCompose
  // wouldn't turn Postgres on.
  st = ImportCompose(base::Context::Background(), *services_, p_.id, c, log);
  ASSERT_TRUE(IsOk(st));
  auto rec = apps_.Get(p_.id);
  ASSERT_TRUE(rec->database);
  EXPECT_TRUE(rec->database->postgres && rec->database->redis);
  EXPECT_EQ(rec->database->user, "postgres");
  EXPECT_EQ(rec->database->db, "postgres");
  EXPECT_EQ(Secret("SERVICE_POSTGRES_PASSWORD"), "s3cret");
  EXPECT_EQ(Secret("SERVICE_POSTGRES_URL"), "postgres://postgres:s3cret@db:5432/postgres");
  const std::string redis_pw = Secret("SERVICE_REDIS_PASSWORD");
  // The file gives Redis no password, so this one is made when the service is turned on.
  EXPECT_EQ(redis_pw.size(), 43u);
  EXPECT_EQ(Secret("SERVICE_REDIS_URL"), "redis://:" + redis_pw + "@redis:6379/0");
  auto env = services_->ServiceEnv(p_.id);
  ASSERT_TRUE(env);
  EXPECT_EQ((*env)[0], "DATABASE_URL=postgres://postgres:s3cret@db:5432/postgres");
  auto k = keys_->List(p_.id);
  ASSERT_TRUE(k);
  std::vector<std::string> listed;
  for (const auto& i : *k) listed.push_back(i.name + ":" + i.scope);
  // "prod" is under 8 characters and becomes public; the two URLs aren't listed, since they are
  // kept as service secrets.
  EXPECT_EQ(listed, (std::vector<std::string>{"MODE:public", "SESSION_SECRET:private"}));
  EXPECT_EQ(said, "Not taken from compose.yaml: PORT (Quorvane sets it), `bad-name` (not a key name)\n");

  // Publishing the same file again fits the database it made; another
  // password doesn't.
  said.clear();
  // Both services are on and the kept password is the file's, so nothing is switched; the two keys
  // exist and are passed over.
  EXPECT_TRUE(ImportCompose(base::Context::Background(), *services_, p_.id, c, log));
  // Refused while the login is compared, before anything is changed.
  c.postgres->password = "changed";
  st = ImportCompose(base::Context::Background(), *services_, p_.id, c, log);
  ASSERT_FALSE(st);
  const auto* e = base::As<errors::Error>(st.error());
  EXPECT_EQ(e->id, "QV-DETECT-003");
  EXPECT_NE(e->sentence.find("a database password other than the one"), std::string::npos) << e->sentence;
}

TEST_F(NotLiveApp, SwitchesRefuseWhatCantWorkAndOffKeepsTheDataFolder) {
  const base::Context bg = base::Context::Background();
  // Gives "ok", the catalogue id and sentence, or the plain message, so one comparison covers both
  // outcome and wording.
  auto id_of = [](const base::Status& st) {
    const auto* e = st ? nullptr : base::As<errors::Error>(st.error());
    return e ? e->id + " " + e->sentence : st ? "ok" : st.error().Message();
  };
  EXPECT_TRUE(base::Is(services_->SetDatabase(bg, p_.id, "rest", true).error(), api::ErrBadRequest));
  EXPECT_TRUE(base::Is(services_->SetDatabase(bg, p_.id, "mysql", true).error(), api::ErrBadRequest));
  // An own key named like the service's variable: Postgres is refused,
  // Redis is not.
  ASSERT_TRUE(keys_->Set(p_.id, "DATABASE_URL", keys::kPrivate, "postgres://elsewhere/x"));
  EXPECT_EQ(id_of(services_->SetDatabase(bg, p_.id, "postgres", true)),
            "QV-DATABASE-007 You have a key named `DATABASE_URL`, and Quorvane sets `DATABASE_URL` for Postgres. Remove "
            "your key first, then turn Postgres on.");
  EXPECT_EQ(id_of(services_->SetDatabase(bg, p_.id, "redis", true)), "ok");
  EXPECT_TRUE(apps_.Get(p_.id)->database->redis);
  // Off keeps what is on disk, and the view says so.
  ASSERT_TRUE(base::MkdirAll(ServiceDataDir(dir_.path(), p_.id, "redis"), 0700));
  EXPECT_EQ(id_of(services_->SetDatabase(bg, p_.id, "redis", false)), "ok");
  auto view = DatabaseView(*apps_.Get(p_.id), dir_.path());
  ASSERT_TRUE(view);
  EXPECT_FALSE(view->redis);
  // The app isn't live, so the test made the data folder itself; kept names a service that is off
  // while its folder exists.
  EXPECT_EQ(view->kept, std::vector<std::string>{"redis"});
  // A website has no app to use a service by itself; the command it is
  // pointed at names it as a shell takes it.
  for (auto [name, command] : {std::pair{"blog", "backend blog on"}, std::pair{"my blog", "backend abcdefgh on"}}) {
    // A name with a space isn't one shell word, so for "my blog" the app's id stands in the
    // command.
    ASSERT_TRUE(apps_.Update(p_.id, [&](Project& r) {
      r.kind = "static";
      r.name = name;
    }));
    // On and off are both refused; only the id is compared, being the first 15 characters.
    for (bool on : {true, false})
      EXPECT_EQ(id_of(services_->SetDatabase(bg, p_.id, "redis", on)).substr(0, 15), "QV-DATABASE-010");
    EXPECT_NE(id_of(services_->SetDatabase(bg, p_.id, "postgres", true)).find(command), std::string::npos) << name;
  }
}

// A file that asks for PostGIS beside a database the app has on already
// moves that database first; with nothing written yet only its image kind
// changes, and the move stays whatever follows.
TEST_F(NotLiveApp, AFileAskingForPostGISMovesTheDatabaseAlreadyOn) {
  ASSERT_TRUE(apps_.Update(p_.id, [](Project& r) { r.database = ServiceWith(nullptr, "postgres", true); }));
  detect::ComposeApp c;
  c.file = "compose.yaml";
  c.service = "web";
  // This login has to fit the database already on, or the import would stop with QV-DETECT-003
  // before the move.
  c.postgres = detect::ComposePostgres{"app", "", "app", true};
  c.redis = true;
  // Redis can't come on: the app's own key takes its variable.
  ASSERT_TRUE(keys_->Set(p_.id, "REDIS_URL", keys::kPrivate, "mine"));
  base::Status st = ImportCompose(base::Context::Background(), *services_, p_.id, c, [](std::string_view) {});
  ASSERT_FALSE(st);
  EXPECT_EQ(base::As<errors::Error>(st.error())->id, "QV-DATABASE-007");
  auto rec = apps_.Get(p_.id);
  // ImportCompose reads the record again after the move and takes its copy for undoing from that,
  // so putting the record back keeps postgis.
  EXPECT_TRUE(rec->database->postgres && rec->database->postgis);
  EXPECT_FALSE(rec->database->redis);
}

}  // namespace
}  // namespace qv::daemon
