// A hosted project taken into an app's Backend, against stand-ins of every
// side: the hosted project's Postgres (Debian's Postgres 15 over TLS with a
// certificate made for the test, holding a small project with grants,
// policies, default privileges, quoted and hostile role names, dollar-quoted
// bodies and an app trigger on the sign-in users), its HTTPS API
// (testing/hosted_peer.py), the app's own database (another Postgres 15,
// made as the Backend's database is, with the sign-in and storage tables
// its services would have made) and the app's gateway (an HTTP server that
// records what the copy gives it and keeps it in the storage tables). The
// app's database container is this computer: its commands run here with
// its socket and certificate paths mapped into the test's folder.
#include "cmd/qvd/daemon/hosted/import/import.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <csignal>
#include <set>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "base/files.h"
#include "base/hex.h"
#include "base/http/server.h"
#include "base/json_value.h"
#include "base/log.h"
#include "base/process.h"
#include "cmd/qvd/daemon/testing/fixture_test.h"
#include "cmd/qvd/daemon/model/record.h"
#include "cmd/qvd/daemon/model/registry.h"
#include "core/errors/errors.h"
#include "qvd/backup/dump.h"
#include "qvd/backup/errors.h"
#include "qvd/frontdoor/lan/ca.h"
#include "qvd/signin/gatekeeper.h"
#include "testing/cert.h"
#include "testing/local_user.h"
#include "testing/loopback.h"
#include "testing/postgres.h"
#include "testing/python_peer.h"
#include "testing/status.h"
#include "testing/temp_dir.h"

namespace qv::daemon {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace json = base::json;
using qv::testing::TestPostgres;

const HostedDomains kDomains{.project = "supabase.test", .pooler = "pooler.supabase.test"};

TEST(ParseImportURL, PoolerAndDirectStringsAndWhatIsRefused) {
  struct Case {
    std::string url;
    bool ok;
    std::string user = "", password = "", host = "", port = "", db = "", base = "";
  };
  const std::vector<Case> cases = {
      {"  postgresql://postgres.abcdefghij:p%40ss@aws-0-eu.pooler.supabase.test:6543/app?sslmode=require ", true,
       "postgres.abcdefghij", "p@ss", "aws-0-eu.pooler.supabase.test", "6543", "app", "https://abcdefghij.supabase.test"},
      {"postgres://postgres:pw@db.abcdefghij.supabase.test", true, "postgres", "pw", "db.abcdefghij.supabase.test",
       "5432", "postgres", "https://abcdefghij.supabase.test"},
      {"POSTGRESQL://postgres:pw@DB.ABCDEFGHIJ.SUPABASE.TEST/", true, "postgres", "pw", "db.abcdefghij.supabase.test",
       "5432", "postgres", "https://abcdefghij.supabase.test"},
      // A pooler user on a direct host takes the reference from the host.
      {"postgresql://postgres.zzzzzzzz:pw@db.abcdefghij.supabase.test:5432/postgres", true, "postgres.zzzzzzzz", "pw",
       "db.abcdefghij.supabase.test", "5432", "postgres", "https://abcdefghij.supabase.test"},
      {"postgresql://postgres.ABCDEFGHIJ:pw@x.pooler.supabase.test/postgres", false},
      {"postgresql://postgres.abcdefg:pw@x.pooler.supabase.test/postgres", false},
      {"postgresql://postgres." + std::string(41, 'a') + ":pw@x.pooler.supabase.test/postgres", false},
      {"postgresql://postgres." + std::string(40, 'a') + ":pw@x.pooler.supabase.test/postgres", true,
       "postgres." + std::string(40, 'a'), "pw", "x.pooler.supabase.test", "5432", "postgres",
       "https://" + std::string(40, 'a') + ".supabase.test"},
      {"postgresql://postgres.abcdefghij@x.pooler.supabase.test/postgres", false},
      {"postgresql://x.pooler.supabase.test/postgres", false},
      {"mysql://postgres.abcdefghij:pw@x.pooler.supabase.test/postgres", false},
      {"postgresql://postgres:pw@api.abcdefghij.supabase.test/postgres", false},
      {"postgresql://postgres:pw@db.abcdefghij.elsewhere.test/postgres", false},
      {"postgresql://postgres.abcdefghij:pw@x.pooler.supabase.test:ab/postgres", false},
      {"not a url at all", false},
  };
  for (const Case& c : cases) {
    auto s = ParseImportURL(c.url, kDomains);
    ASSERT_EQ(s.has_value(), c.ok) << c.url;
    if (!s) continue;
    EXPECT_EQ(s->user, c.user) << c.url;
    EXPECT_EQ(s->password, c.password) << c.url;
    EXPECT_EQ(s->host, c.host) << c.url;
    EXPECT_EQ(s->port, c.port) << c.url;
    EXPECT_EQ(s->db, c.db) << c.url;
    EXPECT_EQ(s->base, c.base) << c.url;
  }
  EXPECT_EQ(ObjectPath("photos", "2024/summer trip/a b.png"), "photos/2024/summer%20trip/a%20b.png");
  EXPECT_EQ(Plural(1, "sign-in user", "sign-in users"), "1 sign-in user");
  EXPECT_EQ(Plural(3, "table", "tables"), "3 tables");
}

// ---- the relay --------------------------------------------------------------------------

// A TCP peer on loopback that echoes what it is sent.
class Echo {
 public:
  Echo() {
    auto l = testing::ListenLoopback(&port_);
    if (!l) return;
    fd_ = std::move(*l);
    t_ = std::thread([this] {
      for (;;) {
        const int c = ::accept(fd_.Get(), nullptr, nullptr);
        if (c < 0) return;
        std::lock_guard lk(mu_);
        conns_.emplace_back([c] {
          char b[4096];
          for (ssize_t n; (n = ::read(c, b, sizeof b)) > 0;)
            if (::send(c, b, size_t(n), MSG_NOSIGNAL) != n) break;
          ::close(c);
        });
      }
    });
  }
  ~Echo() {
    ::shutdown(fd_.Get(), SHUT_RDWR);
    t_.join();
    std::lock_guard lk(mu_);
    for (auto& c : conns_) c.join();
  }
  int Port() const { return port_; }

