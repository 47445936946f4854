// The Backend's own parts of its containers' descriptions: what the
// Supabase-compatible services (the Backend's Postgres, the Data API,
// sign-in, file storage, image resizing, live updates, functions, Studio
// and its database helper) are given, entry by entry, and the texts the
// daemon writes into their folders. Everything a value here holds has
// passed ServiceSpec's checks, so nothing in an entry, a URL or a shell
// line can be broken by it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/err.h"
#include "base/fd.h"
#include "base/text.h"
#include "qvd/backend/signing.h"
#include "qvd/runtime/service_runs.h"

namespace qv::runtime {
namespace {

using detail::EscapeUserInfo;

// Fills in container specs for the Backend's services and produces the files, SQL and scripts they
// work with. Each Run function reads a ServiceRun and changes the caller's Spec in place; those
// with a settings record of their own use it without testing that it is set, so it must be there,
// and its Check belongs before the Run. Addresses of sibling services come from NetIndex and
// KindOf, which ties the ports written into the entries to that table. The text functions further
// down pair with particular Run functions through shared file names, paths and variables.
bool HasAny(std::string_view s, std::string_view chars) { return s.find_first_of(chars) != std::string_view::npos; }

// postgres://<role>:<password>@10.92.N.250:5432/<db>?sslmode=disable: how
// the Data API, sign-in and storage reach the app's database.
std::string DatabaseURL(const ServiceRun& run, std::string_view role) {
  // Role and password are escaped because a character such as "@" or "/" in them would otherwise
  // end the login part of the URL early.
  return fmt::format("postgres://{}:{}@{}:5432/{}?sslmode=disable", EscapeUserInfo(role), EscapeUserInfo(run.Password),
                     ServiceIP(run.NetIndex, "postgres"), run.PostgresDB);
}

std::string ServiceHTTP(const ServiceRun& run, std::string_view service) {
  // The second value is dropped, as the callers here pass fixed service names. The port must agree
  // with the one the service's own Run function sets.
  auto [k, _] = KindOf(service);
  return fmt::format("http://{}:{}", ServiceIP(run.NetIndex, service), k.Port);
}

// The parts of an http(s) address: its scheme, its authority (host and
// port) and its host alone; ok false when it is no such address with at
// most "/" for a path.
struct SiteParts {
  // Turns true only after every test in ParseSite has passed; until then host stays empty as well.
  bool ok = false;
  std::string host;  // without the port and without IPv6 brackets
};

// Works from the outside in: scheme, then authority up to the first "/", "?" or "#", then the host
// without its port. The authority "[::1]:80" gives "::1" and "host:80" gives "host".
SiteParts ParseSite(std::string_view url) {
  SiteParts out;
  size_t sep = url.find("://");
  if (sep == std::string_view::npos) return out;
  std::string_view scheme = url.substr(0, sep);
  // Compared as written, so a scheme in capitals is refused.
  if (scheme != "http" && scheme != "https") return out;
  std::string_view rest = url.substr(sep + 3);
  size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  std::string_view tail = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  // At most a single "/" may follow the authority. Callers append paths such as /auth/v1 to the
  // address, which a query or a longer path would spoil.
  if (!tail.empty() && tail != "/") return out;
  if (authority.find('@') != std::string_view::npos || HasAny(authority, " \t\r\n")) return out;
  std::string_view host = authority;
  if (!host.empty() && host.front() == '[') {
    size_t close = host.find(']');
    if (close == std::string_view::npos) return out;
    std::string_view after = host.substr(close + 1);
    if (!after.empty() && after.front() != ':') return out;
    // close counts from the opening bracket: in "[::1]" it is 4, so three characters from position
    // 1 are kept.
    host = host.substr(1, close - 1);
  } else if (size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    host = host.substr(0, colon);
  }
  // An authority such as ":80" has a port but no host and ends here.
  if (host.empty()) return out;
  out.ok = true;
  out.host = std::string(host);
  return out;
}

// host and port of "host:port" (the host may be empty, and is given
// without IPv6 brackets); ok false without a port.
struct HostPortParts {
  bool ok = false;
  std::string host, port;
};

// Splits at the last colon, so the colons inside a bracketed IPv6 host stay with the host:
// "[::1]:25" gives "::1" and "25". ":25" is accepted with an empty host, "host:" is not.
HostPortParts SplitAddr(std::string_view addr) {
  HostPortParts out;
  size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos || colon + 1 == addr.size()) return out;
  std::string_view host = addr.substr(0, colon);
  // The length test comes first so that front() and back() are not called on an empty host.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  out.ok = true;
  out.host = std::string(host);
  out.port = std::string(addr.substr(colon + 1));
  return out;
}

// Takes off one slash at most, which is enough for an address ParseSite accepted, and keeps "//"
// out of the paths joined to it.
std::string WithoutTrailingSlash(std::string s) {
  if (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// The JWT has three parts and nothing that would break an entry.
bool JWTShaped(std::string_view t) { return std::count(t.begin(), t.end(), '.') == 2 && !HasAny(t, " \r\n"); }

// The Studio's router: Studio's own API calls go to 127.0.0.1:8000 inside
// its container, and from there by path to the services of the app's
// network; then Studio's own server is loaded into the same process.
constexpr std::string_view kStudioRouter = R"js(const http = require('http');
let routes = {};
try { routes = JSON.parse(process.env.QV_STUDIO_ROUTES || '{}'); } catch (e) { routes = {}; }
const keys = Object.keys(routes);
http.createServer((req, res) => {
  const url = req.url || '';
  const key = keys.find((k) => url.startsWith(k));
  if (key === undefined) { res.writeHead(404); res.end(); return; }
  const target = new URL(routes[key] + url.slice(key.length));
  const headers = Object.assign({}, req.headers, { host: target.host });
  const out = http.request(target, { method: req.method, headers }, (up) => {
    res.writeHead(up.statusCode, up.statusMessage, up.headers);
    up.on('error', () => res.destroy());
    up.pipe(res);
  });
  out.on('error', () => {
    if (!res.headersSent) res.writeHead(502);
    res.end();
  });
  req.pipe(out);
}).listen(8000, '127.0.0.1', () => {
  process.chdir('/app/apps/studio');
  require('/app/apps/studio/server.js');
});
)js";

}  // namespace

// ---- the checks of the settings records ----------------------------------------

base::Status AuthRun::Check() const {
  if (!ParseSite(SiteURL).ok) return base::New("runtime: sign-in needs the app's address (http(s)://host)");
  // RunAuth joins the redirects with commas, so a comma inside one would turn it into two. An
  // empty list passes.
  for (const std::string& r : Redirects)
    if (r.empty() || HasAny(r, ", \t\r\n")) return base::New("runtime: sign-in: bad redirect " + base::Quote(r));
  // Both need a port, because SplitAddr fails without one; the relay's host and port become
  // separate entries in RunAuth.
  if (!SplitAddr(RelayAddr).ok || !SplitAddr(GateAddr).ok)
    return base::New("runtime: sign-in needs the daemon's relay and gatekeeper addresses");
  // This login is used twice in RunAuth, as the SMTP login and as the user:password part of the
  // proxy URL, where ":", "@" and "/" are separators.
  if (RelayPassword.size() < 32 || RelayUser.empty() || HasAny(RelayUser, ":@/ \r\n") ||
      HasAny(RelayPassword, ":@/ \r\n"))
    return base::New("runtime: sign-in needs its relay login (a password of 32 characters at least)");
  // A provider that is not set passes; one that is set must be complete, since RunAuth switches on
  // each provider that is present.
  for (const auto* p : {&Google, &GitHub})
    if (*p && ((*p)->ID.empty() || (*p)->Secret.empty() || HasAny((*p)->ID, "\r\n") || HasAny((*p)->Secret, "\r\n")))
      return base::New("runtime: sign-in: a provider needs its client ID and secret");
  return base::Ok();
}

// The JWTs are tested for their form alone: two dots and no space or line break. The lengths of
// the S3 pair are lower limits, counted in bytes.
base::Status StorageRun::Check() const {
  if (!JWTShaped(AnonKey) || !JWTShaped(ServiceKey))
    return base::New("runtime: storage needs the app's anon and service_role JWTs");
  if (S3KeyID.size() < 16 || S3Secret.size() < 32 || HasAny(S3KeyID, " \r\n") || HasAny(S3Secret, " \r\n"))
    return base::New("runtime: storage needs its S3 access key pair (16 and 32 characters at least)");
  return base::Ok();
}

base::Status RealtimeRun::Check() const {
  constexpr std::string_view bad = " \r\n'\"";
  // EncKey must have exactly 16 bytes, while the two secrets may be longer than their 64.
  if (SecretKeyBase.size() < 64 || AdminSecret.size() < 64 || EncKey.size() != 16 || HasAny(SecretKeyBase, bad) ||
      HasAny(AdminSecret, bad) || HasAny(EncKey, bad))
    return base::New(
        "runtime: realtime needs its secret key base and admin secret (64 characters at least) and its 16-character "
        "key");
  return base::Ok();
}

// ---- the Run functions ------------------------------------------------------------

namespace detail {

void RunSupabase(const ServiceRun& run, Spec* spec) {
  const SupabaseRun& s = *run.Supabase;
  const std::string& d = run.PostgresDB;
  // One CPU is the floor: 0.5 becomes 1, 2 stays 2.
  spec->CPUs = std::max(s.CPUs, 1.0);
  spec->CmdArgs = true;
  // -D names the folder of the server's configuration, which is not the data folder given in
  // PGDATA below.
  spec->Args = {"postgres", "-D", "/etc/postgresql"};
  // Each setting becomes two arguments, "-c" and "name=value". The plain texts are wrapped in
  // std::string because a braced list in a for loop needs one element type. The cron and pg_net
  // extensions work in a single database each, so both are pointed at the app's.
  for (const std::string& c :
       {"cron.database_name=" + d, "pg_net.database_name=" + d, std::string("cron.use_background_workers=on"),
        std::string("log_statement=none"), std::string("max_wal_size=128MB"), std::string("min_wal_size=32MB"),
        std::string("wal_compression=lz4")}) {
    spec->Args.push_back("-c");
    spec->Args.push_back(c);
  }
  spec->Env = {"POSTGRES_USER=supabase_admin", "POSTGRES_DB=" + d, "POSTGRES_PASSWORD=" + s.AdminPassword,
               "PGDATA=/var/lib/postgresql/data"};
  // The file names must stay the same as the keys of the map SupabaseFiles returns; a name changed
  // on one side only leaves a mount without its file.
  for (const auto& [file, at] : {std::pair{"passwd", "/etc/passwd"}, std::pair{"group", "/etc/group"},
                                 std::pair{"pg_hba.conf", "/etc/postgresql/pg_hba.conf"},
                                 std::pair{"pgsodium_root.key", "/etc/postgresql-custom/pgsodium_root.key"}})
    spec->Mounts.push_back({s.Files + "/" + file, at, true});
}

void RunPostgREST(const ServiceRun& run, Spec* spec) {
  spec->ImageCommand = true;
  // PostgREST logs in as authenticator and then takes on the role a request's JWT names, or anon
  // without one. The extensions schema is only on the search path, so its functions can be used
  // but are not offered as an API. "!4" listens on IPv4 only, and a reply holds at most 1000 rows.
  spec->Env = {
      "PGRST_DB_URI=" + DatabaseURL(run, "authenticator"),
      "PGRST_DB_SCHEMAS=public,graphql_public",
      "PGRST_DB_ANON_ROLE=anon",
      "PGRST_JWT_SECRET=" + run.VerifyJWKS(),
      "PGRST_DB_EXTRA_SEARCH_PATH=public,extensions",
      "PGRST_DB_USE_LEGACY_GUCS=false",
      "PGRST_DB_MAX_ROWS=1000",
      "PGRST_SERVER_HOST=!4",
      "PGRST_SERVER_PORT=3000",
  };
}

void RunAuth(const ServiceRun& run, Spec* spec) {
  const AuthRun& a = *run.Auth;
  const std::string site = WithoutTrailingSlash(a.SiteURL);
  SiteParts parts = ParseSite(a.SiteURL);
  // The host becomes the domain of the sender address, so the port is left out; an address that
  // does not parse falls back to localhost.
  const std::string mail_host = parts.host.empty() ? "localhost" : parts.host;
  HostPortParts relay = SplitAddr(a.RelayAddr);
  std::string allow;
  // The comma is put before each entry but the first, so two redirects a and b give "a,b".
  for (const std::string& r : a.Redirects) allow += (allow.empty() ? "" : ",") + r;
  std::string keys;
  // A signing key that does not parse leaves keys empty, and the GOTRUE_JWT_KEYS entry then has no
  // value.
  if (auto key = backend::ParseSigningKey(run.SigningKey)) keys = backend::AuthJWTKeys(*key, run.JWTSecret);
  spec->ImageCommand = true;
  // The external URL, the token issuer and the mail links all carry the /auth/v1 prefix, because
  // users reach sign-in through the app's address; StudioRoutes uses the same prefix. A change has
  // to be made in all of these places. Tokens last 3600 seconds, one hour. Autoconfirm decides
  // whether a new user has to confirm the mail address first.
  spec->Env = {
      "GOTRUE_API_HOST=0.0.0.0",
      "GOTRUE_API_PORT=9999",
      "API_EXTERNAL_URL=" + site + "/auth/v1",
      "GOTRUE_DB_DRIVER=postgres",
      "GOTRUE_DB_DATABASE_URL=" + DatabaseURL(run, "supabase_auth_admin"),
      "GOTRUE_SITE_URL=" + site,
      "GOTRUE_URI_ALLOW_LIST=" + allow,
      "GOTRUE_DISABLE_SIGNUP=false",
      "GOTRUE_JWT_ADMIN_ROLES=service_role",
      "GOTRUE_JWT_AUD=authenticated",
      "GOTRUE_JWT_DEFAULT_GROUP_NAME=authenticated",
      "GOTRUE_JWT_EXP=3600",
      "GOTRUE_JWT_SECRET=" + run.JWTSecret,
      "GOTRUE_JWT_KEYS=" + keys,
      "GOTRUE_JWT_ISSUER=" + site + "/auth/v1",
      "GOTRUE_EXTERNAL_EMAIL_ENABLED=true",
      "GOTRUE_EXTERNAL_ANONYMOUS_USERS_ENABLED=false",
      std::string("GOTRUE_MAILER_AUTOCONFIRM=") + (a.Autoconfirm ? "true" : "false"),
      "GOTRUE_SMTP_ADMIN_EMAIL=no-reply@" + mail_host,
      "GOTRUE_SMTP_HOST=" + relay.host,
      "GOTRUE_SMTP_PORT=" + relay.port,
      "GOTRUE_SMTP_USER=" + a.RelayUser,
      "GOTRUE_SMTP_PASS=" + a.RelayPassword,
      "GOTRUE_SMTP_SENDER_NAME=" + a.SenderName,
      "GOTRUE_MAILER_URLPATHS_INVITE=/auth/v1/verify",
      "GOTRUE_MAILER_URLPATHS_CONFIRMATION=/auth/v1/verify",
      "GOTRUE_MAILER_URLPATHS_RECOVERY=/auth/v1/verify",
      "GOTRUE_MAILER_URLPATHS_EMAIL_CHANGE=/auth/v1/verify",
      "GOTRUE_EXTERNAL_PHONE_ENABLED=false",
      "GOTRUE_SMS_AUTOCONFIRM=false",
  };
  bool provider = false;
  // The name becomes part of the variable: GOOGLE gives GOTRUE_EXTERNAL_GOOGLE_ENABLED and so on.
  // The list holds pointers, so the clients' secrets are not copied for the loop.
  for (const auto& [name, client] : {std::pair{"GOOGLE", &a.Google}, std::pair{"GITHUB", &a.GitHub}}) {
    if (!*client) continue;
    provider = true;
    const std::string p = std::string("GOTRUE_EXTERNAL_") + name + "_";
    spec->Env.insert(spec->Env.end(), {p + "ENABLED=true", p + "CLIENT_ID=" + (*client)->ID,
                                       p + "SECRET=" + (*client)->Secret,
                                       p + "REDIRECT_URI=" + site + "/auth/v1/callback"});
  }
  // Sign-in has no way out of the app's network but the daemon's
  // gatekeeper, which takes the relay's login.
  if (provider) {
    const std::string gate = "http://" + EscapeUserInfo(a.RelayUser) + ":" + EscapeUserInfo(a.RelayPassword) + "@" +
                             a.GateAddr;
    const std::string local = fmt::format("10.92.{}.0/24,localhost,127.0.0.1", run.NetIndex);
    // Both spellings are set because programs differ in which one they read.
    spec->Env.insert(spec->Env.end(),
                     {"HTTPS_PROXY=" + gate, "https_proxy=" + gate, "NO_PROXY=" + local, "no_proxy=" + local});
  }
}

void RunStorage(const ServiceRun& run, Spec* spec) {
  const StorageRun& s = *run.Storage;
  spec->ImageCommand = true;
  // As for Postgres, a share below one CPU is raised to one.
  spec->CPUs = std::max(s.CPUs, 1.0);
  // The file size limit is 1024 to the power of 4 bytes, 1 TiB. Files are kept on disk under
  // /var/lib/storage, and image resizing is passed to the imgproxy service, so that entry works
  // only while imgproxy runs in the same network.
  spec->Env = {
      "ANON_KEY=" + s.AnonKey,
      "SERVICE_KEY=" + s.ServiceKey,
      "AUTH_JWT_SECRET=" + run.JWTSecret,
      "JWT_JWKS=" + run.VerifyJWKS(),
      "POSTGREST_URL=" + ServiceHTTP(run, "rest"),
      "DATABASE_URL=" + DatabaseURL(run, "supabase_storage_admin"),
      "REQUEST_ALLOW_X_FORWARDED_PATH=true",
      "FILE_SIZE_LIMIT=1099511627776",
      "STORAGE_BACKEND=file",
      "GLOBAL_S3_BUCKET=stub",
      "FILE_STORAGE_BACKEND_PATH=/var/lib/storage",
      "TENANT_ID=stub",
      "REGION=local",
      "ENABLE_IMAGE_TRANSFORMATION=true",
      "IMGPROXY_URL=" + ServiceHTTP(run, "imgproxy"),
      "S3_PROTOCOL_ACCESS_KEY_ID=" + s.S3KeyID,
      "S3_PROTOCOL_ACCESS_KEY_SECRET=" + s.S3Secret,
  };
}

void RunImgproxy(const ServiceRun&, Spec* spec) {
  spec->ImageCommand = true;
  spec->Env = {
      "IMGPROXY_BIND=:5001",         "IMGPROXY_LOCAL_FILESYSTEM_ROOT=/", "IMGPROXY_ALLOWED_SOURCES=local://",
      "IMGPROXY_USE_ETAG=true",      "IMGPROXY_AUTO_WEBP=true",          "IMGPROXY_MAX_SRC_RESOLUTION=16.8",
  };
}

void RunRealtime(const ServiceRun& run, Spec* spec) {
  const RealtimeRun& r = *run.Realtime;
  // The tenant's secret (the app's JWT secret) is read from the seed file
  // and gone before the server runs: it is never in the environment or the
  // arguments of the container.
  spec->Args = {"/usr/bin/tini", "-s", "-g", "--", "/bin/bash", "-c",
                "/app/bin/migrate && s=\"$(cat /seed/tenant-secret)\" && rm /seed/tenant-secret && "
                "API_JWT_SECRET=\"$s\" PORT=4001 /app/bin/realtime eval 'Realtime.Release.seeds(Realtime.Repo)' && "
                "unset s && exec /app/bin/server"};
  spec->Cwd = "/app";
  std::string jwks;
  // Only the public half of the key is passed on, enough to verify tokens but not to sign them. If
  // the key does not parse, the entry stays empty.
  if (auto key = backend::ParseSigningKey(run.SigningKey)) jwks = backend::PublicJWKS(key->Public());
  // API_JWT_SECRET here is the admin secret, for calls to the server's own API; the app's JWT
  // secret reaches the tenant only through the seeding above. The query after connecting makes
  // unqualified table names resolve in _realtime. Database, server and Erlang distribution are all
  // held to IPv4. Temporary files and crash dumps go to /tmp.
  spec->Env = {
      "PORT=4000",
      "DB_HOST=" + ServiceIP(run.NetIndex, "postgres"),
      "DB_PORT=5432",
      "DB_USER=supabase_admin",
      "DB_PASSWORD=" + run.Password,
      "DB_NAME=" + run.PostgresDB,
      "DB_AFTER_CONNECT_QUERY=SET search_path TO _realtime",
      "DB_ENC_KEY=" + r.EncKey,
      "DB_IP_VERSION=ipv4",
      "REALTIME_IP_VERSION=ipv4",
      "API_JWT_SECRET=" + r.AdminSecret,
      "API_JWT_JWKS=" + jwks,
      "METRICS_JWT_SECRET=" + r.AdminSecret,
      "SECRET_KEY_BASE=" + r.SecretKeyBase,
      "ERL_AFLAGS=-proto_dist inet_tcp",
      "DNS_NODES=''",
      "APP_NAME=realtime",
      "SEED_SELF_HOST=true",
      "SELF_HOST_TENANT_NAME=realtime-dev",
      "RUN_JANITOR=true",
      "DISABLE_HEALTHCHECK_LOGGING=true",
      "RELEASE_TMP=/tmp",
      "ERL_CRASH_DUMP=/tmp/erl_crash.dump",
  };
}

void RunFunctions(const ServiceRun& run, Spec* spec) {
  spec->ImageCommand = true;
  spec->CmdArgs = true;
  // The main service is the script from FunctionsMain, expected in this folder. With the oneshot
  // policy a worker serves one request and is not used again.
  spec->Args = {"start", "--main-service", "/home/deno/functions/main", "--port", "9000", "--policy", "oneshot"};
  spec->TmpMB = 192;
  // Cache and home both lie in /tmp, so what the runtime downloads counts against TmpMB.
  // FunctionsMain leaves DENO_DIR out of what it hands to the functions, so a rename here must be
  // followed there.
  spec->Env = {"DENO_DIR=/tmp/deno", "HOME=/tmp"};
  spec->Env.insert(spec->Env.end(), run.Functions->Env.begin(), run.Functions->Env.end());
}

void RunMeta(const ServiceRun& run, Spec* spec) {
  spec->ImageCommand = true;
  // The key comes from the Studio record, so run.Studio must be set for this service too.
  // RunStudio gives the same key as PG_META_CRYPTO_KEY; Studio encrypts connection strings with it
  // and this service decrypts them, so the two must not differ.
  spec->Env = {"PG_META_HOST=0.0.0.0", "PG_META_PORT=8080", "CRYPTO_KEY=" + run.Studio->CryptoKey};
}

void RunStudio(const ServiceRun& run, Spec* spec) {
  const StudioRun& s = *run.Studio;
  const std::string name = StudioName(s.Name);
  spec->ImageCommand = true;
  spec->CmdArgs = true;
  // node runs the router text instead of Studio's server; the router loads that server once it is
  // listening.
  spec->Args = {"node", "-e", std::string(kStudioRouter)};
  // Two ports are in use inside the container: Studio serves on 3000 and the router on 8000 of the
  // loopback address. SUPABASE_URL leads Studio's own calls to the router, while
  // SUPABASE_PUBLIC_URL is the address meant for users outside. QV_STUDIO_ROUTES is the JSON the
  // router parses at its start; without it every call gets a 404.
  spec->Env = {
      "HOSTNAME=0.0.0.0",
      "PORT=3000",
      "NEXT_TELEMETRY_DISABLED=1",
      "STUDIO_PG_META_URL=" + ServiceHTTP(run, "meta"),
      "PG_META_CRYPTO_KEY=" + s.CryptoKey,
      "POSTGRES_HOST=" + ServiceIP(run.NetIndex, "postgres"),
      "POSTGRES_PORT=5432",
      "POSTGRES_DB=" + run.PostgresDB,
      "POSTGRES_USER_READ_WRITE=supabase_admin",
      "POSTGRES_PASSWORD=" + s.AdminPassword,
      "DEFAULT_ORGANIZATION_NAME=" + name,
      "DEFAULT_PROJECT_NAME=" + name,
      "SUPABASE_URL=http://127.0.0.1:8000",
      "SUPABASE_PUBLIC_URL=" + s.PublicURL,
      "SUPABASE_ANON_KEY=" + s.AnonKey,
      "SUPABASE_SERVICE_KEY=" + s.ServiceKey,
      "AUTH_JWT_SECRET=" + s.JWTSecret,
      "QV_STUDIO_ROUTES=" + StudioRoutes(run.NetIndex),
  };
}

}  // namespace detail

// ---- the texts written for the services ------------------------------------------

std::map<std::string, std::string> SupabaseFiles(uint32_t uid, const std::string& root_key) {
  // The same number serves as user and group ID: 1234 gives "postgres:x:1234:1234:".
  const std::string u = std::to_string(uid);
  // The pg_hba.conf lines ask for a SCRAM password on every connection, the local socket included,
  // so no way in skips the password. Neither account has a login shell.
  return {
      {"passwd",
       "root:x:0:0:root:/root:/sbin/nologin\npostgres:x:" + u + ":" + u + ":PostgreSQL:/var/lib/postgresql:/sbin/nologin\n"},
      {"group", "root:x:0:\npostgres:x:" + u + ":\n"},
      {"pg_hba.conf",
       "local all all scram-sha-256\nhost all all 0.0.0.0/0 scram-sha-256\nhost all all ::/0 scram-sha-256\n"},
      {"pgsodium_root.key", root_key + "\n"},
  };
}

// Returns the statements in the order they must run: each function before its change of owner, and
// the triggers last, since they need the functions. The set can be run again on the same database,
// as functions are replaced and existing triggers kept.
std::vector<std::string> SupabaseWatchSQL(const std::string& role) {
  std::string q = "\"";
  // Doubles each quote so that the role stays one SQL identifier: a"b becomes "a""b".
  for (char c : role) q += c == '"' ? std::string("\"\"") : std::string(1, c);
  q += "\"";
  // The Backend's services change their own schemas; only the app's
  // changes make the Data API read its schema again.
  constexpr std::string_view own = "('pg_temp', 'auth', 'realtime', '_realtime', 'storage')";
  // The function returns after the first object that counts, as one NOTIFY is enough for a reload.
  // An object without a schema has a null schema_name, which NOT IN would never accept; coalesce
  // makes it '' and so it counts as the app's. The search path is empty, hence the full pg_catalog
  // names. extra is a condition ahead of that test and must end in AND.
  auto watch = [&](std::string_view fn, std::string_view source, std::string_view extra) {
    return fmt::format(
        "CREATE OR REPLACE FUNCTION extensions.{}() RETURNS event_trigger LANGUAGE plpgsql SET search_path = '' AS $$\n"
        "DECLARE\n"
        "  obj record;\n"
        "BEGIN\n"
        "  FOR obj IN SELECT * FROM pg_catalog.{}()\n"
        "  LOOP\n"
        "    IF {}coalesce(obj.schema_name, '') NOT IN {} THEN\n"
        "      NOTIFY pgrst, 'reload schema';\n"
        "      RETURN;\n"
        "    END IF;\n"
        "  END LOOP;\n"
        "END;\n"
        "$$",
        fn, source, extra, own);
  };
  // CREATE EVENT TRIGGER has no IF NOT EXISTS, so a DO block looks the name up first. Trigger and
  // function share one name, which is why {0} is used for both.
  auto trigger = [](std::string_view name, std::string_view event) {
    return fmt::format(
        "DO $$BEGIN\n"
        "  IF NOT EXISTS (SELECT FROM pg_catalog.pg_event_trigger WHERE evtname = '{0}') THEN\n"
        "    CREATE EVENT TRIGGER {0} ON {1} EXECUTE FUNCTION extensions.{0}();\n"
        "  END IF;\n"
        "END$$",
        name, event);
  };
  // is_temporary is a column of the dropped-objects source only, so the first function gets no
  // extra condition.
  return {
      watch("pgrst_ddl_watch_app", "pg_event_trigger_ddl_commands", ""),
      "ALTER FUNCTION extensions.pgrst_ddl_watch_app() OWNER TO " + q,
      watch("pgrst_drop_watch_app", "pg_event_trigger_dropped_objects", "NOT obj.is_temporary AND "),
      "ALTER FUNCTION extensions.pgrst_drop_watch_app() OWNER TO " + q,
      trigger("pgrst_ddl_watch_app", "ddl_command_end"),
      trigger("pgrst_drop_watch_app", "sql_drop"),
  };
}

base::Status WriteRealtimeSeed(const std::string& folder, const std::string& secret, int64_t uid) {
  // Only the one name below the folder is touched, never through a link.
  int root = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  // Nothing has been opened or changed yet at this point, so there is nothing to undo.
  if (root < 0) return base::SysErr("open " + folder, errno);
  struct CloseRoot {
    int fd;
    ~CloseRoot() { ::close(fd); }
  } close_root{root};
  constexpr const char* kName = "tenant-secret";
  // A file left from an earlier start is removed first, and its absence is no error. O_EXCL below
  // then makes sure that a new file is created, with a fresh owner and mode.
  if (::unlinkat(root, kName, 0) != 0 && errno != ENOENT)
    return base::SysErr("remove " + folder + "/" + kName, errno);
  // Mode 0600 applies from creation, so the secret is at no time readable by other users.
  int fd = ::openat(root, kName, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return base::SysErr("create " + folder + "/" + kName, errno);
  base::Err failed;
  size_t done = 0;
  // write may take only a part: of 100 bytes it may accept 60, then done is 60 and the next round
  // offers the other 40. A call interrupted by a signal is repeated.
  while (!failed && done < secret.size()) {
    ssize_t n = ::write(fd, secret.data() + done, secret.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) failed = base::SysErr("write " + folder + "/" + kName, errno);
    else done += static_cast<size_t>(n);
  }
  // A negative uid leaves the owner as it is. Otherwise the number is used for the group as well,
  // as in SupabaseFiles.
  if (!failed && uid >= 0 && ::fchown(fd, static_cast<uid_t>(uid), static_cast<gid_t>(uid)) != 0)
    failed = base::SysErr("chown " + folder + "/" + kName, errno);
  // The file is closed even after a failure, but an earlier error is kept in preference to this
  // one. An error on close counts, as it can report a write that failed late.
  if (::close(fd) != 0 && !failed) failed = base::SysErr("close " + folder + "/" + kName, errno);
  if (!failed) return base::Ok();
  // A failed attempt leaves no partial secret for the container to read; if the removal fails too,
  // both errors are returned.
  if (::unlinkat(root, kName, 0) != 0 && errno != ENOENT)
    return base::Join({failed, base::SysErr("remove " + folder + "/" + kName, errno)});
  return failed;
}

// The text is built on the first call and lives until the program ends, so the reference stays
// valid. In the script the first path segment picks the function: "/hello/x" gives "hello". The
// name pattern allows no dot or slash, which keeps the folder directly below fn. An unknown name
// gets a 404, an error while creating or calling the worker a 500. A worker may take 150 seconds
// in all and 20 seconds of CPU time.
const std::string& FunctionsMain() {
  // Plain JavaScript that is also TypeScript, so the same text runs in the
  // edge runtime and can be tried with a stand-in of its two globals.
  static const std::string text = R"ts(// Written by Quorvane: runs this app's supabase/functions, one worker per call.
const envVars = Object.entries(Deno.env.toObject()).filter(([name]) => name !== "DENO_DIR");
const validName = /^[A-Za-z0-9][A-Za-z0-9_-]{0,63}$/;

function answer(status, body) {
  return new Response(JSON.stringify(body), { status, headers: { "Content-Type": "application/json" } });
}

async function hasFunction(dir) {
  try {
    const st = await Deno.stat(dir + "/index.ts");
    return st.isFile;
  } catch (_) {
    return false;
  }
}

Deno.serve(async (req) => {
  const name = new URL(req.url).pathname.split("/")[1] || "";
  const dir = "/home/deno/functions/fn/" + name;
  if (!validName.test(name) || !(await hasFunction(dir))) {
    return answer(404, { msg: "There is no function by that name." });
  }
  try {
    const worker = await EdgeRuntime.userWorkers.create({
      servicePath: dir,
      memoryLimitMb: 150,
      workerTimeoutMs: 150000,
      cpuTimeSoftLimitMs: 10000,
      cpuTimeHardLimitMs: 20000,
      noModuleCache: false,
      forceCreate: false,
      envVars,
    });
    return await worker.fetch(req);
  } catch (e) {
    console.error("function " + name + ": " + e);
    return answer(500, { msg: "The function failed: " + e });
  }
});
)ts";
  return text;
}

// Builds the table for the Studio router, which replaces the matching key at the start of a path
// with the value: "/rest/v1/items" becomes the Data API's address plus "/items". Key and value
// therefore both end in a slash, except for GraphQL, which maps to one fixed call. No key is the
// start of another, so their order does not affect the choice.
std::string StudioRoutes(int n) {
  auto to = [n](std::string_view service, std::string_view path) {
    auto [k, _] = KindOf(service);
    return fmt::format("http://{}:{}{}", ServiceIP(n, service), k.Port, path);
  };
  // std::map keeps the keys sorted.
  nlohmann::json routes = {
      {"/auth/v1/", to("auth", "/")},
      {"/graphql/v1", to("rest", "/rpc/graphql")},
      {"/rest/v1/", to("rest", "/")},
      {"/storage/v1/", to("storage", "/")},
  };
  // The list of pairs, each starting with a string, is taken as a JSON object, which the router
  // needs for its Object.keys.
  return routes.dump();
}

// Drops control characters, so no line break gets into Studio's entries: "My\nShop" becomes
// "MyShop". The cast keeps UTF-8 bytes from 0x80 up, which a signed char would make negative and
// so drop. If nothing is left, the name is "app".
std::string StudioName(std::string_view name) {
  std::string out;
  for (char c : name)
    if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7f) out.push_back(c);
  return out.empty() ? "app" : out;
}

}  // namespace qv::runtime
