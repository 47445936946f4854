// Read-only SQL and the database streams against a real Postgres: Debian's postgresql-15 on a socket
// folder of the test's own stands in for the app's database container, and
// the commands the daemon would run inside that container run here with
// the container's socket folder swapped for the test's. What keeps a query
// from writing is Postgres's own refusal, so every case below is judged by
// the server, and the data is read back by the owner afterwards.
#include "cmd/qvd/daemon/hosted/services/sql.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/process.h"
#include "base/http/server.h"
#include "cmd/qvd/daemon/hosted/dbconnect/dbconnect.h"
#include "cmd/qvd/daemon/testing/local_postgres_test.h"
#include "cmd/qvd/daemon/model/record.h"
#include "cmd/qvd/daemon/model/registry.h"
#include "cmd/qvd/daemon/hosted/services/services.h"
#include "cmd/qvd/daemon/testing/services_fixture_test.h"
#include "core/api/identity.h"
#include "core/errors/errors.h"
#include "qvd/build/source.h"
#include "qvd/keys/keys.h"
#include "qvd/runtime/image_store.h"
#include "testing/local_user.h"
#include "testing/postgres.h"
#include "testing/status.h"
#include "testing/temp_dir.h"

namespace qv::daemon {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using fixture::LocalPostgres;

std::string ErrorID(const base::Err& e) {
  const auto* c = base::As<errors::Error>(e);
  return c ? c->id + ": " + c->sentence : e.Message();
}

// The app "shop", its services over the engine above, and the Postgres
// that stands in for its database container (started by Run).
class ShopDatabase : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!user.Valid() || !testing::TestPostgres::Available() || ::access("/usr/bin/psql", X_OK) != 0)
      GTEST_SKIP() << "needs root and postgresql-15";
    p.id = "abcdefgh";
    p.name = "shop";
    p.kind = "node";
    ASSERT_TRUE(apps.Lock().Insert(p));
    auto opened = keys::Open(dir / "secrets");
    ASSERT_TRUE(IsOk(opened));
    secrets = std::move(*opened);
    ASSERT_TRUE(base::WriteFileAtomic(
        dir / "service-images.json",
        R"({"postgres":{"pin":"reg/postgres@sha256:1","ref":"quorvane.local/service/postgres@sha256:1"}})", 0600));
  }
  // The daemon's services, finding the database at host (its socket folder
  // when empty).
  AppServices& Services(const std::string& host = "") {
    engine = std::make_unique<LocalPostgres>(user, sock, host);
    services = std::make_unique<AppServices>(
        fixture::StandInServices(dir.path(), apps, secrets.get(), *engine, builder, 20s));
    return *services;
  }
  // Turns the app's Postgres on and starts it as the service image makes
  // it (owner app with the service's own password, database app), also on
  // tcp when given.
  void Run(const std::string& tcp = "") {
    ASSERT_TRUE(apps.Update(p.id, [](Project& r) { r.database = ServiceWith(nullptr, "postgres", true); }));
    auto pw = services->ServicePassword(p.id, "postgres", true);
    ASSERT_TRUE(pw);
    db = std::make_unique<testing::TestPostgres>(user, dir.path());
    ASSERT_EQ(db->Start(*pw, tcp), "");
    ASSERT_EQ(db->Create("app"), "");
  }

  const base::Context bg = base::Context::Background();
  testing::LocalUser user;
  testing::TempDir dir{"qvsql"};
  const std::string sock = dir / "sock";  // the database's socket folder
  AppRegistry apps{dir / "projects", base::Logger::Discard()};
  Project p;
  std::unique_ptr<keys::Store> secrets;
  build::Builder builder;
  std::unique_ptr<LocalPostgres> engine;
  std::unique_ptr<AppServices> services;
  std::unique_ptr<testing::TestPostgres> db;
};