 private:
  int port_ = 0;
  base::Fd fd_;
  std::thread t_;
  std::mutex mu_;
  std::vector<std::thread> conns_;
};

base::Result<base::Fd> Connect(const std::string& ip, int port) {
  return signin::DialTCP(base::Context::Background(), ip, port, 5000ms);
}

struct LogCapture {
  LogCapture() {
    base::SetLogSink([this](std::string_view l) {
      std::lock_guard lk(mu);
      text += l;
    });
  }
  ~LogCapture() { base::SetLogSink(nullptr); }
  std::string Text() {
    std::lock_guard lk(mu);
    return text;
  }
  std::mutex mu;
  std::string text;
};

TEST(ImportRelay, OnlyTheDatabaseIsRelayedAndClosingCutsEverything) {
  LogCapture logs;
  Echo echo;
  ASSERT_GT(echo.Port(), 0);
  std::mutex mu;
  std::vector<std::pair<int, int>> opened;
  std::string db_ip = "127.0.0.2";  // not this test's address: refused
  RelayUses u{
      .log = base::Logger(),
      .daemon_ctx = [] { return base::Context::Background(); },
      .listen = [](const std::string&, int, int) { return testing::ListenLoopback(); },
      .net = [&](const base::Context&, int index, int port) {
        std::lock_guard lk(mu);
        opened.emplace_back(index, port);
        return base::Ok();
      },
      .db_ip = [&](const std::string&) {
        std::lock_guard lk(mu);
        return db_ip;
      },
      .dial = nullptr,
  };
  auto relay = ImportRelay::Open(u, "abcdefgh", 7, "127.0.0.1", echo.Port());
  ASSERT_TRUE(IsOk(relay));
  EXPECT_EQ((*relay)->Address(), "127.0.0.1");
  const int port = (*relay)->Port();
  {
    std::lock_guard lk(mu);
    EXPECT_EQ(opened, (std::vector<std::pair<int, int>>{{7, port}}));
  }
  auto refused = Connect("127.0.0.1", port);
  ASSERT_TRUE(IsOk(refused));
  char b[16];
  EXPECT_EQ(::read(refused->Get(), b, sizeof b), 0) << "closed without a byte";
  EXPECT_NE(logs.Text().find("qvd: import relay of abcdefgh: a connection from 127.0.0.1 refused (not its database)"),
            std::string::npos)
      << logs.Text();

  {
    std::lock_guard lk(mu);
    db_ip = "127.0.0.1";
  }
  auto c = Connect("127.0.0.1", port);
  ASSERT_TRUE(IsOk(c));
  ASSERT_EQ(::send(c->Get(), "hello", 5, MSG_NOSIGNAL), 5);
  std::string got;
  while (got.size() < 5) {
    const ssize_t n = ::read(c->Get(), b, sizeof b);
    if (n <= 0) break;
    got.append(b, size_t(n));
  }
  EXPECT_EQ(got, "hello");
  // Closed while the connection is open: it is cut, and the firewall's
  // opening goes.
  const auto t0 = std::chrono::steady_clock::now();
  (*relay)->Close();
  EXPECT_EQ(::read(c->Get(), b, sizeof b), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
  {
    std::lock_guard lk(mu);
    EXPECT_EQ(opened, (std::vector<std::pair<int, int>>{{7, port}, {7, 0}}));
  }
  EXPECT_FALSE(Connect("127.0.0.1", port)) << "nothing listens any more";

  // An upstream that doesn't answer: the connection is closed and logged.
  int dead_port = 0;
  {
    auto l = testing::ListenLoopback(&dead_port);
    ASSERT_TRUE(l);
  }  // closed again: nothing listens there
  u.dial = [](const base::Context&, const std::string& a, int p) { return Connect(a, p); };
  auto relay2 = ImportRelay::Open(u, "abcdefgh", 7, "127.0.0.1", dead_port);
  ASSERT_TRUE(IsOk(relay2));
  auto c2 = Connect("127.0.0.1", (*relay2)->Port());
  ASSERT_TRUE(IsOk(c2));
  EXPECT_EQ(::read(c2->Get(), b, sizeof b), 0);
  EXPECT_NE(logs.Text().find("qvd: import relay of abcdefgh: the Supabase project didn't answer"), std::string::npos);

  // A firewall that refuses the opening: no relay, the opening taken back.
  u.net = [&](const base::Context&, int index, int p) -> base::Status {
    std::lock_guard lk(mu);
    opened.emplace_back(index, p);
    if (p != 0) return base::New("nft: no");
    return base::Ok();
  };
  {
    std::lock_guard lk(mu);
    opened.clear();
  }
  auto none = ImportRelay::Open(u, "abcdefgh", 9, "127.0.0.1", echo.Port());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "nft: no");
  std::lock_guard lk(mu);
  ASSERT_EQ(opened.size(), 2u);
  EXPECT_EQ(opened[1], (std::pair<int, int>{9, 0}));
}

// ---- the hosted project's API ------------------------------------------------------

const char* kRef = "abcdefghij";
const char* kAPIHost = "abcdefghij.supabase.test";
const char* kPoolerHost = "aws-0-eu.pooler.supabase.test";
// Shaped like a JSON web token, so it goes as a Bearer too.
const char* kHostedKey = "eyJhbGciOiJIUzI1NiJ9.eyJyb2xlIjoic2VydmljZV9yb2xlIn0.c2lnbmVk";

// The hosted API stand-in with a certificate for the project's names.
class HostedAPI {
 public:
  HostedAPI(const std::string& dir, const json::Value& project) {
    cert_ = testing::MakeSelfSigned(
        "hosted", std::string("DNS:") + kAPIHost + ", DNS:" + kPoolerHost + ", DNS:db." + kRef + ".supabase.test");
    ca_ = dir + "/hosted-ca.pem";
    key_ = dir + "/hosted-key.pem";
    const std::string pj = dir + "/project.json";
    if (!base::WriteFileAtomic(ca_, cert_.cert_pem, 0644) || !base::WriteFileAtomic(key_, cert_.key_pem, 0600) ||
        !base::WriteFileAtomic(pj, json::Marshal(project), 0644))
      return;
    peer_.Start({QV_HOSTED_PEER_SCRIPT, ca_, key_, pj});
  }
  int Port() const { return peer_.Port(); }
  const std::string& CA() const { return ca_; }
  const std::string& Key() const { return key_; }
  const testing::TestCert& Cert() const { return cert_; }
  // The hosted network as the import reaches it: every name of the
  // project resolves to db_addr, which is public here; port 443 is the API.
  HostedNet Net(std::string db_addr) const {
    HostedNet n;
    n.net.resolve = [db_addr](const base::Context&, const std::string&) -> base::Result<std::vector<std::string>> {
      return std::vector<std::string>{db_addr};
    };
    n.net.addr_ok = [](std::string_view) { return true; };
    n.dial = [port = Port()](const base::Context&, const std::string& addr, int p) {
      return Connect(p == 443 ? "127.0.0.1" : addr, p == 443 ? port : p);
    };
    n.roots = ca_;
    return n;
  }
  json::Value Control(const std::string& method, const std::string& path, const std::string& body = "") {
    HostedClient c(Net("127.0.0.1"));
    json::Value out;
    json::Value b = body.empty() ? json::Value() : *json::ParseStrict(body);
    (void)c.JSON(base::Context::Background(), method, std::string("https://") + kAPIHost + "/_peer/" + path, "",
                 body.empty() ? nullptr : &b, &out);
    return out;
  }

