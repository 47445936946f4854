#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fcntl.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "base/files.h"
#include "qvd/uploads/archive_fixture.h"
#include "qvd/uploads/uploads.h"
#include "testing/status.h"
#include "testing/temp_dir.h"

namespace qv::uploads {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct Env {
  testing::TempDir root{"qv-uploads"};
  std::string dir = root / "uploads";
  DiskStat disk{uint64_t{1} << 50, uint64_t{1} << 49};
  std::chrono::system_clock::time_point now = std::chrono::system_clock::now();
  std::atomic<int> runs{0};

  Config Cfg() {
    Config c;
    c.dir = dir;
    c.now = [this] { return now; };
    c.statfs = [this](const std::string&) -> base::Result<DiskStat> { return disk; };
    c.chown = [](const std::string&, int64_t, int64_t) { return base::Ok(); };
    c.run = [this](const base::Context&, int64_t, int64_t, const std::string& d, Limits, base::Reader&) -> base::Result<Info> {
      runs++;
      fs::create_directories(d + "/site");
      return Info{"folder", "site", "site"};
    };
    return c;
  }
};

base::Result<Manager::Created> Add(Manager& m, int64_t uid, const std::string& maker, int64_t declared = 10) {
  base::StringReader body("");
  return m.Create(base::Context::Background(), uid, uid, maker, declared, body);
}

TEST(Uploads, RefusalsBeforeAnythingIsMade) {
  Env env;
  auto m = Manager::New(env.Cfg());
  ASSERT_TRUE(IsOk(m));
  EXPECT_EQ(fs::status(env.dir).permissions(), fs::perms(0711));

  EXPECT_TRUE(Add(**m, 1000, "", 2178204672));
  auto over = Add(**m, 1000, "", 2178204673);
  ASSERT_FALSE(over);
  ASSERT_NE(base::As<TooBigError>(over.error()), nullptr);
  EXPECT_EQ(over.error().Message(), "upload too big: 2147483648 bytes");
  EXPECT_NE(base::As<TooBigError>(Add(**m, 1000, "", -1).error()), nullptr);
  EXPECT_TRUE(base::Is(Add(**m, 0, "").error(), ErrRoot()));

  env.disk = {1000, 100};  // 900 used + 10 declared of 1000 is above 0.85
  EXPECT_TRUE(base::Is(Add(**m, 1000, "").error(), ErrLowDisk()));
  env.disk = {1000, 160};  // exactly 0.85 with the 10 declared bytes
  EXPECT_TRUE(base::Is(Add(**m, 1000, "").error(), ErrLowDisk()));
  env.disk = {1000, 161};
  EXPECT_TRUE(Add(**m, 1000, ""));
  env.disk = {0, 0};
  EXPECT_TRUE(base::Is(Add(**m, 1000, "").error(), ErrLowDisk()));
  EXPECT_EQ(env.runs.load(), 2);
  // Only the accepted uploads left a folder.
  size_t folders = 0;
  for (auto& e : fs::directory_iterator(env.dir)) folders += e.is_directory();
  EXPECT_EQ(folders, 2u);
}

TEST(Uploads, QuotasCountPerUidAndMaker) {
  Env env;
  auto m = *Manager::New(env.Cfg());
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(Add(*m, 1000, "tok1"));
  auto eleventh = Add(*m, 1000, "tok1");
  ASSERT_NE(base::As<QuotaError>(eleventh.error()), nullptr);
  EXPECT_EQ(base::As<QuotaError>(eleventh.error())->n, 10);
  EXPECT_EQ(eleventh.error().Message(), "uploads: 10 uploads waiting");
  EXPECT_TRUE(Add(*m, 1000, "tok2"));
  // Bytes: two uploads of 2.1 GB fit in 4 GiB, a third does not.
  ASSERT_TRUE(Add(*m, 2000, "", 2100000000));
  ASSERT_TRUE(Add(*m, 2000, "", 2100000000));
  auto bytes = Add(*m, 2000, "", 2100000000);
  ASSERT_NE(base::As<QuotaError>(bytes.error()), nullptr);
  EXPECT_EQ(base::As<QuotaError>(bytes.error())->n, 2);
}

TEST(Uploads, FindingRemovingAndReleasing) {
  Env env;
  auto m = *Manager::New(env.Cfg());
  auto a = *Add(*m, 1000, "");
  std::string upper = a.id;
  for (char& c : upper) c = static_cast<char>(std::toupper(c));
  EXPECT_TRUE(m->Get(1000, "", a.id));
  EXPECT_TRUE(base::Is(m->Get(1001, "", a.id).error(), ErrNotFound()));
  EXPECT_TRUE(base::Is(m->Get(1000, "tok", a.id).error(), ErrNotFound()));
  EXPECT_TRUE(base::Is(m->Get(1000, "", upper).error(), ErrNotFound()));

  std::string folder = env.dir + "/" + a.id;
  EXPECT_EQ(ProjectDir(folder), folder + "/site");
  EXPECT_EQ(*m->Owner(folder + "/site"), 1000);
  auto in_use = [&](const std::string& d) { return d == folder; };
  EXPECT_TRUE(base::Is(m->Remove(1000, "", a.id, in_use).error(), ErrNotFound()));
  EXPECT_TRUE(fs::exists(folder));
  EXPECT_TRUE(base::Is(m->Release(folder + "/site", in_use).error(), ErrNotFound()));
  EXPECT_TRUE(m->Release(folder + "/site", nullptr));  // the inner folder frees the whole upload
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_FALSE(m->Owner(folder));

  auto b = *Add(*m, 1000, "");
  EXPECT_TRUE(m->Remove(1000, "", b.id, nullptr));
  EXPECT_FALSE(fs::exists(env.dir + "/" + b.id));
}

TEST(Uploads, StillUnpackingIsNotFound) {
  Env env;
  Config c = env.Cfg();
  std::atomic<bool> release{false}, started{false};
  c.run = [&](const base::Context&, int64_t, int64_t, const std::string&, Limits, base::Reader&) -> base::Result<Info> {
    started = true;
    while (!release) std::this_thread::sleep_for(5ms);
    return Info{"page", "index.html", "x"};
  };
  auto m = *Manager::New(c);
  std::string id;
  std::thread t([&] { id = Add(*m, 1000, "")->id; });
  while (!started) std::this_thread::sleep_for(5ms);
  // Counted against the quota at once, but not visible until unpacked.
  std::string dir;
  for (auto& e : fs::directory_iterator(env.dir)) dir = e.path().filename();
  ASSERT_FALSE(dir.empty());
  EXPECT_TRUE(base::Is(m->Get(1000, "", dir).error(), ErrNotFound()));
  release = true;
  t.join();
  EXPECT_TRUE(m->Get(1000, "", id));
}

TEST(Uploads, RestartKeepsFoldersForOwnersUntilSwept) {
  Env env;
  std::string id;
  {
    auto m = *Manager::New(env.Cfg());
    id = Add(*m, 1000, "")->id;
  }
  fs::create_directories(env.dir + "/not-an-upload");
  // An upload whose record was lost comes back as an unfinished one.
  ASSERT_TRUE(fs::remove(env.dir + "/" + id + ".json"));
  auto m = *Manager::New(env.Cfg());
  std::string folder = env.dir + "/" + id;
  EXPECT_TRUE(base::Is(m->Get(1000, "", id).error(), ErrNotFound()));
  EXPECT_EQ(*m->Owner(folder), static_cast<int64_t>(::getuid()));  // the folder's owner
  env.now += 23h;
  m->GC(nullptr);
  EXPECT_TRUE(fs::exists(folder));
  env.now += 2h;
  m->GC([&](const std::string& d) { return d == folder; });
  EXPECT_TRUE(fs::exists(folder));
  m->GC(nullptr);
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_TRUE(fs::exists(env.dir + "/not-an-upload"));
}

// Uploads stored as a real other user where we can give folders away.
struct Owned {
  bool root = ::geteuid() == 0;
  int64_t uid = root ? 1000 : ::getuid();
  int64_t gid = root ? 1000 : ::getgid();
};

base::Result<Manager::Created> AddAs(Manager& m, const Owned& o, const std::string& maker, int64_t declared) {
  base::StringReader body("");
  return m.Create(base::Context::Background(), o.uid, o.gid, maker, declared, body);
}

bool NotFound(const base::Result<Upload>& r) { return !r && base::Is(r.error(), ErrNotFound()); }

std::string Slurp(const std::string& path) {
  std::ifstream f(path);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

void Spit(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::trunc) << text; }

TEST(Uploads, RestartKeepsFinishedUploadsWhole) {
  Env env;
  Owned o;
  Config c = env.Cfg();
  c.chown = nullptr;  // the real owner change, so the folder's owner is the uploader
  c.per_uid_bytes = 3000;
  c.run = [](const base::Context&, int64_t, int64_t, const std::string& d, Limits, base::Reader&) -> base::Result<Info> {
    fs::create_directories(d + "/site");
    return Info{"page", "index.html", "Hello \"there\""};
  };
  std::string id;
  auto created = env.now;
  {
    auto m = *Manager::New(c);
    id = AddAs(*m, o, "tok1", 2000)->id;
  }
  std::string folder = env.dir + "/" + id;
  struct stat st;
  ASSERT_EQ(::stat((folder + ".json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_uid, ::geteuid());

  env.now += 1h;
  auto m = *Manager::New(c);
  auto u = m->Get(o.uid, "tok1", id);
  ASSERT_TRUE(IsOk(u));
  EXPECT_EQ(u->gid, o.gid);
  EXPECT_EQ(u->bytes, 2000);
  EXPECT_EQ(u->created, created);
  EXPECT_EQ(u->dir, folder);
  EXPECT_EQ(u->info.kind, "page");
  EXPECT_EQ(u->info.source_name, "index.html");
  EXPECT_EQ(u->info.title, "Hello \"there\"");
  EXPECT_TRUE(NotFound(m->Get(o.uid, "", id)));
  // Its declared bytes still count against the same uid and maker.
  auto over = AddAs(*m, o, "tok1", 2000);
  ASSERT_FALSE(over);
  EXPECT_NE(base::As<QuotaError>(over.error()), nullptr);

  // It ages from when it was made, not from its folder's time, which the
  // uploader can change.
  env.now = created + 25h;
  ASSERT_EQ(::utimensat(AT_FDCWD, folder.c_str(), nullptr, 0), 0);
  m->GC(nullptr);
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_FALSE(fs::exists(folder + ".json"));
}

TEST(Uploads, UnsavedRecordFailsTheUpload) {
  Env env;
  auto m = *Manager::New(env.Cfg());
  base::testing::SetAtomicWriteHook([](std::string_view step, const std::string&) -> base::Status {
    if (step == "rename") return base::New("disk gone");
    return base::Ok();
  });
  auto r = Add(*m, 1000, "");
  base::testing::SetAtomicWriteHook(nullptr);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Message().find("disk gone"), std::string::npos) << r.error().Message();
  EXPECT_TRUE(fs::is_empty(env.dir));
}

// Only a record the store wrote counts; anything the uploader could have
// put there leaves the upload as an unfinished one.
TEST(Uploads, ForgedRecordsAreIgnored) {
  struct Case {
    const char* name;
    bool needs_root;
    std::function<void(const std::string& record, const std::string& forged, const Owned& o)> tamper;
  };
  const Case cases[] = {
      {"written by the uploader", true,
       [](const std::string& rec, const std::string& forged, const Owned& o) {
         Spit(rec, forged);
         ASSERT_EQ(::chown(rec.c_str(), static_cast<uid_t>(o.uid), static_cast<gid_t>(o.gid)), 0);
       }},
      {"writable by others", false,
       [](const std::string& rec, const std::string& forged, const Owned&) {
         Spit(rec, forged);
         ASSERT_EQ(::chmod(rec.c_str(), 0666), 0);
       }},
      {"a link into the uploader's folder", false,
       [](const std::string& rec, const std::string& forged, const Owned&) {
         std::string inside = rec.substr(0, rec.size() - 5) + "/site/r.json";
         Spit(inside, forged);
         fs::remove(rec);
         fs::create_symlink(inside, rec);
       }},
      {"another uid than the folder's owner", false,
       [](const std::string& rec, const std::string&, const Owned& o) {
         std::string t = Slurp(rec);
         std::string from = "\"uid\":" + std::to_string(o.uid) + ",";
         ASSERT_NE(t.find(from), std::string::npos);
         Spit(rec, t.replace(t.find(from), from.size(), "\"uid\":" + std::to_string(o.uid + 1) + ","));
       }},
      {"an unknown kind", false,
       [](const std::string& rec, const std::string&, const Owned&) {
         std::string t = Slurp(rec);
         Spit(rec, t.replace(t.find("\"folder\""), 8, "\"binary\""));
       }},
      {"cut short", false,
       [](const std::string& rec, const std::string&, const Owned&) {
         std::string t = Slurp(rec);
         Spit(rec, t.substr(0, t.size() / 2));
       }},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Owned o;
    if (tc.needs_root && !o.root) continue;
    Env env;
    Config c = env.Cfg();
    c.chown = nullptr;
    std::string id;
    {
      auto m = *Manager::New(c);
      id = AddAs(*m, o, "tok1", 10)->id;
    }
    std::string folder = env.dir + "/" + id, rec = folder + ".json";
    std::string forged = Slurp(rec);
    auto at = forged.find("\"maker\":\"tok1\"");
    ASSERT_NE(at, std::string::npos) << forged;
    forged.replace(at, 14, "\"maker\":\"victim\"");
    tc.tamper(rec, forged, o);

    auto m = *Manager::New(c);
    EXPECT_TRUE(NotFound(m->Get(o.uid, "victim", id)));
    EXPECT_TRUE(NotFound(m->Get(o.uid, "tok1", id)));
    EXPECT_EQ(m->Owner(folder), o.uid);
    env.now += 25h;
    m->GC(nullptr);
    EXPECT_FALSE(fs::exists(folder));
  }
}

TEST(Uploads, StalledUploadIsStoppedAndRemoved) {
  Env env;
  Config c = env.Cfg();
  c.now = [] { return std::chrono::system_clock::now(); };
  c.stall = 300ms;
  c.run = [](const base::Context& ctx, int64_t, int64_t, const std::string&, Limits, base::Reader& body) -> base::Result<Info> {
    char buf[16];
    (void)body.Read(buf, sizeof(buf));
    ctx.WaitFor(20s);  // a helper that hangs until it is stopped
    return ctx.Error();
  };
  auto m = *Manager::New(c);
  auto start = std::chrono::steady_clock::now();
  base::StringReader body("abc");
  auto r = m->Create(base::Context::Background(), 1000, 1000, "", 3, body);
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), ErrStalled()));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_TRUE(fs::is_empty(env.dir));
}