TEST_F(ShopDatabase, PostgresItselfRefusesEveryWriteWhileSelectsAnswerInTheirShapeAndLimits) {
  ReadOnlySQL sql(apps, Services());

  // No Postgres turned on: nothing to read.
  auto none = sql.SQL(bg, p.id, "SELECT 1");
  ASSERT_FALSE(none);
  EXPECT_EQ(base::As<errors::Error>(none.error())->id, "QV-DATABASE-011");

  Run();
  auto owner = [&](const std::string& q) {
    auto r = db->Sql(q, "app");
    return r ? *r : "failed: " + r.error().Message();
  };
  ASSERT_EQ(owner("CREATE TABLE notes (id serial PRIMARY KEY, body text); INSERT INTO notes (body) VALUES ('one');"
                  "CREATE FUNCTION wipe() RETURNS int LANGUAGE sql SECURITY DEFINER AS 'DELETE FROM notes RETURNING 1';"
                  "GRANT EXECUTE ON FUNCTION wipe() TO PUBLIC;"
                  "CREATE SCHEMA auth; CREATE TABLE auth.users (email text); INSERT INTO auth.users VALUES ('a@b');"
                  "CREATE SCHEMA shop; CREATE TABLE shop.items (n int); INSERT INTO shop.items VALUES (7);"),
            "");
  ASSERT_TRUE(services->EnsureServices(bg, p.id, 3));

  // The first query meets no role, makes it and answers on its second try;
  // the query's trailing semicolons and blanks go.
  auto first = sql.SQL(bg, p.id, "SELECT 1 AS n;;  \n");
  ASSERT_TRUE(first) << ErrorID(first.error());
  EXPECT_EQ(first->dump(), R"({"columns":["n"],"rows":[["1"]],"truncated":false})");
  EXPECT_EQ(owner("SELECT rolsuper, rolcreaterole, rolconnlimit FROM pg_roles WHERE rolname = 'quorvane_ro'"), "f|f|3\n");

  struct Read {
    const char* query;
    const char* answer;
  };
  const Read reads[] = {
      {"SELECT id, body, NULL AS none, '' AS empty, E'a,\"b\"\\nc' AS odd FROM notes",
       R"({"columns":["id","body","none","empty","odd"],"rows":[["1","one",null,"","a,\"b\"\nc"]],"truncated":false})"},
      // A schema made after the role: the grants before each query reach it.
      {"SELECT n FROM shop.items", R"({"columns":["n"],"rows":[["7"]],"truncated":false})"},
      {"SELECT 1 AS a WHERE false", R"({"columns":["a"],"rows":[],"truncated":false})"},
  };
  for (const Read& r : reads) {
    auto got = sql.SQL(bg, p.id, r.query);
    ASSERT_TRUE(got) << r.query << ": " << ErrorID(got.error());
    EXPECT_EQ(got->dump(), r.answer) << r.query;
  }
  // 1000 rows fit; past them, and past 100 KiB, the answer is cut to whole
  // rows and says so.
  for (auto [query, rows, truncated] :
       {std::tuple{"SELECT g FROM generate_series(1, 1000) g", size_t{1000}, false},
        std::tuple{"SELECT g FROM generate_series(1, 5000) g", size_t{1000}, true}}) {
    auto got = sql.SQL(bg, p.id, query);
    ASSERT_TRUE(got) << ErrorID(got.error());
    EXPECT_EQ((*got)["rows"].size(), rows) << query;
    EXPECT_EQ((*got)["truncated"], truncated) << query;
  }
  auto big = sql.SQL(bg, p.id, "SELECT repeat('x', 1000) AS x FROM generate_series(1, 200)");
  ASSERT_TRUE(big) << ErrorID(big.error());
  EXPECT_EQ((*big)["truncated"], true);
  // 4 bytes of header, then 1003 a row: 102 whole rows in 102400 bytes.
  EXPECT_EQ((*big)["rows"].size(), 102u);
  for (const auto& row : (*big)["rows"]) EXPECT_EQ(row[0].get<std::string>().size(), 1000u);

  // Every write, however it is dressed, is refused by the server.
  const char* writes[] = {
      "DELETE FROM notes",
      "UPDATE notes SET body = 'two'",
      "WITH gone AS (DELETE FROM notes RETURNING *) SELECT * FROM gone",
      "SELECT wipe()",
      "SELECT nextval('notes_id_seq')",
      "SELECT 1; DELETE FROM notes",
      "CREATE TABLE more (a int)",
      "COPY notes TO STDOUT",
      "SET ROLE app",
      "SELECT set_config('transaction_read_only', 'off', true), (SELECT count(*) FROM (SELECT wipe()) w)",
      "SELECT 1) AS q; COMMIT; DELETE FROM notes; SELECT * FROM (SELECT 1",
      "SELECT pg_catalog.pg_terminate_backend(pid) FROM pg_catalog.pg_stat_activity WHERE usename = 'app'",
      "SELECT email FROM auth.users",
  };
  for (const char* w : writes) {
    auto got = sql.SQL(bg, p.id, w);
    ASSERT_FALSE(got) << w << " answered " << got->dump();
    const auto* e = base::As<errors::Error>(got.error());
    ASSERT_NE(e, nullptr) << w << ": " << got.error().Message();
    EXPECT_EQ(e->id, "QV-DATABASE-012") << w << ": " << e->sentence;
  }
  // A statement that is no query is refused for what it is, in Postgres's
  // own words, and none gets out of the read-only transaction.
  const std::pair<const char*, const char*> own_words[] = {
      {"INSERT INTO notes (body) VALUES ('two')", "cannot execute INSERT in a read-only transaction"},
      {"UPDATE notes SET body = 'two' RETURNING id", "cannot execute UPDATE in a read-only transaction"},
      {"DELETE FROM notes", "cannot execute DELETE in a read-only transaction"},
      {"CREATE TABLE more (a int)", "cannot execute CREATE TABLE in a read-only transaction"},
      {"TRUNCATE notes", "cannot execute TRUNCATE TABLE in a read-only transaction"},
      {"DO $$BEGIN INSERT INTO notes (body) VALUES ('two'); END$$", "cannot execute INSERT in a read-only transaction"},
      {"SELECT 1; INSERT INTO notes (body) VALUES ('two')", "cannot insert multiple commands into a prepared statement"},
      {"SET transaction_read_only = off", "transaction read-write mode must be set before any query"},
      {"COMMIT", "EXECUTE of transaction commands is not implemented"},
      {"SELEC 1", "syntax error at or near \"SELEC\""},
  };
  for (const auto& [query, reason] : own_words) {
    auto got = sql.SQL(bg, p.id, query);
    ASSERT_FALSE(got) << query << " answered " << got->dump();
    EXPECT_EQ(ErrorID(got.error()), "QV-DATABASE-012: The database didn't run the query: " + std::string(reason) +
                                        ". Nothing was changed.")
        << query;
  }
  // What a function may make in the transaction goes with its rollback.
  auto made = sql.SQL(bg, p.id, "SELECT lo_create(0)");
  ASSERT_TRUE(made) << ErrorID(made.error());
  EXPECT_EQ(owner("SELECT body FROM notes; SELECT count(*) FROM pg_tables WHERE tablename = 'more';"
                  "SELECT last_value FROM notes_id_seq; SELECT count(*) FROM pg_largeobject_metadata"),
            "one\n0\n1\n0\n")
      << "a refused write changed the data";

  // A query past its 10 seconds is stopped by the server.
  auto slow = sql.SQL(bg, p.id, "SELECT pg_sleep(12)");
  ASSERT_FALSE(slow);
  EXPECT_NE(base::As<errors::Error>(slow.error())->sentence.find("it ran longer than 10 seconds, so it was stopped"),
            std::string::npos)
      << ErrorID(slow.error());
}