 private:
  testing::TestCert cert_;
  std::string ca_, key_;
  testing::PythonPeer peer_;
};

json::Value HostedProject() {
  return {
      {"key", kHostedKey},
      {"buckets",
       {{{"id", "photos"},
         {"name", "photos"},
         {"public", true},
         {"file_size_limit", 1048576},
         {"allowed_mime_types", {"image/png", "text/plain"}}},
        {{"id", "docs"}, {"name", "docs"}, {"public", false}}}},
      {"files",
       {{{"bucket", "photos"}, {"path", "top.png"}, {"text", "PNG top"}, {"type", "image/png"}},
        {{"bucket", "photos"}, {"path", "2024/x.txt"}, {"text", "plain words"}},
        {{"bucket", "photos"}, {"path", "2024/summer trip/a b.png"}, {"text", "PNG summer"}, {"type", "image/png"}},
        {{"bucket", "docs"}, {"path", "readme.md"}, {"text", "# hello"}, {"type", "text/markdown"}}}},
      {"settings",
       {{"external", {{"email", true}, {"github", true}, {"phone", true}, {"google", true}, {"apple", false}}},
        {"mailer_autoconfirm", true}}},
  };
}

TEST(HostedClient, KeysStatusesAndAnswersThatArentTheAPI) {
  if (::access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "needs python3";
  testing::TempDir dir{"qvhosted"};
  HostedAPI api(dir.path(), HostedProject());
  ASSERT_GT(api.Port(), 0);
  const base::Context bg = base::Context::Background();
  const std::string base = std::string("https://") + kAPIHost;
  HostedClient c(api.Net("127.0.0.1"));
  json::Value v;
  ASSERT_TRUE(IsOk(c.JSON(bg, "GET", base + "/storage/v1/bucket", kHostedKey, nullptr, &v)));
  EXPECT_EQ(v.size(), 2u);
  EXPECT_FALSE(c.JSON(bg, "GET", base + "/auth/v1/settings", "plainkey", nullptr, &v)) << "401";
  json::Value reqs = api.Control("GET", "requests");
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0]["apikey"], kHostedKey);
  EXPECT_EQ(reqs[0]["authorization"], std::string("Bearer ") + kHostedKey);
  EXPECT_EQ(reqs[1]["apikey"], "plainkey");
  EXPECT_EQ(reqs[1]["authorization"], "") << "a key that isn't a token goes only as apikey";

  struct Case {
    int status;
    std::string want;
  };
  for (const Case& k : std::vector<Case>{{401, "the Supabase project refused the secret key"},
                                         {403, "the Supabase project refused the secret key"},
                                         {500, "the Supabase project answered 500"},
                                         {200, "the Supabase project answered something that isn't its Storage API"}}) {
    api.Control("POST", "fail", json::Marshal(json::Value{{"path", "/auth"}, {"status", k.status}, {"count", 1}}));
    base::Status st = c.JSON(bg, "GET", base + "/auth/v1/settings", kHostedKey, nullptr, &v);
    ASSERT_FALSE(st) << k.status;
    EXPECT_EQ(st.error().Message(), k.want);
  }
  // A name that resolves to a private address is never dialled.
  HostedNet priv = api.Net("10.1.2.3");
  priv.net.addr_ok = nullptr;
  bool dialled = false;
  priv.dial = [&](const base::Context&, const std::string&, int) -> base::Result<base::Fd> {
    dialled = true;
    return base::New("no");
  };
  base::Status st = HostedClient(priv).JSON(bg, "GET", base + "/storage/v1/bucket", kHostedKey, nullptr, &v);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), std::string(kAPIHost) + " isn't a public address here");
  EXPECT_FALSE(dialled);
  // A server whose certificate isn't for the name: no answer.
  HostedNet other = api.Net("127.0.0.1");
  other.roots = "";
  st = HostedClient(other).JSON(bg, "GET", base + "/storage/v1/bucket", kHostedKey, nullptr, &v);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "the Supabase project didn't answer");
}


// ---- the whole import ------------------------------------------------------------------

std::string ErrID(const base::Err& e) {
  const auto* ce = base::As<errors::Error>(e);
  return ce ? ce->id : "plain: " + e.Message();
}
std::string Sentence(const base::Err& e) {
  const auto* ce = base::As<errors::Error>(e);
  return ce ? ce->sentence : e.Message();
}

const char* kHostedPassword = "hosted-pw-7Qz";
const std::string kHostile = "x\"; DROP TABLE extensions.keep; --";

// The sign-in service's tables, on both sides: what its own migrations
// make.
const std::string kSignInSQL = R"SQL(
CREATE SCHEMA auth;
CREATE TABLE auth.users (id uuid PRIMARY KEY, email text, encrypted_password text,
  created_at timestamptz DEFAULT now(), updated_at timestamptz);
CREATE TABLE auth.identities (id text PRIMARY KEY, user_id uuid NOT NULL REFERENCES auth.users(id),
  provider text NOT NULL, identity_data jsonb);
CREATE FUNCTION auth.uid() RETURNS uuid LANGUAGE sql STABLE
  AS $$ SELECT nullif(current_setting('request.jwt.claim.sub', true), '')::uuid $$;
)SQL";