// The store counts what an upload puts on disk, not only what its stream
// declared: a small zip can unpack to far more.
TEST(Uploads, QuotaCountsWhatIsUnpacked) {
  Env env;
  Owned o;
  Config c = env.Cfg();
  c.chown = nullptr;  // records are only taken back for folders of their uid
  c.per_uid_bytes = 1000;
  c.limits = {100, 800};
  std::vector<int64_t> budgets;
  int64_t writes = 600;
  bool obeys = true;  // a helper keeps to the byte limit it is given
  c.run = [&](const base::Context&, int64_t, int64_t, const std::string& d, Limits l, base::Reader&) -> base::Result<Info> {
    budgets.push_back(l.bytes);
    if (obeys && writes > l.bytes) return TooBigBytes(l.bytes);
    std::ofstream(d + "/index.html") << std::string(static_cast<size_t>(writes), 'x');
    return Info{"page", "index.html", "x"};
  };
  std::string first;
  {
    auto m = *Manager::New(c);
    auto a = AddAs(*m, o, "tok", 10);
    ASSERT_TRUE(IsOk(a));
    first = a->id;
    EXPECT_EQ(m->Get(o.uid, "tok", first)->bytes, 600);

    // What is left of the quota is all the next one may write.
    auto b = AddAs(*m, o, "tok", 10);
    ASSERT_FALSE(b);
    ASSERT_NE(base::As<QuotaError>(b.error()), nullptr) << b.error().Message();
    EXPECT_EQ(base::As<QuotaError>(b.error())->n, 1);
    EXPECT_EQ(budgets, (std::vector<int64_t>{800, 400}));

    // A helper that writes more than it may is caught when it is done.
    obeys = false;
    auto lied = AddAs(*m, o, "tok", 10);
    ASSERT_FALSE(lied);
    EXPECT_NE(base::As<QuotaError>(lied.error()), nullptr) << lied.error().Message();

    // Below the quota the byte limit is the store's own, and its refusal
    // stays a size refusal.
    obeys = true;
    writes = 5000;
    auto big = AddAs(*m, o, "other", 10);
    ASSERT_FALSE(big);
    EXPECT_EQ(big.error().Message(), "upload too big: 800 bytes");
    EXPECT_NE(base::As<TooBigError>(big.error()), nullptr);
    for (auto& e : fs::directory_iterator(env.dir))
      EXPECT_TRUE(e.path().filename().string().rfind(first, 0) == 0) << "left behind: " << e.path();
  }
  // The count survives a restart.
  writes = 600;
  auto m = *Manager::New(c);
  auto kept = m->Get(o.uid, "tok", first);
  ASSERT_TRUE(IsOk(kept));
  EXPECT_EQ(kept->bytes, 600);
  EXPECT_NE(base::As<QuotaError>(AddAs(*m, o, "tok", 10).error()), nullptr);
}

