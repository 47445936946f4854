// The Backend's on-demand parts over a table of services that stands in
// for the sandbox: the functions taken from the live release only (the
// names and verify_jwt lines they accept, a hostile folder copied safely)
// and started again on a new release or new keys; live updates' own
// secrets; the Studio's slots and its idle stop on a test clock; file
// storage woken once per app and not again within 30 s of a failure; and
// a website's build variables and republish command.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "base/files.h"
#include "cmd/qvd/daemon/hosted/dbconnect/dbconnect.h"
#include "cmd/qvd/daemon/hosted/functions/functions.h"
#include "cmd/qvd/daemon/hosted/realtime/realtime.h"
#include "cmd/qvd/daemon/model/record.h"
#include "cmd/qvd/daemon/model/registry.h"
#include "cmd/qvd/daemon/hosted/sites/sites.h"
#include "cmd/qvd/daemon/hosted/storage/storage.h"
#include "cmd/qvd/daemon/hosted/studio/studio.h"
#include "core/errors/errors.h"
#include "qvd/keys/keys.h"
#include "qvd/signin/gatekeeper.h"
#include "testing/status.h"
#include "testing/temp_dir.h"

namespace qv::daemon {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr char kApp[] = "abcdefgh";

// The catalogue id of a failure; "ok" for none.
template <class T>
std::string ID(const base::Result<T>& r) {
  if (r) return "ok";
  const auto* e = base::As<errors::Error>(r.error());
  return e ? e->id : r.error().Message();
}

#define ASSERT_OK(x) ASSERT_TRUE(IsOk(x))
#define EXPECT_OK(x) EXPECT_TRUE(IsOk(x))

void Write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// The sandbox's services as a table: what runs, and every start and stop.
class Parts : public ::testing::Test {
 protected:
  void SetUp() override {
    Project p;
    p.id = kApp;
    p.name = "notes";
    p.kind = "node";
    p.address = "https://notes.example.net";
    p.database = DatabaseConf{};
    p.database->postgres = true;
    p.database->supabase = true;
    p.database->backend = true;
    ASSERT_TRUE(apps.Lock().Insert(p));
    auto opened = keys::Open(dir / "secrets");
    ASSERT_TRUE(IsOk(opened));
    secrets = std::move(*opened);
  }

  ServiceSeams Seams() {
    return ServiceSeams{
        .log = base::Logger::Discard(),
        .now = [this] { return now; },
        .apps = apps,
        .secrets = [this] { return secrets.get(); },
        .lock_app = [this](const std::string&) -> std::function<void()> {
          lock.lock();
          return [this] { lock.unlock(); };
        },
        .net_index = [](const std::string&) -> base::Result<int> { return 3; },
        .up = [] { return true; },
        .running = [this](const base::Context&, const std::string&, const std::string& s) {
          std::lock_guard l(mu);
          return running.count(s) > 0;
        },
        .start = [this](const base::Context&, const std::string&, int, const std::string& s) -> base::Status {
          std::lock_guard l(mu);
          starts.push_back(s);
          if (failing.count(s)) return base::New(s + " didn't start");
          running.insert(s);
          return base::Ok();
        },
        .stop = [this](const base::Context&, const std::string&, std::vector<std::string> list) -> base::Status {
          std::lock_guard l(mu);
          for (const std::string& s : list) {
            stops.push_back(s);
            running.erase(s);
          }
          return base::Ok();
        },
        .live = [this](const Project&) { return live; },
        .admit = nullptr,
        .mask = [](const std::string&, std::string_view t) { return std::string(t); },
    };
  }