// The hosted project: its platform schemas as the hosted service has them,
// and the app's own schemas with everything a dump's access rules can name.
const std::string kHostedSQL = std::string(R"SQL(
CREATE ROLE "postgres.abcdefghij" LOGIN SUPERUSER PASSWORD ')SQL") + kHostedPassword + R"SQL(';
CREATE ROLE postgres NOLOGIN;
CREATE ROLE anon NOLOGIN;
CREATE ROLE authenticated NOLOGIN;
CREATE ROLE service_role NOLOGIN;
CREATE ROLE "Report Reader" NOLOGIN;
CREATE ROLE "x""; DROP TABLE extensions.keep; --" NOLOGIN;
CREATE SCHEMA extensions;
CREATE EXTENSION citext WITH SCHEMA extensions;
)SQL" + kSignInSQL + R"SQL(
CREATE FUNCTION auth.touch() RETURNS trigger LANGUAGE plpgsql AS $$BEGIN NEW.updated_at := now(); RETURN NEW; END$$;
CREATE TRIGGER touch BEFORE UPDATE ON auth.users FOR EACH ROW EXECUTE FUNCTION auth.touch();
CREATE TABLE public.profiles (id uuid PRIMARY KEY REFERENCES auth.users(id), email extensions.citext);
CREATE TABLE public.notes (id serial PRIMARY KEY, owner uuid REFERENCES public.profiles(id), body text);
ALTER TABLE public.notes ENABLE ROW LEVEL SECURITY;
CREATE POLICY "owners read" ON public.notes AS PERMISSIVE FOR SELECT TO authenticated USING (owner = auth.uid());
GRANT SELECT ON public.notes TO "Report Reader";
GRANT SELECT ON public.profiles TO "x""; DROP TABLE extensions.keep; --";
ALTER DEFAULT PRIVILEGES FOR ROLE "postgres.abcdefghij" IN SCHEMA public GRANT SELECT ON TABLES TO "Report Reader";
CREATE FUNCTION public.handle_new_user() RETURNS trigger LANGUAGE plpgsql SECURITY DEFINER SET search_path = ''
AS $fn$
BEGIN
  -- GRANT SELECT ON public.notes TO mallory;
  INSERT INTO public.profiles (id, email) VALUES (NEW.id, NEW.email);
  RETURN NEW;
END
$fn$;
COMMENT ON FUNCTION public.handle_new_user() IS 'GRANT ALL ON public.notes TO mallory';
CREATE TRIGGER on_auth_user_created AFTER INSERT ON auth.users FOR EACH ROW EXECUTE FUNCTION public.handle_new_user();
CREATE SCHEMA "Shop";
CREATE TABLE "Shop"."Orders" (id int PRIMARY KEY, item text);
INSERT INTO "Shop"."Orders" VALUES (1, 'tea'), (2, 'cake');
INSERT INTO auth.users (id, email, encrypted_password) VALUES
  ('11111111-1111-1111-1111-111111111111', 'ada@example.test', '$2a$10$adahash'),
  ('22222222-2222-2222-2222-222222222222', 'bob@example.test', '$2a$10$bobhash');
INSERT INTO auth.identities VALUES
  ('i1', '11111111-1111-1111-1111-111111111111', 'email', '{"sub": "1"}'),
  ('i2', '22222222-2222-2222-2222-222222222222', 'github', '{}');
INSERT INTO public.notes (owner, body) VALUES
  ('11111111-1111-1111-1111-111111111111', 'first'), ('22222222-2222-2222-2222-222222222222', 'second'),
  ('11111111-1111-1111-1111-111111111111', 'third');
)SQL";

// The app's Backend database as its services leave it: the service roles,
// the sign-in and storage tables, and a table the hostile name aims at.
const std::string kAppSQL = kSignInSQL + R"SQL(
CREATE ROLE postgres NOLOGIN;
CREATE ROLE anon NOLOGIN;
CREATE ROLE authenticated NOLOGIN;
CREATE ROLE service_role NOLOGIN;
CREATE SCHEMA extensions;
CREATE TABLE extensions.keep (x int);
CREATE SCHEMA storage;
CREATE TABLE storage.buckets (id text PRIMARY KEY, name text, public boolean,
  created_at timestamptz DEFAULT now(), updated_at timestamptz DEFAULT now());
CREATE TABLE storage.objects (bucket_id text, name text, created_at timestamptz DEFAULT now(),
  updated_at timestamptz DEFAULT now(), PRIMARY KEY (bucket_id, name));
)SQL";

// What the app's gateway was given.
struct Upload {
  std::string path, type, body, app, key, upsert;
};

