// An app's Backend turned on with the real programs: the daemon with the
// sandbox on, in a network namespace of this test's own, the Node, Postgres
// and Backend stand-in images from the local registry by their pins. A
// small Node app whose build writes down which Backend variables it saw
// (their names, and their values' digests) is published, given a Postgres
// and a row, and its Backend is turned on with the client.
//
// The sign-in service starts only with its settings, which the sign-in
// part of the daemon makes. Where this daemon has none, `backend on` is
// refused at sign-in's start and everything is taken back; with them, the
// app runs beside its Backend with its variables. The walk checks whichever
// of the two this daemon does, each in full.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "cmd/e2e/sandbox_road_test.h"
#include "qvd/runtime/private_containerd_test.h"

namespace qv {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using e2e::Slurp;
using e2e::LocalAddress;

class BackendWalk : public e2e::SandboxRoad {
 protected:
  BackendWalk() : SandboxRoad("qve2e-backend") {}
  void SetUp() override {
    if (std::string why = e2e::ImagesNotMade({"postgres", "supabase", "postgrest"}); !why.empty()) GTEST_SKIP() << why;
    // The daemon's data root on a file system of its own: a database move
    // keeps a tenth of its file system free, which a disk shared by many
    // builds may not have, and the walk is about the move, not the disk.
    if (::geteuid() == 0) {
      std::filesystem::create_directories(dir_ / "data");
      data_mounted_ = Tool({"/usr/bin/mount", "-t", "tmpfs", "-o", "size=4g,mode=0755", "quorvane-e2e", dir_ / "data"});
    }
    SandboxRoad::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    auto pins = nlohmann::json::parse(Slurp(images_ + "/pins.json"), nullptr, false);
    for (const char* k : {"postgres", "supabase", "postgrest", "auth"})
      if (!pins.contains(k)) GTEST_SKIP() << images_ << "/pins.json pins no " << k << " (scripts/images " << k << ")";
  }

  void TearDown() override {
    SandboxRoad::TearDown();
    if (data_mounted_) (void)Tool({"/usr/bin/umount", "-l", dir_ / "data"});
  }

  bool data_mounted_ = false;

  static bool Tool(std::vector<std::string> argv) {
    base::Command c;
    c.argv = std::move(argv);
    c.env = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
    auto r = c.Run(base::Context::Background());
    return r && r->exit.Success();
  }

  // The ids of the containers now, by a prefix.
  std::vector<std::string> Containers(const std::string& prefix) {
    std::vector<std::string> ids;
    std::istringstream all(ctd_.Ctr({"container", "ls", "-q"}).out);
    for (std::string id; std::getline(all, id);)
      if (id.starts_with(prefix)) ids.push_back(id);
    return ids;
  }
  // The environment a container was started with.
  std::vector<std::string> EnvOf(const std::string& id) {
    auto info = nlohmann::json::parse(ctd_.Ctr({"container", "info", id}).out, nullptr, false);
    if (!info.is_object() || !info.contains("Spec")) return {};
    return info["Spec"]["process"]["env"].get<std::vector<std::string>>();
  }
};

std::string Hex(const std::string& v) { return runtime::livetest::Sha256Hex(v); }

// The environment a stand-in's log says its last start was given: name ->
// "sha256:" and the value's digest.
std::map<std::string, std::string> StartedEnv(const fs::path& log) {
  std::map<std::string, std::string> env;
  std::istringstream in(Slurp(log));
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("qv-standin: arg 0 ")) env.clear();
    std::istringstream w(line);
    std::string mark, what, name, digest;
    w >> mark >> what >> name >> digest;
    if (mark == "qv-standin:" && what == "env") env[name] = digest;
  }
  return env;
}