// A marker beside each folder tells a crash's leftovers from finished
// uploads at the next start.
TEST(Uploads, AStartRemovesWhatACrashLeftAndKeepsTheRest) {
  Env env;
  Owned o;
  Config c = env.Cfg();
  c.chown = nullptr;
  std::vector<bool> marked_while_running;
  c.run = [&](const base::Context&, int64_t, int64_t, const std::string& d, Limits, base::Reader&) -> base::Result<Info> {
    marked_while_running.push_back(fs::exists(d + ".incomplete"));
    fs::create_directories(d + "/site");
    std::ofstream(d + "/site/.env") << "SECRET=1";
    return Info{"folder", "site", "site"};
  };
  std::string finished, recorded_then_crashed;
  {
    auto m = *Manager::New(c);
    finished = AddAs(*m, o, "tok", 10)->id;
    recorded_then_crashed = AddAs(*m, o, "tok", 10)->id;
  }
  EXPECT_EQ(marked_while_running, (std::vector<bool>{true, true}));
  EXPECT_FALSE(fs::exists(env.dir + "/" + finished + ".incomplete")) << "a finished upload keeps no marker";

  const std::string unpacking(32, 'a'), removing(32, 'b'), marker_only(32, 'c'), unmarked(32, 'd');
  auto make = [&](const std::string& name) {
    fs::create_directories(env.dir + "/" + name + "/site");
    std::ofstream(env.dir + "/" + name + "/site/.env") << "SECRET=1";
  };
  auto mark = [&](const std::string& id) { std::ofstream(env.dir + "/" + id + ".incomplete"); };
  make(unpacking);
  mark(unpacking);
  // Removal had dropped the record but not yet the folder.
  make(removing);
  mark(removing);
  mark(marker_only);
  // Finished, recorded, and then the marker was not yet gone.
  mark(recorded_then_crashed);
  // Found without a marker or a record: kept, as uploads found at start are.
  make(unmarked);
  // Not the store's: left alone whatever they are called.
  fs::create_directories(env.dir + "/not-an-upload");
  std::ofstream(env.dir + "/notes.incomplete");
  std::ofstream(env.dir + "/" + std::string(31, 'e') + ".incomplete");

  auto m = *Manager::New(c);
  for (const auto& id : {unpacking, removing}) {
    EXPECT_FALSE(fs::exists(env.dir + "/" + id)) << id;
    EXPECT_FALSE(fs::exists(env.dir + "/" + id + ".incomplete")) << id;
    EXPECT_FALSE(m->Owner(env.dir + "/" + id)) << id;
  }
  EXPECT_FALSE(fs::exists(env.dir + "/" + marker_only + ".incomplete"));
  for (const auto& id : {finished, recorded_then_crashed}) {
    EXPECT_TRUE(m->Get(o.uid, "tok", id)) << id;
    EXPECT_FALSE(fs::exists(env.dir + "/" + id + ".incomplete")) << id;
  }
  EXPECT_TRUE(fs::exists(env.dir + "/" + unmarked + "/site/.env"));
  EXPECT_TRUE(m->Owner(env.dir + "/" + unmarked));
  EXPECT_TRUE(fs::exists(env.dir + "/not-an-upload"));
  EXPECT_TRUE(fs::exists(env.dir + "/notes.incomplete"));
  EXPECT_TRUE(fs::exists(env.dir + "/" + std::string(31, 'e') + ".incomplete"));

  // A failed upload leaves neither folder nor marker.
  c.run = [](const base::Context&, int64_t, int64_t, const std::string& d, Limits, base::Reader&) -> base::Result<Info> {
    fs::create_directories(d + "/x");
    return Reject("symbolic link", "x/l");
  };
  auto again = *Manager::New(c);
  size_t before = std::distance(fs::directory_iterator(env.dir), fs::directory_iterator());
  EXPECT_FALSE(AddAs(*again, o, "tok", 10));
  EXPECT_EQ(std::distance(fs::directory_iterator(env.dir), fs::directory_iterator()), static_cast<long>(before));
}