class ImportRoad : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!user_.Valid() || !TestPostgres::Available()) GTEST_SKIP() << "needs root and postgresql-15";
    if (::access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "needs python3";
    ::signal(SIGPIPE, SIG_IGN);
    // The two servers' users pass through the test's folder to their own.
    ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
    api_ = std::make_unique<HostedAPI>(dir_.path(), HostedProject());
    ASSERT_GT(api_->Port(), 0);
    // A loopback address of this test's own: the hosted server listens on
    // Postgres's own port there.
    const unsigned pid = static_cast<unsigned>(::getpid());
    hosted_addr_ = fmt::format("127.{}.{}.{}", 60 + pid % 100, 1 + (pid / 100) % 250, 1 + (pid / 25000) % 250);
    hosted_ = std::make_unique<TestPostgres>(user_, dir_ / "hosted");
    ASSERT_EQ(hosted_->Start("hosted-admin", hosted_addr_), "");
    const std::string crt = dir_ / "hosted/pg/server.crt", key = dir_ / "hosted/pg/server.key";
    ASSERT_TRUE(base::WriteFileAtomic(crt, api_->Cert().cert_pem, 0644));
    ASSERT_TRUE(base::WriteFileAtomic(key, api_->Cert().key_pem, 0600));
    ASSERT_EQ(::chown(key.c_str(), user_.uid(), user_.gid()), 0);
    for (const std::string& q : std::vector<std::string>{"ALTER SYSTEM SET ssl = on", "ALTER SYSTEM SET ssl_cert_file = '" + crt + "'",
                                 "ALTER SYSTEM SET ssl_key_file = '" + key + "'", "SELECT pg_reload_conf()"})
      ASSERT_TRUE(IsOk(hosted_->Sql(q))) << q;
    auto loaded = hosted_->Sql(kHostedSQL);
    ASSERT_TRUE(IsOk(loaded));

    app_ = std::make_unique<TestPostgres>(user_, dir_ / "app");
    ASSERT_EQ(app_->Start("app-db-pw"), "");
    ASSERT_EQ(app_->Create("app"), "");
    ASSERT_TRUE(IsOk(app_->Sql(kAppSQL, "app")));

    http::ServerOptions o;
    o.max_body = -1;
    o.handler = [this](const http::Request& r) { return Gateway(r); };
    auto g = http::Server::Start(std::move(o));
    ASSERT_TRUE(IsOk(g));
    gateway_ = std::move(*g);
    auto gp = gateway_->ListenTcp("127.0.0.1", 0);
    ASSERT_TRUE(IsOk(gp));
    gateway_port_ = *gp;

    data_ = dir_ / "data";
    apps_ = std::make_unique<AppRegistry>(data_ + "/projects", base::Logger::Discard());
    p_.id = "abcdefgh";
    p_.name = "shop";
    p_.kind = "node";
    DatabaseConf db;
    db.postgres = true;
    db.supabase = true;
    db.backend = true;
    p_.database = db;
    ASSERT_TRUE(IsOk(apps_->Lock().Insert(p_)));
    im_ = std::make_unique<HostedImports>(Uses());
  }
  void TearDown() override {
    if (gateway_) (void)gateway_->Close(base::Context::Background());
  }

  HostedImports::Uses Uses() {
    return HostedImports::Uses{
        .log = base::Logger(),
        .now = [] { return std::chrono::system_clock::now(); },
        .data_root = data_,
        .apps = *apps_,
        .domains = kDomains,
        .db_root = [this] { return api_->Cert().cert_pem; },
        .exec = [this](const base::Context& ctx, const std::string&, const std::vector<std::string>& args,
                       const std::vector<std::string>& env, base::Reader* in,
                       const std::function<void(std::string_view)>& out) { return InContainer(ctx, args, env, in, out); },
        .db_password = [this](const std::string&) -> base::Result<std::string> { return app_->Password(); },
        .lock_app = [this](const std::string&) -> std::function<void()> {
          locked_ = true;
          return [this] { locked_ = false; };
        },
        .with_database = [](const base::Context&, const std::string&, const std::function<base::Status()>& op) {
          return op();
        },
        .net_index = [](const std::string&) -> base::Result<int> { return 3; },
        .relay = {.log = base::Logger(),
                  .daemon_ctx = [] { return base::Context::Background(); },
                  .listen = [](const std::string&, int, int) { return testing::ListenLoopback(); },
                  .net = [this](const base::Context&, int index, int port) {
                    std::lock_guard lk(mu_);
                    firewall_.emplace_back(index, port);
                    return base::Ok();
                  },
                  .db_ip = [](const std::string&) { return std::string("127.0.0.1"); },
                  .dial = [](const base::Context&, const std::string& a, int p) { return Connect(a, p); }},
        .hosted = api_->Net(hosted_addr_),
        .room = [this] { return room_; },
        .secret_key = [](const std::string&) -> base::Result<std::string> { return std::string("sb_secret_own"); },
        .storage_up = [this](const base::Context&, const std::string&) {
          storage_ups_++;
          return base::Ok();
        },
        .gateway_url = [this] { return "http://127.0.0.1:" + std::to_string(gateway_port_); },
        .confirm_email = [this](const base::Context&, const std::string& app, bool confirm) {
          std::lock_guard lk(mu_);
          confirms_.push_back(app + (confirm ? " on" : " off"));
          return base::Ok();
        },
        .reload_schema = [this](const base::Context&, const std::string&) { reloads_++; },
        .mask = [](const std::string&, std::string_view t) { return std::string(t); },
        .page = 2,
    };
  }

  // A command of the app's database container, run here: its socket folder
  // and certificate path are the test's. Every one runs with the app's lock
  // held.
  base::Status InContainer(const base::Context& ctx, const std::vector<std::string>& args,
                           const std::vector<std::string>& env, base::Reader* in,
                           const std::function<void(std::string_view)>& out) {
    if (!locked_) return base::New("ran without the app's lock: " + args.front());
    auto map = [this](std::string s) {
      for (auto [from, to] : {std::pair<std::string, std::string>{"/var/run/postgresql", app_->Sock()},
                              {"/tmp/quorvane-import-ca.pem", dir_ / "container-ca.pem"}})
        for (size_t at; (at = s.find(from)) != std::string::npos;) s.replace(at, from.size(), to);
      return s;
    };
    base::Command c;
    const std::string& prog = args.front();
    if (prog == "psql" || prog == "pg_dump") {
      c.argv.push_back(TestPostgres::kBin + prog);
    } else if (prog == "tee" || prog == "rm") {
      c.argv.push_back("/usr/bin/" + prog);
    } else {
      return base::New("no " + prog + " in this container");
    }
    {
      std::lock_guard lk(mu_);
      ran_.push_back(prog + (args.size() > 1 ? " " + args[1] : ""));
    }
    for (size_t i = 1; i < args.size(); i++) c.argv.push_back(map(args[i]));
    c.env = {"PATH=/usr/bin:/bin", "LC_ALL=C"};
    for (const std::string& e : env) c.env.push_back(map(e));
    std::unique_ptr<base::Reader> wrapped;
    const bool load = prog == "psql" && std::find(args.begin(), args.end(), "-f") != args.end();
    if (load && load_input_) {
      wrapped = load_input_(in);
      in = wrapped.get();
    }
    c.in = in ? base::Input::Pipe() : base::Input::Null();
    c.out = base::Output::Pipe();
    c.err = base::Output::Capture(4096);
    auto p = c.Start(ctx);
    if (!p) return p.error();
    base::Err in_err;
    std::thread feed;
    if (in) {
      feed = std::thread([&] {
        std::string b(1 << 16, '\0');
        for (;;) {
          auto n = in->Read(b.data(), b.size());
          if (!n) in_err = n.error();
          if (!n || *n == 0 || !base::WriteAll((*p)->Stdin().Get(), std::string_view(b.data(), *n))) break;
        }
        // As the engine does: the end of the input, whatever ended it.
        (*p)->Stdin().Reset();
      });
    }
    std::string b(1 << 16, '\0');
    for (;;) {
      const ssize_t n = ::read((*p)->Stdout().Get(), b.data(), b.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      if (out) out(std::string_view(b.data(), size_t(n)));
    }
    auto r = (*p)->Wait();
    if (feed.joinable()) feed.join();
    if (!r) return r.error();
    if (r->stopped) return r->stopped;
    if (in_err) return in_err;
    if (!r->exit.Success()) return backup::ToolFailure(prog, r->err, r->exit.Status());
    return base::Ok();
  }

  http::Response Gateway(const http::Request& r) {
    Upload u{r.path, r.headers.Get("Content-Type"), r.body, r.headers.Get("X-Quorvane-Backend-App"),
             r.headers.Get("apikey"), r.headers.Get("x-upsert")};
    http::Response a;
    if (r.method != "POST" || r.path.rfind("/storage/v1/", 0) != 0) {
      a.status = 404;
      return a;
    }
    std::lock_guard lk(mu_);
    uploads_.push_back(u);
    if (r.path == "/storage/v1/bucket") {
      auto v = json::ParseStrict(r.body);
      const std::string id = v && v->contains("id") ? (*v)["id"].get<std::string>() : "";
      if (made_buckets_.count(id)) {
        a.status = 400;
        a.body = R"({"statusCode":"409","error":"Duplicate","message":"The resource already exists"})";
        return a;
      }
      made_buckets_.insert(id);
      (void)app_->Sql("INSERT INTO storage.buckets (id, name) VALUES ('" + id + "', '" + id + "')", "app");
      return a;
    }
    if (fail_objects_after_ >= 0 && objects_seen_++ >= fail_objects_after_) {
      a.status = 503;
      return a;
    }
    const std::string rest = *base::PercentUnescape(r.path.substr(std::string("/storage/v1/object/").size()));
    const std::string bucket = rest.substr(0, rest.find('/')), name = rest.substr(rest.find('/') + 1);
    (void)app_->Sql("INSERT INTO storage.objects (bucket_id, name) VALUES ('" + bucket + "', '" + name +
                        "') ON CONFLICT (bucket_id, name) DO UPDATE SET updated_at = now()",
                    "app");
    return a;
  }

  // One import to its end.
  base::Result<json::Value> Import(HostedImports& im, const std::string& key = kHostedKey) {
    json::Value in = {{"database_url", std::string("postgresql://postgres.") + kRef + ":" + kHostedPassword + "@" +
                                           kPoolerHost + ":5432/postgres"}};
    if (!key.empty()) in["service_key"] = key;
    QV_ASSIGN(auto run, im.StartImport(p_.id, in));
    return run(base::Context::Background());
  }
  base::Result<json::Value> Import() { return Import(*im_); }
  std::string App(const std::string& q) {
    auto r = app_->Sql(q, "app");
    return r ? *r : "error: " + r.error().Message();
  }

  testing::LocalUser user_;
  testing::TempDir dir_{"qvimport"};
  std::unique_ptr<HostedAPI> api_;
  std::string hosted_addr_;
  std::unique_ptr<TestPostgres> hosted_, app_;
  std::unique_ptr<http::Server> gateway_;
  int gateway_port_ = 0;
  std::string data_;
  std::unique_ptr<AppRegistry> apps_;
  daemon::Project p_;
  std::unique_ptr<HostedImports> im_;
  std::atomic<bool> locked_{false};
  std::atomic<int> storage_ups_{0}, reloads_{0};
  backup::Room room_{int64_t{1} << 40, int64_t{1} << 40};
  std::function<std::unique_ptr<base::Reader>(base::Reader*)> load_input_;
  std::mutex mu_;  // guards the records below
  std::vector<std::pair<int, int>> firewall_;
  std::vector<std::string> confirms_, ran_;
  std::vector<Upload> uploads_;
  std::set<std::string> made_buckets_;
  int fail_objects_after_ = -1, objects_seen_ = 0;
};