  testing::TempDir dir{"qvparts"};
  AppRegistry apps{dir / "projects", base::Logger::Discard()};
  std::unique_ptr<keys::Store> secrets;
  std::chrono::system_clock::time_point now = std::chrono::system_clock::time_point{} + 1000h;
  bool live = true;
  std::mutex lock;  // the app's lock
  std::mutex mu;    // guards the table
  std::set<std::string> running, failing;
  std::vector<std::string> starts, stops;
};

// ---- functions -------------------------------------------------------------

TEST(Functions, OnlyFoldersWithAnIndexAndAFunctionsNameAreFound) {
  testing::TempDir dir("qvfn");
  const fs::path fns = fs::path(dir.path()) / "supabase" / "functions";
  const std::string long_ok(64, 'a'), long_bad(65, 'a');
  for (const std::string& name : std::vector<std::string>{"hello", "a_b-9", "9lives", long_ok, long_bad, "_hidden", "bad.name", "no index"})
    Write(fns / name / "index.ts", "export default 1");
  fs::create_directories(fns / "empty");
  fs::create_directories(fns / "linked");
  fs::create_symlink("/etc/hostname", fns / "linked" / "index.ts");
  fs::create_directory_symlink(fns / "hello", fns / "dirlink");
  fs::create_directories(fns / "folder" / "index.ts");
  EXPECT_EQ(FunctionsFound((fs::path(dir.path()) / "supabase").string()),
            (std::vector<std::string>{"9lives", "a_b-9", long_ok, "hello"}));
  EXPECT_TRUE(FunctionsFound("").empty());
  EXPECT_TRUE(FunctionsFound((fs::path(dir.path()) / "missing").string()).empty());
}

TEST(Functions, VerifyJwtIsReadLineByLineWithinItsCaps) {
  struct Case {
    std::string name, toml;
    std::map<std::string, bool> want;
  };
  const std::vector<Case> cases = {
      {"plain and quoted tables",
       "[functions.hello]\nverify_jwt = false\n[functions.\"quoted\"]\n  verify_jwt=false  # open\n"
       "[functions.locked]\nverify_jwt = true\n",
       {{"hello", true}, {"quoted", true}, {"locked", false}}},
      {"only the bare word false opens",
       "[functions.a]\nverify_jwt = \"false\"\n[functions.b]\nverify_jwt = False\n", {{"a", false}, {"b", false}}},
      {"a later line wins", "[functions.a]\nverify_jwt = false\n[functions.a]\nverify_jwt = true\n", {{"a", false}}},
      {"dotted names, other keys and other tables count for nothing",
       "[functions.a.b]\nverify_jwt = false\n[functions.c]\nimport_map = false\n[api]\nverify_jwt = false\n"
       "[functions]\nverify_jwt = false\n",
       {}},
      {"a # starts a comment even inside quotes", "[functions.a]\nverify_jwt = false\"#\"\n", {{"a", false}}},
      {"a line past 65536 bytes ends the scan",
       "[functions.a]\nverify_jwt = false\n#" + std::string(65536, 'x') + "\n[functions.b]\nverify_jwt = false\n",
       {{"a", true}}},
      {"a file past 262144 bytes opens nothing",
       "[functions.a]\nverify_jwt = false\n" + std::string(262144, '\n'), {}},
  };
  for (const Case& c : cases) {
    testing::TempDir dir("qvtoml");
    Write(fs::path(dir.path()) / "config.toml", c.toml);
    EXPECT_EQ(FunctionsOpen(dir.path()), c.want) << c.name;
  }
  testing::TempDir dir("qvtoml");
  fs::create_symlink("/etc/hostname", fs::path(dir.path()) / "config.toml");
  EXPECT_TRUE(FunctionsOpen(dir.path()).empty()) << "a link is not read";
}

class FunctionsParts : public Parts {
 protected:
  void SetUp() override {
    Parts::SetUp();
    release = "r1";
    fns = std::make_unique<AppFunctions>(AppFunctions::Uses{
        .svc = Seams(),
        .release_id = [this](const std::string&) { return release; },
        .release_dir = [this](const std::string&) -> std::string { return release.empty() ? "" : dir / release; },
        .app_env = [](const std::string&) -> base::Result<std::vector<std::string>> {
          return std::vector<std::string>{"OWN=1"};
        },
        .backend_env = [](const std::string&) -> base::Result<std::vector<std::string>> {
          return std::vector<std::string>{"SUPABASE_URL=https://x"};
        },
        .held = [](const std::string&) { return std::vector<std::string>{}; },
        .restart_live_locked = nullptr,
    });
  }
  std::string release;
  std::unique_ptr<AppFunctions> fns;
};

TEST_F(FunctionsParts, EachStartCopiesTheLiveReleaseAloneAndLeavesLinksOut) {
  const fs::path src = fs::path(dir.path()) / "r1" / "source" / "supabase";
  Write(src / "functions" / "hello" / "index.ts", "hello");
  Write(src / "functions" / "_shared" / "cors.ts", "shared");
  fs::create_symlink("/etc/shadow", src / "functions" / "hello" / "secret");
  ::mkfifo((src / "functions" / "hello" / "pipe").c_str(), 0600);
  Write(src / "config.toml", "[functions.hello]\nverify_jwt = false\n");
  const fs::path out = fs::path(dir.path()) / "svc";
  Write(out / "fn" / "gone" / "index.ts", "from an earlier start");
  Write(out / "left-over", "x");

  ASSERT_OK(fns->Prepare(kApp, out.string()));
  auto main = base::ReadFile((out / "main" / "index.ts").string(), 1 << 20);
  ASSERT_TRUE(main);
  EXPECT_EQ(*main, runtime::FunctionsMain());
  EXPECT_EQ(base::ReadFile((out / "fn" / "hello" / "index.ts").string(), 1 << 20).value_or(""), "hello");
  EXPECT_EQ(base::ReadFile((out / "fn" / "_shared" / "cors.ts").string(), 1 << 20).value_or(""), "shared");
  EXPECT_FALSE(fs::exists(fs::symlink_status(out / "fn" / "hello" / "secret")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(out / "fn" / "hello" / "pipe")));
  EXPECT_FALSE(fs::exists(out / "fn" / "gone"));
  EXPECT_FALSE(fs::exists(out / "left-over"));
  struct stat st {};
  ASSERT_EQ(::stat((out / "fn").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_TRUE(fns->Open(kApp, "hello"));
  EXPECT_FALSE(fns->Open(kApp, "other"));
  EXPECT_FALSE(fns->Open("zzzzzzzz", "hello"));

  auto run = fns->Run(kApp);
  ASSERT_TRUE(run);
  EXPECT_EQ(run->Env, (std::vector<std::string>{"OWN=1", "SUPABASE_URL=https://x"}));

  // Without a live release the next start runs no function at all.
  release.clear();
  ASSERT_OK(fns->Prepare(kApp, out.string()));
  EXPECT_TRUE(fs::is_empty(out / "fn"));
  EXPECT_FALSE(fns->Open(kApp, "hello"));
}

TEST_F(FunctionsParts, ANewReleaseOrNewKeysStartTheRunningServiceAgain) {
  const fs::path out = fs::path(dir.path()) / "svc";
  fs::create_directories(out);
  ASSERT_OK(fns->Prepare(kApp, out.string()));
  const base::Context bg = base::Context::Background();
  // Not running: neither a release nor keys start it.
  fns->Follow(bg, kApp);
  fns->Keys(bg, kApp);
  EXPECT_TRUE(starts.empty());
  running.insert("functions");
  fns->Follow(bg, kApp);
  EXPECT_TRUE(starts.empty()) << "the release it was prepared from is still live";
  release = "r2";
  fns->Follow(bg, kApp);
  EXPECT_EQ(starts, std::vector<std::string>{"functions"});
  fns->Keys(bg, kApp);
  EXPECT_EQ(starts, (std::vector<std::string>{"functions", "functions"}));
}

TEST_F(FunctionsParts, TheSwitchNeedsTheBackendAndPutsItselfBackWhenTheStartFails) {
  const base::Context bg = base::Context::Background();
  ASSERT_OK(apps.Update(kApp, [](Project& p) { p.database->backend = false; }));
  EXPECT_EQ(ID(fns->SetBackendFunctions(bg, kApp, true)), "QV-DATABASE-023");
  EXPECT_OK(fns->SetBackendFunctions(bg, kApp, false));
  ASSERT_OK(apps.Update(kApp, [](Project& p) { p.database->backend = true; }));

  failing.insert("functions");
  EXPECT_FALSE(fns->SetBackendFunctions(bg, kApp, true));
  EXPECT_FALSE(apps.Get(kApp)->database->functions);
  failing.clear();
  auto view = fns->SetBackendFunctions(bg, kApp, true);
  ASSERT_TRUE(view);
  EXPECT_TRUE((*view)["on"].get<bool>());
  EXPECT_TRUE((*view)["running"].get<bool>());
  EXPECT_EQ((*view)["reserve_mb"].get<int64_t>(), 64);
  EXPECT_TRUE(apps.Get(kApp)->database->functions);
}

// ---- live updates ----------------------------------------------------------

TEST_F(Parts, LiveUpdatesKeepTheirOwnSecretsAndNeedTheDatabaseRunning) {
  LiveUpdates rt(LiveUpdates::Uses{.svc = Seams(), .database_ip = [](const std::string&) {
                                     return std::optional<std::string>();
                                   }});
  auto run = rt.Run(base::Context::Background(), kApp);
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error().Message(), "the app's database isn't running");
  auto kept = secrets->Values(kApp, keys::kPrivate);
  ASSERT_TRUE(kept);
  const std::string base_key = (*kept)["SERVICE_REALTIME_KEY_BASE"], enc = (*kept)["SERVICE_REALTIME_ENC_KEY"],
                    admin = (*kept)["SERVICE_REALTIME_ADMIN_SECRET"];
  EXPECT_EQ(base_key.size(), 64u);
  EXPECT_EQ(enc.size(), 16u);
  EXPECT_EQ(admin.size(), 64u);
  EXPECT_EQ(base_key.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(base_key, admin);
  (void)rt.Run(base::Context::Background(), kApp);
  EXPECT_EQ((*secrets->Values(kApp, keys::kPrivate))["SERVICE_REALTIME_KEY_BASE"], base_key) << "kept, not made anew";
}

// ---- Studio ----------------------------------------------------------------

// The Studio's port: a loopback listener that takes connections and holds
// them.
class StudioParts : public Parts {
 protected:
  void SetUp() override {
    Parts::SetUp();
    listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    ASSERT_EQ(::listen(listener, 256), 0);
    socklen_t len = sizeof sa;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&sa), &len);
    port = ntohs(sa.sin_port);
    studio = std::make_unique<AppStudio>(AppStudio::Uses{
        .svc = Seams(),
        .ctx = [this] { return daemon_ctx; },
        .idle = 0ns,
        .after = [this](std::chrono::nanoseconds d, std::function<void()> fire) -> std::function<void()> {
          std::lock_guard l(mu);
          auto t = std::make_shared<Timer>(Timer{d, std::move(fire), false});
          timers.push_back(t);
          return [this, t] {
            std::lock_guard l2(mu);
            t->cancelled = true;
          };
        },
        .database_up = [](const base::Context&, const std::string&) { return base::Ok(); },
        .token_live = nullptr,
        .studio_ip = [this](const std::string&) {
          std::lock_guard l(mu);
          return running.count("studio") ? std::string("127.0.0.1") : std::string();
        },
        .address = nullptr,
        .tail = nullptr,
        .move_off = nullptr,
        .wake_storage = [this](const std::string&) { woken++; },
        .dial = [this](const base::Context& ctx, const std::string& ip, int) {
          return signin::DialTCP(ctx, ip, port, 10s);
        },
    });
  }
  void TearDown() override {
    studio.reset();
    if (listener >= 0) ::close(listener);
  }
  struct Timer {
    std::chrono::nanoseconds d;
    std::function<void()> fire;
    bool cancelled;
  };
  std::vector<std::shared_ptr<Timer>> Pending() {
    std::lock_guard l(mu);
    std::vector<std::shared_ptr<Timer>> out;
    for (auto& t : timers)
      if (!t->cancelled) out.push_back(t);
    return out;
  }
  std::shared_ptr<StudioStream> Open() {
    auto s = studio->StudioConnect(base::Context::Background(), kApp);
    EXPECT_TRUE(s) << (s ? "" : s.error().Message());
    return s ? std::dynamic_pointer_cast<StudioStream>(*s) : nullptr;
  }

  base::Context daemon_ctx = base::Context::Background();
  int listener = -1;
  int port = 0;
  int woken = 0;
  std::vector<std::shared_ptr<Timer>> timers;
  std::unique_ptr<AppStudio> studio;
};

TEST_F(StudioParts, TheLastStreamToEndArmsTheIdleStopAndTheNextConnectCancelsIt) {
  auto first = Open();
  ASSERT_TRUE(first);
  EXPECT_EQ(starts, (std::vector<std::string>{"meta", "studio"}));
  EXPECT_EQ(woken, 1) << "its storage pages find the storage running";
  auto second = Open();
  EXPECT_EQ(starts.size(), 2u) << "a running Studio isn't started again";
  first->End();
  EXPECT_TRUE(Pending().empty()) << "a stream is still open";
  second->End();
  second->End();  // twice is once
  auto armed = Pending();
  ASSERT_EQ(armed.size(), 1u);
  EXPECT_EQ(armed[0]->d, 30min);

  // A connect before the stop cancels it; the Studio keeps running.
  auto again = Open();
  EXPECT_TRUE(Pending().empty());
  armed[0]->fire();  // a timer that fired just as it was cancelled
  EXPECT_TRUE(stops.empty()) << "a stream is open";
  again.reset();     // its end, as serving gives the slot back
  ASSERT_EQ(Pending().size(), 1u);
  Pending()[0]->fire();
  EXPECT_EQ(stops, (std::vector<std::string>{"studio", "meta"}));
  EXPECT_EQ(DBOpenStudio(kApp), 0);
}

TEST_F(StudioParts, SixtyFourStreamsAreTheMostAndAFailedStartGivesTheSlotBack) {
  std::vector<std::shared_ptr<StudioStream>> open;
  for (int i = 0; i < 64; i++) open.push_back(Open());
  auto more = studio->StudioConnect(base::Context::Background(), kApp);
  EXPECT_EQ(ID(more), "QV-DATABASE-025");
  EXPECT_EQ(DBOpenStudio(kApp), 64);
  open.clear();
  EXPECT_EQ(DBOpenStudio(kApp), 0);

  running.clear();
  failing.insert("meta");
  auto failed = studio->StudioConnect(base::Context::Background(), kApp);
  EXPECT_FALSE(failed);
  EXPECT_EQ(DBOpenStudio(kApp), 0);
  EXPECT_EQ(Pending().size(), 1u) << "the failed connect's end arms the idle stop like any other";
}

TEST_F(StudioParts, ABackendThatIsOffHasNoStudio) {
  ASSERT_OK(apps.Update(kApp, [](Project& p) { p.database->backend = false; }));
  EXPECT_EQ(ID(studio->StudioConnect(base::Context::Background(), kApp)), "QV-DATABASE-024");
  EXPECT_EQ(ID(studio->BackendStudio(base::Context::Background(), kApp)), "QV-DATABASE-024");
  EXPECT_TRUE(starts.empty());
}

// ---- file storage ----------------------------------------------------------

class StorageParts : public Parts {
 protected:
  void SetUp() override {
    Parts::SetUp();
    storage = std::make_unique<FileStorage>(FileStorage::Uses{
        .svc = Seams(),
        .dir = nullptr,
        .folder = nullptr,
        .unmount = [this](const std::string&) {
          unmounts++;
          return base::Ok();
        },
        .cpus = nullptr,
        .go = [this](std::function<void(const base::Context&)> task) { tasks.push_back(std::move(task)); },
    });
  }
  void RunTasks() {
    auto now_tasks = std::move(tasks);
    tasks.clear();
    for (auto& t : now_tasks) t(base::Context::Background());
  }
  std::unique_ptr<FileStorage> storage;
  std::vector<std::function<void(const base::Context&)>> tasks;
  int unmounts = 0;
};

TEST_F(StorageParts, OnlyAKeyedRequestTurnsStorageOnAndOneStartRunsAtATime) {
  EXPECT_FALSE(storage->Wake(kApp, false)) << "a public file doesn't turn unused storage on";
  EXPECT_TRUE(tasks.empty());
  EXPECT_TRUE(storage->Wake(kApp, true));
  EXPECT_TRUE(storage->Wake(kApp, true));
  ASSERT_EQ(tasks.size(), 1u);
  RunTasks();
  EXPECT_EQ(starts, (std::vector<std::string>{"storage", "imgproxy"}));
  EXPECT_TRUE(apps.Get(kApp)->database->storage);
  EXPECT_TRUE(storage->Wake(kApp, false)) << "storage that is on wakes for a public file";
}

TEST_F(StorageParts, AFailedStartIsNotTriedAgainFor30sAndLeavesNothingHalfStarted) {
  failing.insert("imgproxy");
  ASSERT_TRUE(storage->Wake(kApp, true));
  RunTasks();
  EXPECT_EQ(stops, (std::vector<std::string>{"storage", "imgproxy"}));
  EXPECT_FALSE(apps.Get(kApp)->database->storage) << "the flag this start set goes back";
  now += 10s;
  EXPECT_FALSE(storage->Wake(kApp, true));
  EXPECT_TRUE(tasks.empty());
  now += 21s;
  failing.clear();
  EXPECT_TRUE(storage->Wake(kApp, true));
  RunTasks();
  EXPECT_TRUE(running.count("storage") && running.count("imgproxy"));
}

TEST_F(StorageParts, TheOwnersOffHoldsAgainstEveryAutomaticStart) {
  const base::Context bg = base::Context::Background();
  ASSERT_TRUE(storage->SetBackendStorage(bg, kApp, false));
  EXPECT_EQ(unmounts, 1);
  EXPECT_FALSE(storage->Wake(kApp, true));
  EXPECT_OK(storage->Start(bg, kApp, false));
  EXPECT_TRUE(starts.empty());
  // An app that is down keeps the owner's "on" for its next start.
  live = false;
  auto view = storage->SetBackendStorage(bg, kApp, true);
  ASSERT_TRUE(view);
  EXPECT_TRUE((*view)["on"].get<bool>());
  EXPECT_FALSE((*view)["turned_off"].get<bool>());
  EXPECT_FALSE((*view)["running"].get<bool>());
  EXPECT_TRUE(starts.empty());
  ASSERT_OK(apps.Update(kApp, [](Project& p) { p.database->backend = false; }));
  EXPECT_EQ(ID(storage->SetBackendStorage(bg, kApp, true)), "QV-DATABASE-021");
}

// ---- websites' Backends ----------------------------------------------------

TEST(SiteBackends, TheRepublishCommandNamesOnlyWhatIsSafeToPaste) {
  Project p;
  p.id = "abcdefgh";
  p.name = "blog";
  p.kind = "static";
  p.source.kind = "git";
  p.source.git_url = "https://git.example.net/me/blog.git";
  p.source.ref = "main";
  EXPECT_EQ(RepublishFor(p, true), "quorvane publish --ref main https://git.example.net/me/blog.git --app blog");
  EXPECT_EQ(RepublishFor(p, false), "");
  p.source.ref = "main;rm -rf /";
  p.source.git_url = "https://git.example.net/$(x)";
  EXPECT_EQ(RepublishFor(p, true), "quorvane publish --ref <ref> <git link> --app blog");
  p.source = {};
  p.source.kind = "folder";
  p.source.path = "/home/me/my blog";
  EXPECT_EQ(RepublishFor(p, true), "quorvane publish <folder> --app blog");
  p.source.path = "/home/me/blog";
  EXPECT_EQ(RepublishFor(p, true), "quorvane publish /home/me/blog --app blog");
}

class SiteParts : public Parts {
 protected:
  void SetUp() override {
    Parts::SetUp();
    ASSERT_OK(apps.Update(kApp, [](Project& p) { p.kind = "static"; }));
    sites = std::make_unique<SiteBackends>(SiteBackends::Uses{
        .svc = Seams(),
        .has_release = [this](const std::string&) { return has_release; },
        .source_dir = nullptr,
        .admit_alone = [this](const std::string&, const DatabaseConf*) {
          admitted++;
          return base::Ok();
        },
        .keep_reserve = [this](const std::string&, const DatabaseConf*) {
          kept++;
          return base::Ok();
        },
        .keys = [](const std::string&) -> base::Result<std::pair<std::string, std::string>> {
          return std::pair<std::string, std::string>{"sb_publishable_x", "sb_secret_y"};
        },
        .own_keys = [this](const std::string&, std::string_view scope) -> base::Result<std::map<std::string, std::string>> {
          return scope == keys::kPublic ? pub : priv;
        },
        .address = [this](const Project&) { return address; },
    });
  }
  std::unique_ptr<SiteBackends> sites;
  bool has_release = true;
  int admitted = 0, kept = 0;
  std::map<std::string, std::string> pub, priv;
  std::string address = "https://blog.example.net";
};

TEST_F(SiteParts, TheBuildSeesItsBackendUnderTheNamesClientCodeReads) {
  auto p = apps.Get(kApp);
  ASSERT_TRUE(p);
  EXPECT_EQ(sites->BuildEnv(*p), (std::vector<std::string>{
                                     "VITE_SUPABASE_URL=https://blog.example.net",
                                     "VITE_SUPABASE_PUBLISHABLE_KEY=sb_publishable_x",
                                     "VITE_SUPABASE_ANON_KEY=sb_publishable_x",
                                     "NEXT_PUBLIC_SUPABASE_URL=https://blog.example.net",
                                     "NEXT_PUBLIC_SUPABASE_ANON_KEY=sb_publishable_x",
                                 }));
  // The app's own keys win, and a private one is never built in.
  priv["VITE_SUPABASE_URL"] = "hidden";
  pub["NEXT_PUBLIC_SUPABASE_ANON_KEY"] = "own";
  address.clear();
  ASSERT_OK(apps.Update(kApp, [](Project& r) { r.address.clear(); }));
  p = apps.Get(kApp);
  EXPECT_EQ(sites->BuildEnv(*p), (std::vector<std::string>{
                                     "VITE_SUPABASE_PUBLISHABLE_KEY=sb_publishable_x",
                                     "VITE_SUPABASE_ANON_KEY=sb_publishable_x",
                                     "NEXT_PUBLIC_SUPABASE_ANON_KEY=own",
                                 }));
  ASSERT_OK(apps.Update(kApp, [](Project& r) { r.database->backend = false; }));
  EXPECT_TRUE(sites->BuildEnv(*apps.Get(kApp)).empty());
}

TEST_F(SiteParts, ASiteStartsItsServicesInOrderAndTakesThemBackWhenOneFails) {
  const base::Context bg = base::Context::Background();
  auto p = apps.Get(kApp);
  ASSERT_TRUE(p);
  // No release yet: the switch is stored and nothing starts.
  has_release = false;
  ASSERT_OK(sites->BackendLocked(bg, *p, true));
  EXPECT_TRUE(starts.empty());
  EXPECT_TRUE(apps.Get(kApp)->database->backend);

  has_release = true;
  failing.insert("auth");
  EXPECT_FALSE(sites->BackendLocked(bg, *p, true));
  EXPECT_EQ(starts, (std::vector<std::string>{"postgres", "rest", "auth"}));
  EXPECT_TRUE(running.empty()) << "what this call started stops again";
  EXPECT_FALSE(apps.Get(kApp)->database->backend);
  EXPECT_EQ(admitted, 1);

  failing.clear();
  starts.clear();
  ASSERT_OK(sites->BackendLocked(bg, *p, true));
  EXPECT_EQ(starts, (std::vector<std::string>{"postgres", "rest", "auth"}));
  // All running: nothing is admitted or started again, at boot neither.
  sites->StartBootSites(bg);
  EXPECT_EQ(starts.size(), 3u);
  EXPECT_EQ(admitted, 2);
  EXPECT_EQ(sites->BootSites(), std::vector<std::string>{kApp});
  running.erase("auth");
  sites->StartBootSites(bg);
  EXPECT_EQ(kept, 1) << "after a restart the boot rule admits";
  EXPECT_EQ(starts.back(), "auth");
}

}  // namespace
}  // namespace qv::daemon