// A client of the daemon's database streams, as `quorvane db connect`
// speaks: one WebSocket whose binary messages carry Postgres's bytes.
class StreamClient {
 public:
  explicit StreamClient(int port, const std::string& token) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
    std::string req = "GET /db HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                      "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
    if (!token.empty()) req += "X-Token: " + token + "\r\n";
    req += "\r\n";
    (void)::send(fd_, req.data(), req.size(), MSG_NOSIGNAL);
    while (head.find("\r\n\r\n") == std::string::npos) {
      char c;
      if (!ReadSome(&c, 1)) break;
      head += c;
    }
  }
  ~StreamClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  // Asks Postgres whether it speaks TLS, through the stream: "N" from this
  // Postgres while the stream is open, empty once it has ended. Once a
  // stream: Postgres takes the question only before a session's start.
  std::string Probe() {
    const std::string ask("\x00\x00\x00\x08\x04\xd2\x16\x2f", 8);
    std::string frame = "\x82";
    frame += static_cast<char>(0x80 | ask.size());
    frame += std::string(4, '\0');  // a mask of zeros leaves the bytes as they are
    frame += ask;
    if (::send(fd_, frame.data(), frame.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(frame.size())) return "";
    unsigned char h[2];
    if (!ReadSome(reinterpret_cast<char*>(h), 2) || h[0] != 0x82 || (h[1] & 0x7f) >= 126) return "";
    std::string body(h[1] & 0x7f, '\0');
    if (!body.empty() && !ReadSome(body.data(), body.size())) return "";
    return body;
  }
  // Whether the daemon ends the stream within the time: a close, then the
  // connection's end.
  bool Ends(std::chrono::seconds within) {
    const auto until = std::chrono::steady_clock::now() + within;
    while (std::chrono::steady_clock::now() < until) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 200) <= 0) continue;
      char buf[512];
      ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n <= 0) return true;
    }
    return false;
  }
  std::string head;

 private:
  bool ReadSome(char* at, size_t n) {
    while (n > 0) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 10000) <= 0) return false;
      ssize_t got = ::read(fd_, at, n);
      if (got <= 0) return false;
      at += got;
      n -= static_cast<size_t>(got);
    }
    return true;
  }
  int fd_ = -1;
};