// Passes its input through and, after the marker, slips in a statement the
// server refuses.
class SlipIn final : public base::Reader {
 public:
  SlipIn(base::Reader* in, std::string after, std::string extra) : in_(in), after_(std::move(after)), extra_(std::move(extra)) {}
  base::Result<size_t> Read(char* buf, size_t n) override {
    if (!read_) {
      std::string b(1 << 16, '\0');
      for (;;) {
        QV_ASSIGN(size_t k, in_->Read(b.data(), b.size()));
        if (k == 0) break;
        text_.append(b.data(), k);
      }
      const size_t at = text_.find(after_);
      if (at != std::string::npos) text_.insert(at + after_.size(), extra_);
      read_ = true;
    }
    const size_t k = std::min(n, text_.size() - off_);
    std::copy_n(text_.data() + off_, k, buf);
    off_ += k;
    return k;
  }

 private:
  base::Reader* in_;
  std::string after_, extra_, text_;
  bool read_ = false;
  size_t off_ = 0;
};

// Gives the first half of its input, then fails.
class CutShort final : public base::Reader {
 public:
  explicit CutShort(base::Reader* in) : in_(in) {}
  base::Result<size_t> Read(char* buf, size_t n) override {
    if (given_ > 2000) return base::New("the import's files can't be read any more");
    QV_ASSIGN(size_t k, in_->Read(buf, std::min<size_t>(n, 512)));
    given_ += k;
    return k;
  }

 private:
  base::Reader* in_;
  size_t given_ = 0;
};