TEST_F(BackendWalk, BackendOnForARunningAppMovesItsDatabaseAndStartsItsServicesOrTakesEverythingBack) {
  const std::string app = dir_ / "backend-app";
  fs::copy(QV_E2E_TESTDATA "/backend-app", app, fs::copy_options::recursive);
  fs::copy_file(QV_E2E_TESTDATA "/db-app/server.js", app + "/server.js");
  ASSERT_NO_FATAL_FAILURE(GiveToUser(app));

  Served served;
  ASSERT_NO_FATAL_FAILURE(PublishServed(app, "db app\n", served));
  const std::string &url = served.url, &id = served.id;
  std::string said = served.said;
  base::RunResult r;
  const fs::path data = fs::path(dir_.path()) / "data/projects" / id;

  ASSERT_TRUE(Until({"database", "backend-app", "postgres", "on"}, app, [&] {
    return Get(url + "env").second.find(R"("database":"postgresql://app:PASSWORD@db:5432/app 43")") != std::string::npos;
  }, said)) << said;
  for (int i = 0; i < 60 && Get(url + "pg/write?v=kept").second != "ok\n"; ++i) std::this_thread::sleep_for(1s);
  ASSERT_EQ(Get(url + "pg/read").second, "kept\n");
  // The app's own key of a Backend variable's name.
  ASSERT_EQ(Call("PUT", "projects/" + id + "/keys/SUPABASE_URL", R"({"value":"https://mine.example.com","scope":"private"})").first, 200);

  // Backend on: the database is moved onto the Backend's image (it can
  // take minutes: a dump, a new cluster made under gVisor, the load), then
  // the app starts again beside the Backend's services.
  // The move alone can outlast the client's minute (QV-MACHINE-029, a time-out); the
  // daemon carries on with it, and the walk waits for its end: the app's
  // copies carrying the Backend's keys beside its running services, or the
  // switch taken back after sign-in was refused.
  r = Client({"backend", "backend-app", "on"}, app);
  said = r.out + r.err;
  const bool answered = said.find("QV-MACHINE-029") == std::string::npos;
  auto running = [&](const std::string& s) { return !Containers("quorvane-svc-" + id + "-" + s).empty(); };
  auto copies_keyed = [&] {
    for (const std::string& c : AppContainers())
      for (const std::string& e : EnvOf(c))
        if (e.starts_with("SUPABASE_ANON_KEY=")) return true;
    return false;
  };
  nlohmann::json backend;
  bool settled = false;
  for (int i = 0; i < 900 && !settled; ++i) {
    backend = Call("GET", "projects/" + id + "/backend").second;
    if (backend.value("on", false))
      settled = running("rest") && running("auth") && copies_keyed();
    else
      settled = backend.value("supabase", false) && fs::exists(data / "services/rest.log") && !running("rest");
    if (!settled) std::this_thread::sleep_for(1s);
  }
  ASSERT_TRUE(settled) << backend.dump() << said;
  // The database is on the Backend's image either way, with its row, and
  // made as the Backend's services need it.
  EXPECT_TRUE(backend.value("supabase", false)) << backend.dump() << said;
  EXPECT_EQ(Get(url + "pg/read").second, "kept\n");
  const std::string pg_log = Slurp(data / "services/postgres.log");
  EXPECT_NE(pg_log.find("supabase-start: the cluster is made"), std::string::npos) << pg_log;
  EXPECT_NE(pg_log.find("qv-standin: file /etc/postgresql-custom/pgsodium_root.key sha256:"), std::string::npos);
  const std::string rest_log = Slurp(data / "services/rest.log");
  EXPECT_NE(rest_log.find("qv-standin: serving rest on 3000"), std::string::npos) << rest_log;
  // Its backup is checked on the Backend's own image, set up as the
  // Backend's database is at its start.
  Checked checked = BackUpAndCheck("backend-app", id, app);
  ASSERT_TRUE(checked.verdict["last_check"].is_object()) << checked.verdict.dump();
  EXPECT_EQ(checked.verdict["last_check"].value("ok", false), true) << checked.verdict.dump();
  EXPECT_EQ(checked.images, (std::map<std::string, std::string>{{"postgres", "supabase"}}));

  if (!backend.value("on", false)) {
    // This daemon has no sign-in settings: the start of sign-in is refused,
    // never run on made-up ones, and the switch is taken back: the app
    // serves on as it was, with its moved database, and no Backend service
    // runs.
    if (answered) {
      EXPECT_NE(r.exit.Status(), 0) << said;
      EXPECT_NE(said.find("start the app's sign-in"), std::string::npos) << said;
    }
    EXPECT_EQ(backend, nlohmann::json::parse(R"({"on":false,"supabase":true})")) << backend.dump();
    for (const char* s : {"rest", "auth"})
      EXPECT_TRUE(Containers("quorvane-svc-" + id + "-" + s).empty()) << s << " still runs";
    EXPECT_FALSE(fs::exists(data / "services/auth.log")) << "sign-in was started";
    auto copies = AppContainers();
    ASSERT_FALSE(copies.empty());
    for (const std::string& e : EnvOf(copies.back())) {
      EXPECT_FALSE(e.starts_with("SUPABASE_ANON_KEY=") || e.starts_with("SUPABASE_SERVICE_ROLE_KEY=") ||
                   e.starts_with("NEXT_PUBLIC_SUPABASE_"))
          << e;
      if (e.starts_with("SUPABASE_URL=")) {
        EXPECT_EQ(e, "SUPABASE_URL=https://mine.example.com");
      }
    }
    EXPECT_EQ(Get(url + "env").second.find(R"("database":"postgresql://app:PASSWORD@db:5432/app 43")") !=
                  std::string::npos,
              true);
    auto [ks, keys] = Call("GET", "projects/" + id + "/backend/keys");
    EXPECT_NE(keys.dump().find("QV-DATABASE-017"), std::string::npos) << keys.dump();
    return;
  }

  // With sign-in's settings: the Backend's services run in service order,
  // and the app's copies carry its variables, its own key winning.
  if (answered) {
    EXPECT_EQ(r.exit.Status(), 0) << said;
  }
  for (const char* s : {"postgres", "rest", "auth"})
    EXPECT_FALSE(Containers("quorvane-svc-" + id + "-" + s).empty()) << s << " doesn't run";
  // The last start of a service, as its stand-in wrote it.
  auto started = [&](const std::string& s) {
    const std::string log = Slurp(data / ("services/" + s + ".log"));
    const std::string mark = "qv-standin: started at ";
    size_t at = log.rfind(mark);
    return at == std::string::npos ? int64_t{0} : std::atoll(log.c_str() + at + mark.size());
  };
  EXPECT_LT(started("rest"), started("auth"));
  auto [ks, keys] = Call("GET", "projects/" + id + "/backend/keys?secret=true");
  ASSERT_EQ(ks, 200) << keys.dump();
  const std::string pk = keys.value("publishable_key", ""), sk = keys.value("secret_key", ""),
                    address = keys.value("url", "");
  ASSERT_TRUE(pk.starts_with("sb_publishable_") && sk.starts_with("sb_secret_")) << keys.dump();
  auto copies = AppContainers();
  ASSERT_FALSE(copies.empty());
  std::vector<std::string> env = EnvOf(copies.back());
  auto has = [&](const std::string& e) { return std::find(env.begin(), env.end(), e) != env.end(); };
  EXPECT_TRUE(has("SUPABASE_URL=https://mine.example.com"));
  EXPECT_TRUE(has("SUPABASE_ANON_KEY=" + pk));
  EXPECT_TRUE(has("NEXT_PUBLIC_SUPABASE_ANON_KEY=" + pk));
  EXPECT_TRUE(has("SUPABASE_SERVICE_ROLE_KEY=" + sk));
  if (!address.empty()) {
    EXPECT_TRUE(has("NEXT_PUBLIC_SUPABASE_URL=" + address));
  }

  // Sign-in was started with what its settings say: the app's addresses as
  // its site and the redirects it may send visitors back to, mail through
  // the relay and the way out through the gatekeeper, both on the gateway
  // address of the app's network, logged in as the app.
  auto [as, signin] = Call("GET", "projects/" + id + "/backend/auth");
  ASSERT_EQ(as, 200) << signin.dump();
  EXPECT_TRUE(signin.value("running", false)) << signin.dump();
  // This walk's app is reached on loopback only: with no public address
  // sign-in's site is the stand-in for one, and it sends visitors back only
  // where the owner allows.
  ASSERT_TRUE(signin.contains("addresses")) << signin.dump();
  const auto sites = signin["addresses"].get<std::vector<std::string>>();
  const std::string site = sites.empty() ? "http://localhost" : sites[0];
  if (!address.empty()) {
    EXPECT_EQ(site, address);
  }
  const std::string after_scheme = site.substr(site.find("://") + 3);
  const std::string site_host = after_scheme.substr(0, after_scheme.find_first_of(":/"));
  std::string allowed;
  for (const std::string& s : sites) allowed += (allowed.empty() ? "" : ",") + s + "," + s + "/**";
  auto record = nlohmann::json::parse(Slurp(data / "project.json"), nullptr, false);
  ASSERT_TRUE(record.is_object() && record.contains("net_index")) << record;
  const std::string net = "10.92." + std::to_string(record["net_index"].get<int>());
  const std::string gw = net + ".1";
  auto auth_env = StartedEnv(data / "services/auth.log");
  auto expect_env = [&](const std::vector<std::pair<std::string, std::string>>& want) {
    for (const auto& [name, value] : want)
      EXPECT_EQ(auth_env[name], "sha256:" + Hex(value)) << name << " of " << value;
  };
  expect_env({{"GOTRUE_SITE_URL", site},
              {"API_EXTERNAL_URL", site + "/auth/v1"},
              {"GOTRUE_JWT_ISSUER", site + "/auth/v1"},
              {"GOTRUE_URI_ALLOW_LIST", allowed},
              {"GOTRUE_MAILER_AUTOCONFIRM", "false"},
              {"GOTRUE_SMTP_ADMIN_EMAIL", "no-reply@" + site_host},
              {"GOTRUE_SMTP_HOST", gw},
              {"GOTRUE_SMTP_PORT", "2525"},
              {"GOTRUE_SMTP_USER", id}});
  EXPECT_TRUE(auth_env.count("GOTRUE_SMTP_PASS"));
  // No provider is on, so sign-in has no way out at all.
  for (const char* name : {"HTTPS_PROXY", "https_proxy", "NO_PROXY", "GOTRUE_EXTERNAL_GITHUB_ENABLED"})
    EXPECT_FALSE(auth_env.count(name)) << name;
  // A redirect of the owner's, and GitHub's sign-in turned on: each starts
  // sign-in again, the second reaching out only through the gatekeeper,
  // with the relay's login.
  auto starts = [&] {
    const std::string log = Slurp(data / "services/auth.log");
    size_t n = 0;
    for (size_t at = log.find("qv-standin: started at "); at != std::string::npos;
         at = log.find("qv-standin: started at ", at + 1))
      ++n;
    return n;
  };
  const size_t started_before = starts();
  auto [rs, redirect] = Call("PUT", "projects/" + id + "/backend/auth", R"({"add_redirect":"https://shop.example.com/welcome"})");
  ASSERT_EQ(rs, 200) << redirect.dump();
  auto [ps, provider] =
      Call("PUT", "projects/" + id + "/backend/auth/github", R"({"client_id":"gh-id","secret":"gh-secret"})");
  ASSERT_EQ(ps, 200) << provider.dump();
  EXPECT_TRUE(provider.value("github", false)) << provider.dump();
  for (int i = 0; i < 120 && starts() < started_before + 2; ++i) std::this_thread::sleep_for(1s);
  EXPECT_EQ(starts(), started_before + 2);
  auth_env = StartedEnv(data / "services/auth.log");
  expect_env({{"GOTRUE_SITE_URL", site},
              {"GOTRUE_URI_ALLOW_LIST", allowed + (allowed.empty() ? "" : ",") + "https://shop.example.com/welcome"},
              {"GOTRUE_SMTP_USER", id},
              {"GOTRUE_EXTERNAL_GITHUB_ENABLED", "true"},
              {"GOTRUE_EXTERNAL_GITHUB_CLIENT_ID", "gh-id"},
              {"GOTRUE_EXTERNAL_GITHUB_SECRET", "gh-secret"},
              {"GOTRUE_EXTERNAL_GITHUB_REDIRECT_URI", site + "/auth/v1/callback"},
              {"NO_PROXY", net + ".0/24,localhost,127.0.0.1"},
              {"no_proxy", net + ".0/24,localhost,127.0.0.1"}});
  ASSERT_TRUE(auth_env.count("HTTPS_PROXY"));
  EXPECT_EQ(auth_env["HTTPS_PROXY"], auth_env["https_proxy"]);
  // The relay and the gatekeeper listen while sign-in runs.
  auto opens = [&](int port) {
    base::Command c;
    c.argv = {"/usr/bin/nsenter", "--net=" + netns_, "/bin/bash", "-c",
              "exec 3<>/dev/tcp/" + gw + "/" + std::to_string(port)};
    auto ran = c.Run(base::Context::Background());
    return ran && ran->exit.Success();
  };
  EXPECT_TRUE(opens(2525));
  EXPECT_TRUE(opens(3129));

  // Published again (changed, so it is built again, not reused), its build
  // sees only the two public entries.
  {
    std::ofstream(app + "/CHANGES.txt") << "built again with its Backend\n";
    ASSERT_EQ(::lchown((app + "/CHANGES.txt").c_str(), user_.uid(), user_.gid()), 0);
  }
  r = Publish(app);
  said = r.out + r.err;
  WaitJobsEnded(600s);
  ASSERT_EQ(WaitServed(url, "db app\n").first, 200) << said;
  // The newest release (a preview until the risk notice is accepted).
  fs::path newest;
  int64_t seq = -1;
  for (const auto& e : fs::directory_iterator(data / "releases")) {
    const int64_t n = std::atoll(e.path().filename().c_str());
    if (n > seq) {
      seq = n;
      newest = e.path();
    }
  }
  const std::string built = Slurp(newest / "output/build-env.json");
  const std::string found = newest.string() + ": " + built + "\n";
  auto seen = nlohmann::json::parse(built, nullptr, false);
  ASSERT_TRUE(seen.is_object()) << found << said;
  nlohmann::json want = {{"NEXT_PUBLIC_SUPABASE_ANON_KEY", Hex(pk)}};
  if (!address.empty()) want["NEXT_PUBLIC_SUPABASE_URL"] = Hex(address);
  EXPECT_EQ(seq, 2) << found;
  EXPECT_EQ(seen, want) << found << said;
  EXPECT_EQ(Get(url + "pg/read").second, "kept\n");

  // The API keys are nowhere in the daemon's data in the clear: its key
  // stores are encrypted, and what the services and the build wrote down
  // holds digests only.
  // (The database's files change under the walk: what goes meanwhile is
  // passed over.)
  std::error_code walk;
  for (fs::recursive_directory_iterator it(dir_ / "data", walk), end; !walk && it != end; it.increment(walk)) {
    std::error_code ec;
    if (it->is_symlink(ec) || !it->is_regular_file(ec) || it->file_size(ec) > (8u << 20) || ec) continue;
    const auto& e = *it;
    const std::string text = Slurp(e.path());
    EXPECT_EQ(text.find(pk), std::string::npos) << e.path() << " holds the publishable key";
    EXPECT_EQ(text.find(sk), std::string::npos) << e.path() << " holds the secret key";
  }

  // Off: the app serves on without the Backend's variables, its services
  // stop and sign-in's relay and gatekeeper close with its container.
  r = Client({"backend", "backend-app", "off"}, app);
  said = r.out + r.err;
  ASSERT_EQ(r.exit.Status(), 0) << said;
  for (int i = 0; i < 120 && (running("auth") || copies_keyed()); ++i) std::this_thread::sleep_for(1s);
  EXPECT_FALSE(running("rest"));
  EXPECT_FALSE(running("auth"));
  EXPECT_FALSE(copies_keyed());
  EXPECT_FALSE(opens(2525));
  EXPECT_FALSE(opens(3129));
  EXPECT_EQ(Get(url + "pg/read").second, "kept\n");
}

}  // namespace
}  // namespace qv