// The uploader owns its folder and may fill it with anything while root
// removes it: a link to somewhere else, a folder swapped for such a link
// over and over, a tree deeper than a service has descriptors (1024 by
// default). What the links point at stays, and the folder goes.
TEST(Uploads, RemovalStaysInsideTheUploadWhateverItHolds) {
  Env env;
  const std::string outside = env.root / "outside";
  constexpr int kFiles = 300;
  fs::create_directories(outside);
  for (int i = 0; i < kFiles; ++i) std::ofstream(outside + "/f" + std::to_string(i)) << "keep";
  Config c = env.Cfg();
  c.run = [&](const base::Context&, int64_t, int64_t, const std::string& d, Limits, base::Reader&) -> base::Result<Info> {
    fs::create_directories(d + "/site/d");
    for (int i = 0; i < kFiles; ++i) std::ofstream(d + "/site/d/f" + std::to_string(i)) << "x";
    fs::create_symlink(outside, d + "/site/link");
    int fd = ::open((d + "/site").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (int i = 0; fd >= 0 && i < 1200; ++i) {
      (void)::mkdirat(fd, "deep", 0755);
      int next = ::openat(fd, "deep", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      ::close(fd);
      fd = next;
    }
    if (fd >= 0) ::close(fd);
    return Info{"folder", "site", "site"};
  };
  auto m = *Manager::New(c);
  struct rlimit saved;
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  for (int round = 0; round < 3; ++round) {
    auto up = Add(*m, 1000, "");
    ASSERT_TRUE(up);
    const std::string folder = env.dir + "/" + up->id;
    const std::string d = folder + "/site/d", aside = d + ".real";
    std::atomic<bool> stop{false};
    std::thread swapper([&] {
      while (!stop) {
        if (::rename(d.c_str(), aside.c_str()) != 0) continue;
        (void)::symlink(outside.c_str(), d.c_str());
        std::this_thread::yield();
        (void)::unlink(d.c_str());
        (void)::rename(aside.c_str(), d.c_str());
      }
    });
    struct rlimit service = saved;
    service.rlim_cur = std::min<rlim_t>(saved.rlim_cur, 1024);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &service), 0);
    base::Status removed = m->Remove(1000, "", up->id, nullptr);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
    stop = true;
    swapper.join();
    int kept = 0;
    for (int i = 0; i < kFiles; ++i) kept += fs::exists(outside + "/f" + std::to_string(i));
    ASSERT_EQ(kept, kFiles) << "round " << round;
    // The swapper may have put its folder back after the removal ended.
    (void)::unlink(d.c_str());
    std::error_code ec;
    fs::remove_all(aside, ec);
    fs::remove_all(d, ec);
    fs::remove(folder + "/site", ec);
    EXPECT_FALSE(fs::exists(folder)) << (removed ? "" : removed.error().Message());
  }
}