TEST_F(ImportRoad, AHostedProjectComesOverWholeAndAFailureHalfwayChangesNothing) {
  LogCapture logs;
  // An app that holds data already is refused before anything is read.
  ASSERT_EQ(App("INSERT INTO auth.users (id) VALUES (gen_random_uuid()); CREATE TABLE public.a (x int);"
                "CREATE TABLE public.b (x int); CREATE TABLE public.c (x int); SELECT 1"),
            "1\n");
  auto full = Import();
  ASSERT_FALSE(full);
  EXPECT_EQ(Sentence(full.error()),
            "shop's database already has 1 sign-in user and 3 tables. An import goes only into an empty database: "
            "use a new app, or empty this one first.");
  ASSERT_EQ(App("DELETE FROM auth.users; DROP TABLE public.a, public.b, public.c; SELECT 1"), "1\n");
  // A dump that outgrows this computer's room.
  room_ = {10, 10};
  auto roomless = Import();
  ASSERT_FALSE(roomless);
  EXPECT_EQ(Sentence(roomless.error()),
            "Reading the Supabase project stopped: this computer has no room for it. Nothing here was changed.");
  room_ = {int64_t{1} << 40, int64_t{1} << 40};
  // A hosted name that resolves to a private address.
  {
    HostedImports::Uses u = Uses();
    u.hosted.net.addr_ok = nullptr;
    HostedImports priv(std::move(u));
    auto r = Import(priv);
    ASSERT_FALSE(r);
    EXPECT_EQ(Sentence(r.error()), "Reading the Supabase project stopped: its address " + std::string(kPoolerHost) +
                                       " isn't a public one here. Nothing here was changed.");
  }

  // The copy stops at its second file: the files so far stay, the database
  // isn't touched.
  fail_objects_after_ = 1;
  auto copy_failed = Import();
  ASSERT_FALSE(copy_failed);
  EXPECT_EQ(ErrID(copy_failed.error()), "QV-DATABASE-031");
  EXPECT_NE(Sentence(copy_failed.error()).find("photos/2024/x.txt: the app's file storage answered 503"),
            std::string::npos)
      << Sentence(copy_failed.error());
  EXPECT_EQ(App("SELECT count(*) FROM pg_tables WHERE schemaname IN ('public', 'Shop')"), "0\n");
  EXPECT_TRUE(fs::exists(data_ + "/projects/abcdefgh/.import-files-started")) << "the marker keeps the copy's time";
  fail_objects_after_ = -1;

  // The load meets a statement the server refuses after the data went in,
  // then an input that ends early: each time nothing of it stays, not
  // even the roles it made.
  const std::string before = App("SELECT string_agg(rolname, ',' ORDER BY rolname) FROM pg_roles");
  for (int round = 0; round < 2; round++) {
    SCOPED_TRACE(round);
    load_input_ = [round](base::Reader* in) -> std::unique_ptr<base::Reader> {
      if (round == 0)
        return std::make_unique<SlipIn>(in, "SET session_replication_role = origin;\n", "SELECT no_such_thing();\n");
      return std::make_unique<CutShort>(in);
    };
    auto load_failed = Import();
    ASSERT_FALSE(load_failed);
    EXPECT_EQ(ErrID(load_failed.error()), "QV-DATABASE-030") << Sentence(load_failed.error());
    EXPECT_EQ(App("SELECT count(*) FROM pg_tables WHERE schemaname IN ('public', 'Shop')"), "0\n");
    EXPECT_EQ(App("SELECT count(*) FROM auth.users"), "0\n");
    EXPECT_EQ(App("SELECT string_agg(rolname, ',' ORDER BY rolname) FROM pg_roles"), before);
  }
  load_input_ = nullptr;

  // Then it comes over whole.
  {
    std::lock_guard lk(mu_);
    uploads_.clear();
    firewall_.clear();
    confirms_.clear();
  }
  auto done = Import();
  ASSERT_TRUE(IsOk(done));
  EXPECT_EQ(*done, json::Value({{"users", 2},
                                {"tables", 3},
                                {"buckets", 2},
                                {"files", 4},
                                {"confirm_email", false},
                                {"paste_again", {"github", "google"}},
                                {"not_here", {"phone"}}}));
  // Schema and rows.
  EXPECT_EQ(App("SELECT count(*) FROM public.profiles"), "2\n");
  EXPECT_EQ(App("SELECT string_agg(body, ',' ORDER BY id) FROM public.notes"), "first,second,third\n");
  EXPECT_EQ(App("SELECT string_agg(item, ',' ORDER BY id) FROM \"Shop\".\"Orders\""), "tea,cake\n");
  EXPECT_EQ(App("SELECT string_agg(email || ':' || encrypted_password, ',' ORDER BY email) FROM auth.users"),
            "ada@example.test:$2a$10$adahash,bob@example.test:$2a$10$bobhash\n");
  EXPECT_EQ(App("SELECT count(*) FROM auth.identities"), "2\n");
  EXPECT_EQ(App("SELECT extnamespace::regnamespace FROM pg_extension WHERE extname = 'citext'"), "extensions\n");
  // The roles the dump's grants, policy and default privileges name, made
  // without login; the hostile one as it is named, its table untouched;
  // none from a function's body or a comment's text.
  EXPECT_EQ(App("SELECT string_agg(rolname || ':' || rolcanlogin, ',' ORDER BY rolname COLLATE \"C\") FROM pg_roles "
                "WHERE rolname IN ('Report Reader', 'postgres.abcdefghij', 'mallory', '" + kHostile + "')"),
            "Report Reader:false,postgres.abcdefghij:false," + kHostile + ":false\n");
  EXPECT_EQ(App("SELECT count(*) FROM extensions.keep"), "0\n");
  EXPECT_EQ(App("SELECT has_table_privilege('Report Reader', 'public.notes', 'SELECT')::text || "
                "has_table_privilege('" + kHostile + "', 'public.profiles', 'SELECT')::text"),
            "truetrue\n");
  EXPECT_EQ(App("SELECT polname || ':' || array_to_string(polroles::regrole[], ',') FROM pg_policy"),
            "owners read:authenticated\n");
  // The app's trigger on the sign-in users came, the sign-in's own didn't;
  // its function runs as postgres now, and works.
  EXPECT_EQ(App("SELECT string_agg(tgname, ',') FROM pg_trigger WHERE tgrelid = 'auth.users'::regclass AND NOT "
                "tgisinternal"),
            "on_auth_user_created\n");
  EXPECT_EQ(App("SELECT pg_get_userbyid(proowner) FROM pg_proc WHERE proname = 'handle_new_user'"), "postgres\n");
  EXPECT_EQ(App("INSERT INTO auth.users (id, email) VALUES ('33333333-3333-3333-3333-333333333333', "
                "'cy@example.test'); SELECT email FROM public.profiles WHERE id = "
                "'33333333-3333-3333-3333-333333333333'"),
            "cy@example.test\n");

  // The files, through the app's gateway with the app's own key, in the
  // order of the walk, each name escaped and each type kept.
  {
    std::lock_guard lk(mu_);
    std::vector<std::string> got;
    for (const Upload& u : uploads_) {
      EXPECT_EQ(u.app, "abcdefgh");
      EXPECT_EQ(u.key, "sb_secret_own");
      EXPECT_EQ(u.upsert, "true");
      got.push_back(u.path + " " + u.type + " " + u.body);
    }
    EXPECT_EQ(got, (std::vector<std::string>{
                       "/storage/v1/bucket application/json "
                       R"({"id":"photos","name":"photos","public":true,"file_size_limit":1048576,)"
                       R"("allowed_mime_types":["image/png","text/plain"]})",
                       "/storage/v1/object/photos/top.png image/png PNG top",
                       "/storage/v1/object/photos/2024/x.txt application/octet-stream plain words",
                       "/storage/v1/object/photos/2024/summer%20trip/a%20b.png image/png PNG summer",
                       "/storage/v1/bucket application/json "
                       R"({"id":"docs","name":"docs","public":false,"file_size_limit":null,"allowed_mime_types":null})",
                       "/storage/v1/object/docs/readme.md text/markdown # hello",
                   }));
    EXPECT_EQ(confirms_, std::vector<std::string>{"abcdefgh off"});
    EXPECT_EQ(firewall_, (std::vector<std::pair<int, int>>{{3, firewall_[0].second}, {3, 0}}));
  }
  // Object lists came in pages: a full page asks for the next one.
  std::vector<std::string> lists;
  for (const json::Value& r : api_->Control("GET", "requests"))
    if (r["path"].get<std::string>().find("/object/list/") != std::string::npos &&
        r["body"].get<std::string>().find("\"prefix\":\"\"") != std::string::npos)
      lists.push_back(r["path"].get<std::string>() + " " + json::Marshal(json::ParseStrict(r["body"].get<std::string>())->at("offset")));
  EXPECT_EQ(std::vector<std::string>(lists.end() - 3, lists.end()),
            (std::vector<std::string>{"/storage/v1/object/list/photos 0", "/storage/v1/object/list/photos 2",
                                      "/storage/v1/object/list/docs 0"}));
  EXPECT_GE(storage_ups_.load(), 1);
  EXPECT_GE(reloads_.load(), 1);
  // Nothing of the import is left behind, and its password went nowhere.
  EXPECT_FALSE(fs::exists(data_ + "/projects/abcdefgh/.import-files-started"));
  for (const auto& e : fs::directory_iterator(data_ + "/projects/abcdefgh"))
    EXPECT_EQ(e.path().filename().string().rfind(".import-", 0), std::string::npos) << e.path();
  EXPECT_FALSE(fs::exists(dir_ / "container-ca.pem"));
  EXPECT_EQ(logs.Text().find(kHostedPassword), std::string::npos);
  EXPECT_NE(logs.Text().find("qvd: abcdefgh imported from Supabase: 2 users, 3 tables, 2 buckets, 4 files"),
            std::string::npos);

  // A finished import can't be run over again.
  auto again = Import(*im_, "");
  ASSERT_FALSE(again);
  EXPECT_EQ(ErrID(again.error()), "QV-DATABASE-028");
}

