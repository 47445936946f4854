#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/process.h"
#include "qvd/backend/signing.h"
#include "qvd/runtime/services.h"
#include "testing/status.h"
#include "testing/temp_dir.h"

namespace qv::runtime {
namespace {

namespace fs = std::filesystem;

const std::string kJWT(40, 'j');
const std::string kAnon = "aaa.bbb.ccc";
const std::string kServiceKey = "ddd.eee.fff";

std::string Key() {
  static const std::string k = *backend::NewSigningKey();
  return k;
}

// A run of service on network index 7 with exactly what it needs.
ServiceRun RunOf(const std::string& service) {
  ServiceRun r;
  r.Project = "abcdefgh";
  r.NetIndex = 7;
  r.Service = service;
  r.Image = "quorvane.local/service/x@sha256:00";
  r.LogPath = "/srv/p/services/" + service + ".log";
  r.PostgresUser = "app";
  r.PostgresDB = "app";
  auto [k, _] = KindOf(service);
  if (!k.DataDir.empty() || !k.ReadsFrom.empty()) r.DataDir = "/srv/p/services/" + service;
  if (service != "imgproxy" && service != "functions" && service != "meta" && service != "studio")
    r.Password = "p@ss word";
  if (service == "rest" || service == "auth" || service == "storage" || service == "realtime") {
    r.JWTSecret = kJWT;
    r.SigningKey = Key();
  }
  if (service == "auth") {
    r.Auth = AuthRun{};
    r.Auth->SiteURL = "https://shop.example.com:8443/";
    r.Auth->Redirects = {"https://shop.example.com", "https://shop.example.com/**"};
    r.Auth->SenderName = "Shop";
    r.Auth->RelayAddr = "10.92.7.1:2525";
    r.Auth->GateAddr = "10.92.7.1:3129";
    r.Auth->RelayUser = "abcdefgh";
    r.Auth->RelayPassword = std::string(43, 'r');
  }
  if (service == "storage") r.Storage = StorageRun{kAnon, kServiceKey, std::string(16, 's'), std::string(32, 'S'), 0.5};
  if (service == "realtime") r.Realtime = RealtimeRun{std::string(64, 'b'), std::string(16, 'e'), std::string(64, 'a')};
  if (service == "functions") r.Functions = FunctionsRun{{"MY_KEY=1", "OTHER=two"}};
  if (service == "meta" || service == "studio")
    r.Studio = StudioRun{"adminpw", std::string(32, 'c'), kJWT, kAnon, kServiceKey, "https://shop.example.com", "Shop\x01"};
  return r;
}

ServiceRun SupabasePG() {
  ServiceRun r = RunOf("postgres");
  r.Supabase = SupabaseRun{"adminpw", "/srv/p/services/supabase-files", 0.5};
  return r;
}

std::string Jwks() {
  auto k = backend::ParseSigningKey(Key());
  return backend::VerifyJWKS(k->Public(), kJWT);
}

TEST(BackendServiceSpec, EveryServiceOfTheSetIsDescribedWhenGivenExactlyWhatItNeeds) {
  for (const std::string& s : ServiceNames()) {
    auto spec = ServiceSpec(RunOf(s));
    ASSERT_TRUE(IsOk(spec)) << s;
    EXPECT_EQ(spec->Class, "runsc") << s;
    EXPECT_EQ(spec->ID, "quorvane-svc-abcdefgh-" + s);
  }
  auto pg = ServiceSpec(SupabasePG());
  ASSERT_TRUE(IsOk(pg));
}

// Each check in its order: a run broken in one way gives that check's
// sentence, whatever else about it is right.
TEST(BackendServiceSpec, ASecretOrSettingsRecordReachesOnlyItsOwnService) {
  const std::string jwt_msg =
      "runtime: the Data API, sign-in, storage and live updates need the app's JWT secret (32 characters at least), "
      "and only they";
  const std::string key_msg =
      "runtime: the Data API, sign-in, storage and live updates need the app's signing key, and only they";
  const std::string studio_keys = "runtime: Studio needs the database's admin password, the app's JWT secret and its keys";
  const std::string supa = "runtime: Supabase's Postgres needs its admin password and its files' own folder";
  struct Case {
    const char* what;
    std::function<ServiceRun()> run;
    std::string want;  // "" passes
  };
  const Case cases[] = {
      {"imgproxy with a password", [] { auto r = RunOf("imgproxy"); r.Password = "x"; return r; }, ""},
      {"rest with a data folder", [] { auto r = RunOf("rest"); r.DataDir = "/srv/x"; return r; }, ""},
      {"rest with a 31-character secret", [] { auto r = RunOf("rest"); r.JWTSecret.resize(31); return r; }, jwt_msg},
      {"rest with 32 and no key", [] { auto r = RunOf("rest"); r.JWTSecret.resize(32); r.SigningKey.clear(); return r; },
       key_msg},
      {"rest with a key that doesn't parse", [] { auto r = RunOf("rest"); r.SigningKey = std::string(43, '='); return r; },
       key_msg},
      {"redis with a JWT secret", [] { auto r = RunOf("redis"); r.JWTSecret = kJWT; return r; }, jwt_msg},
      {"redis with only a signing key", [] { auto r = RunOf("redis"); r.SigningKey = Key(); return r; }, key_msg},
      {"realtime without its secrets", [] { auto r = RunOf("realtime"); r.Realtime.reset(); return r; },
       "runtime: live updates need their secrets, and only they"},
      {"realtime with a 15-character key", [] { auto r = RunOf("realtime"); r.Realtime->EncKey.resize(15); return r; },
       "runtime: realtime needs its secret key base and admin secret (64 characters at least) and its 16-character key"},
      {"realtime with a quote in its base",
       [] { auto r = RunOf("realtime"); r.Realtime->SecretKeyBase[3] = '\''; return r; },
       "runtime: realtime needs its secret key base and admin secret (64 characters at least) and its 16-character key"},
      {"functions given to rest", [] { auto r = RunOf("rest"); r.Functions = FunctionsRun{}; return r; },
       "runtime: functions need their variables, and only they"},
      {"meta with only its key", [] { auto r = RunOf("meta"); r.Studio->AdminPassword.clear(); return r; }, ""},
      {"studio without the admin password", [] { auto r = RunOf("studio"); r.Studio->AdminPassword.clear(); return r; },
       studio_keys},
      {"studio with a short key", [] { auto r = RunOf("studio"); r.Studio->CryptoKey.resize(31); return r; },
       "runtime: Studio needs its 32-character key"},
      {"studio settings on rest", [] { auto r = RunOf("rest"); r.Studio = RunOf("studio").Studio; return r; },
       "runtime: Studio needs its settings, and only it"},
      {"storage with a token of two parts", [] { auto r = RunOf("storage"); r.Storage->AnonKey = "a.b"; return r; },
       "runtime: storage needs the app's anon and service_role JWTs"},
      {"storage with a short S3 id", [] { auto r = RunOf("storage"); r.Storage->S3KeyID.resize(15); return r; },
       "runtime: storage needs its S3 access key pair (16 and 32 characters at least)"},
      {"storage without settings", [] { auto r = RunOf("storage"); r.Storage.reset(); return r; },
       "runtime: storage needs its settings, and only it"},
      {"auth without settings", [] { auto r = RunOf("auth"); r.Auth.reset(); return r; },
       "runtime: sign-in needs its settings, and only it"},
      {"auth with a path in its address", [] { auto r = RunOf("auth"); r.Auth->SiteURL = "https://x.com/app"; return r; },
       "runtime: sign-in needs the app's address (http(s)://host)"},
      {"auth on ftp", [] { auto r = RunOf("auth"); r.Auth->SiteURL = "ftp://x.com"; return r; },
       "runtime: sign-in needs the app's address (http(s)://host)"},
      {"auth with a comma in a redirect",
       [] { auto r = RunOf("auth"); r.Auth->Redirects.push_back("https://a.com,https://b.com"); return r; },
       "runtime: sign-in: bad redirect \"https://a.com,https://b.com\""},
      {"auth without a gatekeeper port", [] { auto r = RunOf("auth"); r.Auth->GateAddr = "10.92.7.1"; return r; },
       "runtime: sign-in needs the daemon's relay and gatekeeper addresses"},
      {"auth with a colon in its relay user", [] { auto r = RunOf("auth"); r.Auth->RelayUser = "a:b"; return r; },
       "runtime: sign-in needs its relay login (a password of 32 characters at least)"},
      {"auth with a short relay password", [] { auto r = RunOf("auth"); r.Auth->RelayPassword.resize(31); return r; },
       "runtime: sign-in needs its relay login (a password of 32 characters at least)"},
      {"auth with a provider lacking its secret",
       [] { auto r = RunOf("auth"); r.Auth->GitHub = OAuthClient{"id", ""}; return r; },
       "runtime: sign-in: a provider needs its client ID and secret"},
      {"sign-in settings on rest", [] { auto r = RunOf("rest"); r.Auth = RunOf("auth").Auth; return r; },
       "runtime: sign-in needs its settings, and only it"},
      {"Supabase settings on redis", [] { auto r = RunOf("redis"); r.Supabase = SupabasePG().Supabase; return r; }, supa},
      {"Supabase files relative", [] { auto r = SupabasePG(); r.Supabase->Files = "srv/files"; return r; }, supa},
      {"Supabase files with a parent step", [] { auto r = SupabasePG(); r.Supabase->Files = "/srv/p/../f"; return r; },
       supa},
      {"Supabase files at the data folder", [] { auto r = SupabasePG(); r.Supabase->Files = r.DataDir; return r; }, supa},
      {"Supabase without its admin password",
       [] { auto r = SupabasePG(); r.Supabase->AdminPassword.clear(); return r; }, supa},
  };
  for (const Case& c : cases) {
    auto spec = ServiceSpec(c.run());
    if (c.want.empty()) {
      EXPECT_TRUE(IsOk(spec)) << c.what;
    } else {
      ASSERT_FALSE(spec) << c.what;
      EXPECT_EQ(spec.error().Message(), c.want) << c.what;
    }
  }
}

TEST(BackendServiceSpec, TheBackendsPostgresRunsTheImagesEntrypointWithItsFilesAndSettings) {
  auto spec = ServiceSpec(SupabasePG());
  ASSERT_TRUE(IsOk(spec));
  EXPECT_TRUE(spec->ImageCommand && spec->CmdArgs);
  EXPECT_EQ(spec->CPUs, 1.0);
  EXPECT_EQ(spec->Args, (std::vector<std::string>{"postgres", "-D", "/etc/postgresql", "-c", "cron.database_name=app",
                                                  "-c", "pg_net.database_name=app", "-c", "cron.use_background_workers=on",
                                                  "-c", "log_statement=none", "-c", "max_wal_size=128MB", "-c",
                                                  "min_wal_size=32MB", "-c", "wal_compression=lz4"}));
  EXPECT_EQ(spec->Env, (std::vector<std::string>{"POSTGRES_USER=supabase_admin", "POSTGRES_DB=app",
                                                 "POSTGRES_PASSWORD=adminpw", "PGDATA=/var/lib/postgresql/data"}));
  ASSERT_EQ(spec->Mounts.size(), 5u);
  EXPECT_EQ(spec->Mounts[0].Dest, "/var/lib/postgresql/data");
  const std::pair<std::string, std::string> files[] = {
      {"passwd", "/etc/passwd"},
      {"group", "/etc/group"},
      {"pg_hba.conf", "/etc/postgresql/pg_hba.conf"},
      {"pgsodium_root.key", "/etc/postgresql-custom/pgsodium_root.key"}};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(spec->Mounts[i + 1].Source, "/srv/p/services/supabase-files/" + files[i].first);
    EXPECT_EQ(spec->Mounts[i + 1].Dest, files[i].second);
    EXPECT_TRUE(spec->Mounts[i + 1].ReadOnly);
  }
  ServiceRun big = SupabasePG();
  big.Supabase->CPUs = 2;
  EXPECT_EQ(ServiceSpec(big)->CPUs, 2.0);
}

TEST(BackendServiceSpec, TheDataAPIAndStorageGetTheirDatabaseURLsAndTheKeySet) {
  auto rest = ServiceSpec(RunOf("rest"));
  ASSERT_TRUE(IsOk(rest));
  EXPECT_TRUE(rest->ImageCommand);
  EXPECT_EQ(rest->Env, (std::vector<std::string>{
                           "PGRST_DB_URI=postgres://authenticator:p%40ss%20word@10.92.7.250:5432/app?sslmode=disable",
                           "PGRST_DB_SCHEMAS=public,graphql_public", "PGRST_DB_ANON_ROLE=anon",
                           "PGRST_JWT_SECRET=" + Jwks(), "PGRST_DB_EXTRA_SEARCH_PATH=public,extensions",
                           "PGRST_DB_USE_LEGACY_GUCS=false", "PGRST_DB_MAX_ROWS=1000", "PGRST_SERVER_HOST=!4",
                           "PGRST_SERVER_PORT=3000"}));
  EXPECT_TRUE(rest->Mounts.empty());

  auto storage = ServiceSpec(RunOf("storage"));
  ASSERT_TRUE(IsOk(storage));
  EXPECT_EQ(storage->CPUs, 1.0);
  EXPECT_EQ(storage->Env,
            (std::vector<std::string>{
                "ANON_KEY=" + kAnon, "SERVICE_KEY=" + kServiceKey, "AUTH_JWT_SECRET=" + kJWT, "JWT_JWKS=" + Jwks(),
                "POSTGREST_URL=http://10.92.7.248:3000",
                "DATABASE_URL=postgres://supabase_storage_admin:p%40ss%20word@10.92.7.250:5432/app?sslmode=disable",
                "REQUEST_ALLOW_X_FORWARDED_PATH=true", "FILE_SIZE_LIMIT=1099511627776", "STORAGE_BACKEND=file",
                "GLOBAL_S3_BUCKET=stub", "FILE_STORAGE_BACKEND_PATH=/var/lib/storage", "TENANT_ID=stub",
                "REGION=local", "ENABLE_IMAGE_TRANSFORMATION=true", "IMGPROXY_URL=http://10.92.7.253:5001",
                "S3_PROTOCOL_ACCESS_KEY_ID=" + std::string(16, 's'),
                "S3_PROTOCOL_ACCESS_KEY_SECRET=" + std::string(32, 'S')}));
  ASSERT_EQ(storage->Mounts.size(), 1u);
  EXPECT_EQ(storage->Mounts[0].Dest, "/var/lib/storage");
  EXPECT_FALSE(storage->Mounts[0].ReadOnly);
  ServiceRun two = RunOf("storage");
  two.Storage->CPUs = 2;
  EXPECT_EQ(ServiceSpec(two)->CPUs, 2.0);

  // The image resizer reads storage's folder and nothing else.
  auto img = ServiceSpec(RunOf("imgproxy"));
  ASSERT_TRUE(IsOk(img));
  EXPECT_EQ(img->Env, (std::vector<std::string>{"IMGPROXY_BIND=:5001", "IMGPROXY_LOCAL_FILESYSTEM_ROOT=/",
                                                "IMGPROXY_ALLOWED_SOURCES=local://", "IMGPROXY_USE_ETAG=true",
                                                "IMGPROXY_AUTO_WEBP=true", "IMGPROXY_MAX_SRC_RESOLUTION=16.8"}));
  ASSERT_EQ(img->Mounts.size(), 1u);
  EXPECT_EQ(img->Mounts[0].Source, "/srv/p/services/imgproxy");
  EXPECT_EQ(img->Mounts[0].Dest, "/var/lib/storage");
  EXPECT_TRUE(img->Mounts[0].ReadOnly);
}

TEST(BackendServiceSpec, SignInGetsItsThirtyEntriesAndAProviderWithTheGatekeeperAsItsProxy) {
  auto auth = ServiceSpec(RunOf("auth"));
  ASSERT_TRUE(IsOk(auth));
  auto key = backend::ParseSigningKey(Key());
  const std::vector<std::string> want = {
      "GOTRUE_API_HOST=0.0.0.0",
      "GOTRUE_API_PORT=9999",
      "API_EXTERNAL_URL=https://shop.example.com:8443/auth/v1",
      "GOTRUE_DB_DRIVER=postgres",
      "GOTRUE_DB_DATABASE_URL=postgres://supabase_auth_admin:p%40ss%20word@10.92.7.250:5432/app?sslmode=disable",
      "GOTRUE_SITE_URL=https://shop.example.com:8443",
      "GOTRUE_URI_ALLOW_LIST=https://shop.example.com,https://shop.example.com/**",
      "GOTRUE_DISABLE_SIGNUP=false",
      "GOTRUE_JWT_ADMIN_ROLES=service_role",
      "GOTRUE_JWT_AUD=authenticated",
      "GOTRUE_JWT_DEFAULT_GROUP_NAME=authenticated",
      "GOTRUE_JWT_EXP=3600",
      "GOTRUE_JWT_SECRET=" + kJWT,
      "GOTRUE_JWT_KEYS=" + backend::AuthJWTKeys(*key, kJWT),
      "GOTRUE_JWT_ISSUER=https://shop.example.com:8443/auth/v1",
      "GOTRUE_EXTERNAL_EMAIL_ENABLED=true",
      "GOTRUE_EXTERNAL_ANONYMOUS_USERS_ENABLED=false",
      "GOTRUE_MAILER_AUTOCONFIRM=false",
      "GOTRUE_SMTP_ADMIN_EMAIL=no-reply@shop.example.com",
      "GOTRUE_SMTP_HOST=10.92.7.1",
      "GOTRUE_SMTP_PORT=2525",
      "GOTRUE_SMTP_USER=abcdefgh",
      "GOTRUE_SMTP_PASS=" + std::string(43, 'r'),
      "GOTRUE_SMTP_SENDER_NAME=Shop",
      "GOTRUE_MAILER_URLPATHS_INVITE=/auth/v1/verify",
      "GOTRUE_MAILER_URLPATHS_CONFIRMATION=/auth/v1/verify",
      "GOTRUE_MAILER_URLPATHS_RECOVERY=/auth/v1/verify",
      "GOTRUE_MAILER_URLPATHS_EMAIL_CHANGE=/auth/v1/verify",
      "GOTRUE_EXTERNAL_PHONE_ENABLED=false",
      "GOTRUE_SMS_AUTOCONFIRM=false",
  };
  EXPECT_EQ(auth->Env, want);
  EXPECT_TRUE(auth->Mounts.empty());

  ServiceRun gh = RunOf("auth");
  gh.Auth->GitHub = OAuthClient{"gh-id", "gh-secret"};
  gh.Auth->Redirects.clear();
  gh.Auth->Autoconfirm = true;
  auto with = ServiceSpec(gh);
  ASSERT_TRUE(IsOk(with));
  ASSERT_EQ(with->Env.size(), 38u);
  EXPECT_EQ(with->Env[6], "GOTRUE_URI_ALLOW_LIST=");
  EXPECT_EQ(with->Env[17], "GOTRUE_MAILER_AUTOCONFIRM=true");
  const std::string gate = "http://abcdefgh:" + std::string(43, 'r') + "@10.92.7.1:3129";
  EXPECT_EQ(std::vector<std::string>(with->Env.begin() + 30, with->Env.end()),
            (std::vector<std::string>{"GOTRUE_EXTERNAL_GITHUB_ENABLED=true", "GOTRUE_EXTERNAL_GITHUB_CLIENT_ID=gh-id",
                                      "GOTRUE_EXTERNAL_GITHUB_SECRET=gh-secret",
                                      "GOTRUE_EXTERNAL_GITHUB_REDIRECT_URI=https://shop.example.com:8443/auth/v1/callback",
                                      "HTTPS_PROXY=" + gate, "https_proxy=" + gate,
                                      "NO_PROXY=10.92.7.0/24,localhost,127.0.0.1",
                                      "no_proxy=10.92.7.0/24,localhost,127.0.0.1"}));
  gh.Auth->Google = OAuthClient{"g-id", "g-secret"};
  auto both = ServiceSpec(gh);
  ASSERT_TRUE(IsOk(both));
  ASSERT_EQ(both->Env.size(), 42u);
  EXPECT_EQ(both->Env[30], "GOTRUE_EXTERNAL_GOOGLE_ENABLED=true");
  EXPECT_EQ(both->Env[34], "GOTRUE_EXTERNAL_GITHUB_ENABLED=true");

  // An address without a host part of its own is refused; one without a
  // port names its host for the mail.
  ServiceRun plain = RunOf("auth");
  plain.Auth->SiteURL = "http://localhost";
  EXPECT_EQ(ServiceSpec(plain)->Env[18], "GOTRUE_SMTP_ADMIN_EMAIL=no-reply@localhost");
  plain.Auth->SiteURL = "https://:443";
  EXPECT_FALSE(ServiceSpec(plain));
}

TEST(BackendServiceSpec, LiveUpdatesFunctionsAndStudio) {
  auto rt = ServiceSpec(RunOf("realtime"));
  ASSERT_TRUE(IsOk(rt));
  EXPECT_FALSE(rt->ImageCommand);
  ASSERT_EQ(rt->Args.size(), 7u);
  EXPECT_EQ(std::vector<std::string>(rt->Args.begin(), rt->Args.begin() + 6),
            (std::vector<std::string>{"/usr/bin/tini", "-s", "-g", "--", "/bin/bash", "-c"}));
  EXPECT_EQ(rt->Args[6].find(kJWT), std::string::npos) << "the seed's secret is only in the seed file";
  EXPECT_EQ(rt->Cwd, "/app");
  ASSERT_EQ(rt->Env.size(), 23u);
  EXPECT_EQ(rt->Env[1], "DB_HOST=10.92.7.250");
  EXPECT_EQ(rt->Env[4], "DB_PASSWORD=p@ss word");
  EXPECT_EQ(rt->Env[10], "API_JWT_SECRET=" + std::string(64, 'a'));
  auto key = backend::ParseSigningKey(Key());
  EXPECT_EQ(rt->Env[11], "API_JWT_JWKS=" + backend::PublicJWKS(key->Public()));
  EXPECT_EQ(rt->Env[15], "DNS_NODES=''");
  EXPECT_EQ(rt->Env[22], "ERL_CRASH_DUMP=/tmp/erl_crash.dump");
  ASSERT_EQ(rt->Mounts.size(), 1u);
  EXPECT_EQ(rt->Mounts[0].Dest, "/seed");
  EXPECT_FALSE(rt->Mounts[0].ReadOnly);

  auto fn = ServiceSpec(RunOf("functions"));
  ASSERT_TRUE(IsOk(fn));
  EXPECT_TRUE(fn->ImageCommand && fn->CmdArgs);
  EXPECT_EQ(fn->Args, (std::vector<std::string>{"start", "--main-service", "/home/deno/functions/main", "--port",
                                                "9000", "--policy", "oneshot"}));
  EXPECT_EQ(fn->TmpMB, 192);
  EXPECT_EQ(fn->Env, (std::vector<std::string>{"DENO_DIR=/tmp/deno", "HOME=/tmp", "MY_KEY=1", "OTHER=two"}));
  ASSERT_EQ(fn->Mounts.size(), 1u);
  EXPECT_EQ(fn->Mounts[0].Dest, "/home/deno/functions");
  EXPECT_TRUE(fn->Mounts[0].ReadOnly);
  EXPECT_FALSE(fn->Network.NoEgress);

  auto meta = ServiceSpec(RunOf("meta"));
  ASSERT_TRUE(IsOk(meta));
  EXPECT_EQ(meta->Env, (std::vector<std::string>{"PG_META_HOST=0.0.0.0", "PG_META_PORT=8080",
                                                 "CRYPTO_KEY=" + std::string(32, 'c')}));

  auto studio = ServiceSpec(RunOf("studio"));
  ASSERT_TRUE(IsOk(studio));
  EXPECT_TRUE(studio->ImageCommand && studio->CmdArgs);
  ASSERT_EQ(studio->Args.size(), 3u);
  EXPECT_EQ(studio->Args[0], "node");
  EXPECT_EQ(studio->Args[1], "-e");
  EXPECT_EQ(studio->Env,
            (std::vector<std::string>{
                "HOSTNAME=0.0.0.0", "PORT=3000", "NEXT_TELEMETRY_DISABLED=1", "STUDIO_PG_META_URL=http://10.92.7.241:8080",
                "PG_META_CRYPTO_KEY=" + std::string(32, 'c'), "POSTGRES_HOST=10.92.7.250", "POSTGRES_PORT=5432",
                "POSTGRES_DB=app", "POSTGRES_USER_READ_WRITE=supabase_admin", "POSTGRES_PASSWORD=adminpw",
                "DEFAULT_ORGANIZATION_NAME=Shop", "DEFAULT_PROJECT_NAME=Shop", "SUPABASE_URL=http://127.0.0.1:8000",
                "SUPABASE_PUBLIC_URL=https://shop.example.com", "SUPABASE_ANON_KEY=" + kAnon,
                "SUPABASE_SERVICE_KEY=" + kServiceKey, "AUTH_JWT_SECRET=" + kJWT,
                "QV_STUDIO_ROUTES=" + StudioRoutes(7)}));
}

TEST(BackendServiceTexts, FilesWatchStatementsRoutesAndNames) {
  auto files = SupabaseFiles(220000, std::string(64, 'a'));
  ASSERT_EQ(files.size(), 4u);
  EXPECT_EQ(files["passwd"],
            "root:x:0:0:root:/root:/sbin/nologin\npostgres:x:220000:220000:PostgreSQL:/var/lib/postgresql:/sbin/nologin\n");
  EXPECT_EQ(files["group"], "root:x:0:\npostgres:x:220000:\n");
  EXPECT_EQ(files["pg_hba.conf"],
            "local all all scram-sha-256\nhost all all 0.0.0.0/0 scram-sha-256\nhost all all ::/0 scram-sha-256\n");
  EXPECT_EQ(files["pgsodium_root.key"].size(), 65u);

  auto sql = SupabaseWatchSQL("sh\"op");
  ASSERT_EQ(sql.size(), 6u);
  EXPECT_EQ(sql[1], "ALTER FUNCTION extensions.pgrst_ddl_watch_app() OWNER TO \"sh\"\"op\"");
  EXPECT_EQ(sql[3], "ALTER FUNCTION extensions.pgrst_drop_watch_app() OWNER TO \"sh\"\"op\"");
  EXPECT_TRUE(sql[0].starts_with("CREATE OR REPLACE FUNCTION extensions.pgrst_ddl_watch_app()"));
  EXPECT_NE(sql[2].find("pg_event_trigger_dropped_objects"), std::string::npos);
  EXPECT_NE(sql[4].find("ON ddl_command_end"), std::string::npos);
  EXPECT_NE(sql[5].find("ON sql_drop"), std::string::npos);

  EXPECT_EQ(StudioRoutes(7),
            R"({"/auth/v1/":"http://10.92.7.249:9999/","/graphql/v1":"http://10.92.7.248:3000/rpc/graphql",)"
            R"("/rest/v1/":"http://10.92.7.248:3000/","/storage/v1/":"http://10.92.7.252:5000/"})");
  EXPECT_EQ(StudioName("My\tShop\x7f"), "MyShop");
  EXPECT_EQ(StudioName("\x01\x02"), "app");
  EXPECT_EQ(StudioName("Café"), "Café");
  EXPECT_TRUE(FunctionsMain().starts_with(
      "// Written by Quorvane: runs this app's supabase/functions, one worker per call.\n"));
  EXPECT_EQ(ServiceIP(3, "rest"), "10.92.3.248");
  EXPECT_EQ(ServiceIP(3, "functions"), "10.92.3.240");
  EXPECT_EQ(ServiceIP(3, "nope"), "");
}

TEST(BackendServiceTexts, TheRealtimeSeedIsReplacedPrivateAndNeverFollowsALink) {
  testing::TempDir dir("qvseed");
  ASSERT_TRUE(base::WriteFileAtomic(dir / "tenant-secret", "old", 0644));
  ASSERT_TRUE(IsOk(WriteRealtimeSeed(dir.path(), "the-secret", -1)));
  EXPECT_EQ(*base::ReadFile(dir / "tenant-secret", 100), "the-secret");
  struct stat st {};
  ASSERT_EQ(::stat((dir / "tenant-secret").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_uid, ::geteuid());
  if (::geteuid() == 0) {
    ASSERT_TRUE(IsOk(WriteRealtimeSeed(dir.path(), "again", 221004)));
    ASSERT_EQ(::stat((dir / "tenant-secret").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 221004u);
    EXPECT_EQ(st.st_gid, 221004u);
  }
  // The seed folder given as a link is not opened.
  fs::create_symlink(dir.path(), dir / "link");
  EXPECT_FALSE(WriteRealtimeSeed(dir / "link", "x", -1));
}

// The two scripts run with the host's node: the functions router with
// stand-ins of the edge runtime's two globals, the Studio router in front
// of a loopback server standing in for the app's services.
class ServiceScripts : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::access("/usr/bin/node", X_OK) != 0) GTEST_SKIP() << "no node here (scripts/setup installs it)";
  }
  // What a script printed, run with a bound for a hang.
  base::RunResult Script(std::vector<std::string> argv) {
    base::Command c;
    c.argv = std::move(argv);
    c.env = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
    c.out = base::Output::Capture(1 << 20);
    c.err = base::Output::Capture(1 << 20);
    c.timeout = std::chrono::seconds(60);
    auto r = c.Run(base::Context::Background());
    EXPECT_TRUE(IsOk(r));
    return r ? *r : base::RunResult{};
  }
  testing::TempDir dir_{"qvscripts"};
};

TEST_F(ServiceScripts, TheFunctionsRouterServesAFunctionByItsFirstPathSegmentOnly) {
  ASSERT_TRUE(base::WriteFileAtomic(dir_ / "main.js", FunctionsMain(), 0644));
  // Deno.stat sees only fn/hello/index.ts; a worker answers with its path
  // and the variables it was given.
  const std::string script = R"js(
    let handler;
    globalThis.Deno = {
      env: { toObject: () => ({ DENO_DIR: '/tmp/deno', HOME: '/tmp', MY_KEY: '1' }) },
      stat: async (p) => { if (p === '/home/deno/functions/fn/hello/index.ts' || p === '/home/deno/functions/fn/bad/index.ts') return { isFile: true }; throw new Error('missing'); },
      serve: (h) => { handler = h; },
    };
    globalThis.EdgeRuntime = { userWorkers: { create: async (o) => {
      if (o.servicePath.endsWith('/bad')) throw new Error('boom');
      return { fetch: async (req) => new Response(JSON.stringify({ path: o.servicePath, url: req.url, mem: o.memoryLimitMb, env: o.envVars })) };
    } } };
    require(process.argv[1]);
    (async () => {
      const out = [];
      for (const p of ['/hello/world', '/-x', '/' + 'a'.repeat(65), '/', '/missing', '/bad']) {
        const r = await handler(new Request('http://functions:9000' + p));
        out.push([p.length > 20 ? 'long' : p, r.status, await r.text()]);
      }
      console.log(JSON.stringify(out));
    })();
  )js";
  base::RunResult r;
  ASSERT_NO_FATAL_FAILURE(r = Script({"/usr/bin/node", "-e", script, dir_ / "main.js"}));
  auto got = nlohmann::json::parse(r.out, nullptr, false);
  ASSERT_TRUE(got.is_array()) << r.out << r.err;
  const std::string none = R"({"msg":"There is no function by that name."})";
  EXPECT_EQ(got[0][1], 200);
  auto first = nlohmann::json::parse(got[0][2].get<std::string>());
  EXPECT_EQ(first["path"], "/home/deno/functions/fn/hello");
  EXPECT_EQ(first["url"], "http://functions:9000/hello/world");
  EXPECT_EQ(first["mem"], 150);
  EXPECT_EQ(first["env"], nlohmann::json::parse(R"([["HOME","/tmp"],["MY_KEY","1"]])"));
  for (int i : {1, 2, 3, 4}) {
    EXPECT_EQ(got[i][1], 404) << got[i];
    EXPECT_EQ(got[i][2], none) << got[i];
  }
  EXPECT_EQ(got[5][1], 500);
  EXPECT_EQ(got[5][2], R"({"msg":"The function failed: Error: boom"})");
  EXPECT_NE(r.err.find("function bad: Error: boom"), std::string::npos) << r.err;
}