// Streams opened with an access token end with it: refused once the token
// is gone, closed at its expiry by the daemon's clock and when it is
// revoked, while the streams of callers without a token stay.
// A move to PostGIS whose new database doesn't come up (this Postgres has
// no PostGIS to make) is taken back whole: the old data folder, the old
// image kind, the database stopped again as it was before, no move folder
// left, the rows as they were; one that was running runs again.
TEST_F(ShopDatabase, AMoveWhoseNewDatabaseFailsPutsTheOldDataAndImageBack) {
  ASSERT_TRUE(base::WriteFileAtomic(
      dir / "service-images.json",
      R"({"postgis":{"pin":"reg/postgis@sha256:2","ref":"quorvane.local/service/postgis@sha256:2"},)"
      R"("postgres":{"pin":"reg/postgres@sha256:1","ref":"quorvane.local/service/postgres@sha256:1"}})",
      0600));
  engine = std::make_unique<LocalPostgres>(user, sock);
  AppServices::Uses u = fixture::StandInServices(dir.path(), apps, secrets.get(), *engine, builder, 20s);
  u.pins = [] {
    return std::map<std::string, std::string>{{"postgres", "reg/postgres@sha256:1"},
                                              {"postgis", "reg/postgis@sha256:2"}};
  };
  u.net_index = [](const std::string&) -> base::Result<int> { return 3; };
  services = std::make_unique<AppServices>(std::move(u));
  Run();
  ASSERT_TRUE(db->Sql("CREATE TABLE notes (body text); INSERT INTO notes VALUES ('kept')", "app"));
  const std::string data = ServiceDataDir(dir.path(), p.id, "postgres");
  ASSERT_TRUE(base::MkdirAll(data, 0700));
  ASSERT_TRUE(base::WriteFileAtomic(data + "/marker", "old\n", 0600));

  for (bool was_running : {false, true}) {
    if (was_running) {
      ASSERT_TRUE(services->EnsureServices(bg, p.id, 3));
    }
    base::Status st = services->SetDatabase(bg, p.id, "postgis", true);
    ASSERT_FALSE(st) << was_running;
    const auto* e = base::As<errors::Error>(st.error());
    ASSERT_NE(e, nullptr) << st.error().Message();
    EXPECT_EQ(e->id, "QV-DATABASE-008");
    auto rec = apps.Get(p.id);
    EXPECT_TRUE(rec->database->postgres);
    EXPECT_FALSE(rec->database->postgis) << was_running;
    EXPECT_EQ(base::ReadFile(data + "/marker", 64).value_or(""), "old\n");
    for (const auto& entry : fs::directory_iterator(fs::path(dir.path()) / "projects" / p.id))
      EXPECT_FALSE(entry.path().filename().string().starts_with(".postgis-")) << entry.path();
    EXPECT_EQ(services->ServiceTracked(p.id, "postgres"), was_running);
    EXPECT_EQ(db->Sql("SELECT body FROM notes", "app").value_or(""), "kept\n");
  }
}