// The real helper, run as an unprivileged user by the default runner.
TEST(Uploads, CommandRunnerUnpacksAsTheUploader) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the helper as another user";
  Env env;
  // The uploader must be able to pass through the folders above its own.
  ASSERT_EQ(::chmod(env.root.path().c_str(), 0711), 0);
  Config c = env.Cfg();
  c.chown = nullptr;  // the real owner change
  c.run = CommandRunner(QV_UPLOADS_HELPER);
  auto m = *Manager::New(c);

  std::string tar = fixture::Tar({{"site/", "", '5'}, {"site/index.html", "<title>Hello</title>"}});
  base::StringReader body(tar);
  auto r = m->Create(base::Context::Background(), 65534, 65534, "", static_cast<int64_t>(tar.size()), body);
  ASSERT_TRUE(IsOk(r));
  EXPECT_EQ(r->info.kind, "folder");
  EXPECT_EQ(r->info.source_name, "site");
  struct stat st;
  ASSERT_EQ(::stat((env.dir + "/" + r->id + "/site/index.html").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 65534u);

  std::string bad = fixture::Tar({{"l", "", '2', 0777, "/etc/shadow"}});
  base::StringReader bad_body(bad);
  auto refused = m->Create(base::Context::Background(), 65534, 65534, "", static_cast<int64_t>(bad.size()), bad_body);
  ASSERT_FALSE(refused);
  auto* rej = base::As<RejectError>(refused.error());
  ASSERT_NE(rej, nullptr) << refused.error().Message();
  EXPECT_EQ(rej->reason, "symbolic link");

  // A data root the uploader can't pass through: the failure names the
  // folder to open, and nothing stays.
  ASSERT_EQ(::chmod(env.root.path().c_str(), 0700), 0);
  base::StringReader shut(tar);
  auto unreachable = m->Create(base::Context::Background(), 65534, 65534, "", static_cast<int64_t>(tar.size()), shut);
  ASSERT_EQ(::chmod(env.root.path().c_str(), 0711), 0);
  ASSERT_FALSE(unreachable);
  auto* far = base::As<UnreachableError>(unreachable.error());
  ASSERT_NE(far, nullptr) << unreachable.error().Message();
  EXPECT_EQ(far->folder, env.root.path());
  EXPECT_EQ(far->uid, 65534);
  EXPECT_NE(unreachable.error().Message().find("permission denied"), std::string::npos) << unreachable.error().Message();
  for (auto& e : fs::directory_iterator(env.dir))
    EXPECT_EQ(e.path().filename().string().rfind(r->id, 0), 0u) << "left behind: " << e.path();

  // The helper refuses to run as root: the runner reports its exit, not a
  // pretend upload.
  base::StringReader again(tar);
  auto as_root = CommandRunner(QV_UPLOADS_HELPER)(base::Context::Background(), 0, 0, env.root / "x", kDefaultLimits, again);
  ASSERT_FALSE(as_root);
  EXPECT_EQ(as_root.error().Message(),
            "extract helper: exit status 2: qvd internal-extract: refusing to run as root");
}

}  // namespace
}  // namespace qv::uploads