TEST_F(ServiceScripts, TheStudioRouterSendsEachPrefixToItsServiceAndAnswers404Else) {
  auto studio = ServiceSpec(RunOf("studio"));
  ASSERT_TRUE(IsOk(studio));
  // The router as Studio gets it, with the routes pointed at a loopback
  // echo server and Studio's own server left out (its require is caught).
  const std::string router = studio->Args[2];
  const std::string script = R"js(
    const http = require('http');
    const Module = require('module');
    const load = Module._load;
    Module._load = function (req, ...rest) { return req === '/app/apps/studio/server.js' ? {} : load.call(this, req, ...rest); };
    process.chdir = () => {};
    const echo = http.createServer((req, res) => { res.setHeader('x-seen-host', req.headers.host); res.end(req.method + ' ' + req.url); });
    echo.listen(0, '127.0.0.1', () => {
      const port = echo.address().port;
      process.env.QV_STUDIO_ROUTES = JSON.stringify({ '/graphql/v1': `http://127.0.0.1:${port}/rpc/graphql`, '/rest/v1/': `http://127.0.0.1:${port}/` });
      eval(process.argv[1]);
      setTimeout(async () => {
        const out = [];
        for (const p of ['/rest/v1/todos?select=*', '/graphql/v1', '/api/x']) {
          const r = await fetch('http://127.0.0.1:8000' + p, { method: p === '/graphql/v1' ? 'POST' : 'GET', body: p === '/graphql/v1' ? '{}' : undefined });
          out.push([r.status, await r.text(), r.headers.get('x-seen-host')]);
        }
        console.log(JSON.stringify(out));
        process.exit(0);
      }, 300);
    });
  )js";
  // Its port is fixed, so it runs in a network namespace of its own.
  if (::geteuid() != 0 || ::access("/usr/bin/unshare", X_OK) != 0)
    GTEST_SKIP() << "needs root and unshare for a network namespace of its own";
  base::RunResult r;
  ASSERT_NO_FATAL_FAILURE(r = Script({"/usr/bin/unshare", "--net", "--", "/bin/sh", "-c",
                                      "ip link set lo up && exec \"$0\" \"$@\"", "/usr/bin/node", "-e", script, router}));
  auto got = nlohmann::json::parse(r.out, nullptr, false);
  ASSERT_TRUE(got.is_array()) << r.out << r.err;
  EXPECT_EQ(got[0][0], 200);
  EXPECT_EQ(got[0][1], "GET /todos?select=*");
  EXPECT_TRUE(got[0][2].get<std::string>().starts_with("127.0.0.1:")) << got[0];
  EXPECT_EQ(got[1][1], "POST /rpc/graphql");
  EXPECT_EQ(got[2][0], 404);
  EXPECT_EQ(got[2][1], "");
}

}  // namespace
}  // namespace qv::runtime