TEST_F(ShopDatabase, StreamsOfAnAccessTokenEndWithIt) {
  constexpr char kAt[] = "127.86.0.1";  // the database's address, on loopback
  AppServices& services = Services(kAt);
  Run(kAt);
  ASSERT_TRUE(services.EnsureServices(bg, p.id, 3));

  std::mutex mu;
  std::set<std::string> stored = {"laptop", "ci"};
  std::chrono::system_clock::time_point now = std::chrono::system_clock::now();
  const std::map<std::string, std::chrono::system_clock::time_point> expires = {{"laptop", now + 1h},
                                                                                {"ci", {}},
                                                                                {"gone", now + 1h}};
  StreamTokens tokens;
  tokens.live = [&](const std::string& name) {
    std::lock_guard l(mu);
    return stored.contains(name);
  };
  tokens.now = [&] {
    std::lock_guard l(mu);
    return now;
  };
  http::ServerOptions o;
  o.stream_handler = [&](const http::Request& r, http::Exchange& w) {
    base::Context ctx = bg;
    if (const std::string name = r.headers.Get("X-Token"); !name.empty()) {
      api::Grant g;
      g.name = name;
      g.expires = expires.at(name);
      ctx = api::WithGrant(api::WithPeer(bg, {}, std::string(api::kSessionToken) + name), g);
    }
    auto stream = DBConnectTo(ctx, apps, services, base::Logger::Discard(), tokens, p.id);
    if (!stream) {
      http::Headers h;
      h.Set("X-Error", ErrorID(stream.error()));
      (void)w.WriteHeader(401, h);
      return;
    }
    (*stream)->Serve(w, r, [] {});
  };
  auto server = http::Server::Start(std::move(o));
  ASSERT_TRUE(IsOk(server));
  auto port = (*server)->ListenTcp("127.0.0.1", 0);
  ASSERT_TRUE(IsOk(port));

  StreamClient mine(*port, ""), laptop(*port, "laptop"), ci(*port, "ci");
  for (StreamClient* c : {&mine, &laptop, &ci}) {
    ASSERT_TRUE(c->head.starts_with("HTTP/1.1 101")) << c->head;
    EXPECT_EQ(c->Probe(), "N");
  }
  EXPECT_EQ(DBOpen(p.id), 3);
  // A token that is already gone opens nothing and keeps no slot.
  StreamClient gone(*port, "gone");
  EXPECT_TRUE(gone.head.starts_with("HTTP/1.1 401")) << gone.head;
  EXPECT_NE(gone.head.find("QV-TOKENS-001"), std::string::npos) << gone.head;
  EXPECT_EQ(DBOpen(p.id), 3);

  // Past the laptop token's expiry its stream ends; the others go on.
  {
    std::lock_guard l(mu);
    now += 2h;
  }
  EXPECT_TRUE(laptop.Ends(10s));
  EXPECT_FALSE(ci.Ends(2s));
  EXPECT_FALSE(mine.Ends(2s));

  // Revoked, the ci token's stream ends as well.
  {
    std::lock_guard l(mu);
    stored.erase("ci");
  }
  DBCloseRevoked(std::set<std::string>{"laptop"});
  EXPECT_TRUE(ci.Ends(10s));
  // A token list that can't be read ends every token's stream, and no other.
  DBCloseRevoked(std::nullopt);
  EXPECT_FALSE(mine.Ends(2s));
  for (int i = 0; i < 50 && DBOpen(p.id) != 1; i++) std::this_thread::sleep_for(100ms);
  EXPECT_EQ(DBOpen(p.id), 1);
}

}  // namespace
}  // namespace qv::daemon