TEST_F(ImportRoad, WithoutAKeyOnlyTheDatabaseComes) {
  auto done = Import(*im_, "");
  ASSERT_TRUE(IsOk(done));
  EXPECT_EQ(*done, json::Value({{"users", 2}, {"tables", 3}, {"buckets", 0}, {"files", 0}}));
  std::lock_guard lk(mu_);
  EXPECT_TRUE(uploads_.empty());
  EXPECT_TRUE(confirms_.empty());
  EXPECT_EQ(storage_ups_.load(), 0);
}


// The certificate built in is the one the hosted service publishes for its
// databases, byte for byte: one certificate, whose fingerprint is the
// service's.
TEST(HostedRoot, TheBuiltInCertificateIsTheServicesOwn) {
  const std::string pem(kSupabaseRootCA);
  EXPECT_EQ(pem.size(), 1367u);
  EXPECT_EQ(lan::Fingerprint(pem),
            "80:70:25:AD:50:D4:ED:21:9D:2C:9C:7D:29:9C:00:4F:82:4E:B0:0C:F7:F6:5A:FE:F6:07:D0:7B:72:E6:CA:FA");
  size_t blocks = 0;
  for (size_t at = pem.find("-----BEGIN CERTIFICATE-----"); at != std::string::npos;
       at = pem.find("-----BEGIN CERTIFICATE-----", at + 1))
    blocks++;
  EXPECT_EQ(blocks, 1u);
}

// ---- through the daemon's API and the client ----------------------------------------

class ImportAPI : public fixture::DaemonFixture {
 protected:
  void SetUp() override {
    if (!fixture::HaveCurl()) GTEST_SKIP() << "curl is missing";
    for (auto [id, name, backend, storage_off] :
         {std::tuple{"aaaaaaaaaaaa", "notes", true, false}, std::tuple{"bbbbbbbbbbbb", "shop", false, false},
          std::tuple{"cccccccccccc", "docs", true, true}}) {
      Project p = App(id, name);
      p.kind = "node";
      p.database = DatabaseConf{};
      p.database->postgres = true;
      p.database->supabase = backend;
      p.database->backend = backend;
      p.database->storage_off = storage_off;
      WriteRecord(p);
    }
  }
  fixture::Answer Post(const std::string& id, const std::string& url, const std::string& key = "") {
    json::Value body = {{"database_url", url}};
    if (!key.empty()) body["service_key"] = key;
    return fixture::Call(sock, "POST", "/v1/projects/" + id + "/backend/import", json::Marshal(body));
  }
  std::string sock;
};

// What the daemon refuses at once, before anything is read (a root
// certificate the configuration names but that can't be read among it,
// for the configured one replaces the built-in one); the status of an app
// that never had an import; and the client, which asks for the connection
// string on its standard input, gets the same refusal.
TEST_F(ImportAPI, RefusalsComeAtOnceAndTheClientShowsThem) {
  const std::string url = std::string("postgresql://postgres.abcdefghij:pw@x.") + "pooler.supabase.com:5432/postgres";
  {
    cfg.hosted.db_root_ca = dir / "no-such-root.pem";
    Start();
    sock = cfg.run_dir + "/daemon.sock";
    fixture::Answer off = Post("bbbbbbbbbbbb", url);
    EXPECT_EQ(off.status, 422);
    EXPECT_EQ(off.body["id"], "QV-DATABASE-026");
    EXPECT_NE(off.body["sentence"].get<std::string>().find("backend shop on"), std::string::npos) << off.body.dump();
    EXPECT_EQ(Post("aaaaaaaaaaaa", "postgresql://someone:pw@db.example.net/postgres").body["id"], "QV-DATABASE-027");
    fixture::Answer no_storage = Post("cccccccccccc", url, "sb_secret_x");
    EXPECT_EQ(no_storage.body["id"], "QV-DATABASE-031");
    EXPECT_NE(no_storage.body["sentence"].get<std::string>().find("`quorvane backend docs storage on`"),
              std::string::npos);
    fixture::Answer no_root = Post("aaaaaaaaaaaa", url);
    EXPECT_EQ(no_root.body["id"], "QV-DATABASE-029");
    EXPECT_NE(no_root.body["sentence"].get<std::string>().find("hosted.db_root_ca names can't be read"),
              std::string::npos)
        << no_root.body.dump();
    fixture::Answer none = fixture::Call(sock, "GET", "/v1/projects/aaaaaaaaaaaa/backend/import");
    EXPECT_EQ(none.status, 200);
    EXPECT_EQ(none.body, nlohmann::ordered_json({{"state", "none"}}));
    EXPECT_EQ(fixture::Call(sock, "GET", "/v1/projects/zzzzzzzzzzzz/backend/import").status, 404);

    base::RunResult r = fixture::RunClient(sock, {"backend", "shop", "import"}, url + "\n\n");
    EXPECT_EQ(r.exit.code, 1);
    EXPECT_NE((r.out + r.err).find("QV-DATABASE-026"), std::string::npos) << r.out << r.err;
    (void)d->Close();
    d.reset();
  }
  // With none configured, the hosted service's own certificate, built in,
  // is trusted: the import is taken and runs.
  cfg.hosted.db_root_ca = "";
  Start();
  fixture::Answer taken = Post("aaaaaaaaaaaa", url);
  EXPECT_EQ(taken.status, 202) << taken.body.dump();
  EXPECT_EQ(taken.body, nlohmann::ordered_json({{"state", "running"}}));
  nlohmann::ordered_json status;
  for (int i = 0; i < 300; i++) {
    status = fixture::Call(sock, "GET", "/v1/projects/aaaaaaaaaaaa/backend/import").body;
    if (status.value("state", "") != "running") break;
    std::this_thread::sleep_for(100ms);
  }
  // This daemon has no sandbox to read the project in: the import fails,
  // and says what it was doing.
  EXPECT_EQ(status["state"], "failed") << status.dump();
  EXPECT_EQ(status["error"]["id"], "QV-MACHINE-004") << status.dump();
  EXPECT_NE(status["error"]["sentence"].get<std::string>().find("start the app's database"), std::string::npos)
      << status.dump();
}

}  // namespace
}  // namespace qv::daemon
