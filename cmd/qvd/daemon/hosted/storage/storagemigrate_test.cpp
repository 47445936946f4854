// Moving plain storage folders into their images, on this machine's real
// loop devices, with a stand-in of the app's storage service in front of
// the folder as the Backend gateway and the service reach it.
#include "cmd/qvd/daemon/hosted/storage/storagemigrate.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <thread>

#include "base/fd.h"
#include "base/process.h"
#include "core/api/events.h"
#include "cmd/qvd/daemon/testing/fixture_test.h"
#include "cmd/qvd/daemon/testing/storage_fixture_test.h"
#include "cmd/qvd/daemon/hosted/storage/storage_hold.h"
#include "qvd/storage/xattrs.h"

namespace qv::daemon {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
const base::Context kBg = base::Context::Background();

// The app's storage service as the gateway reaches it: it serves the
// folder it was started on (as a container serves what was bind-mounted
// into it), and requests that arrive while it is stopped are answered
// "starting, try again". Writes pass the write hold first, as the gateway
// makes them.
class StandInStorage {
 public:
  enum class Answer { kOk, kHeld, kDown };
  StandInStorage(std::string folder, StorageFreeze& freeze) : folder_(std::move(folder)), freeze_(freeze) {}

  base::Status Start(const std::string& service) {
    std::unique_lock l(mu_);
    starts_.push_back(service);
    if (service != "storage") return base::Ok();
    dir_.Reset(::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir_) return base::SysErr("open " + folder_, errno);
    return base::Ok();
  }
  // Waits for the requests under way, as a stop that lets them finish.
  base::Status Stop(const std::string& service) {
    std::unique_lock l(mu_);
    stops_.push_back(service);
    if (service == "storage") dir_.Reset();
    return base::Ok();
  }
  bool Running(const std::string& service) {
    std::shared_lock l(mu_);
    return service == "storage" ? dir_.Valid() : std::count(starts_.begin(), starts_.end(), service) >
                                                     std::count(stops_.begin(), stops_.end(), service);
  }

  Answer Read(const std::string& rel, std::string& out) {
    std::shared_lock l(mu_);
    if (!dir_) return Answer::kDown;
    base::Fd f(::openat(dir_.Get(), rel.c_str(), O_RDONLY | O_CLOEXEC));
    out.clear();
    if (!f) return Answer::kOk;  // read as missing; the caller judges
    char buf[4096];
    for (ssize_t n; (n = ::read(f.Get(), buf, sizeof buf)) > 0;) out.append(buf, size_t(n));
    return Answer::kOk;
  }
  // The service's own way to store an object: a new file renamed over the
  // name, so a reader sees the old object or the new one.
  Answer Write(const std::string& app, const std::string& rel, const std::string& data,
               std::chrono::milliseconds slow = 0ms) {
    auto [end, ok] = freeze_.WriteBegin(app);
    if (!ok) return Answer::kHeld;
    Answer a = [&] {
      std::shared_lock l(mu_);
      if (!dir_) return Answer::kDown;
      const std::string tmp = rel + ".part";
      base::Fd f(::openat(dir_.Get(), tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
      if (!f) return Answer::kDown;
      const size_t step = slow > 0ms ? std::max<size_t>(1, data.size() / 20) : data.size();
      for (size_t at = 0; at < data.size(); at += step) {
        (void)base::WriteAll(f.Get(), std::string_view(data).substr(at, step));
        if (slow > 0ms) std::this_thread::sleep_for(slow / 20);
      }
      (void)::fsetxattr(f.Get(), "user.supabase.size", std::to_string(data.size()).c_str(),
                        std::to_string(data.size()).size(), 0);
      f.Reset();
      ::renameat(dir_.Get(), tmp.c_str(), dir_.Get(), rel.c_str());
      return Answer::kOk;
    }();
    end();
    return a;
  }

  std::vector<std::string> Starts() {
    std::shared_lock l(mu_);
    return starts_;
  }
  std::vector<std::string> Stops() {
    std::shared_lock l(mu_);
    return stops_;
  }

 private:
  std::string folder_;
  StorageFreeze& freeze_;
  std::shared_mutex mu_;  // shared by requests, taken whole by a start and a stop
  base::Fd dir_;
  std::vector<std::string> starts_, stops_;
};

class Moves : public fixture::StorageFixture {
 protected:
  // A move on the parent's folders, in a child that the crash test stops.
  void SetUp() override {
    if (const char* r = std::getenv("QV_MOVE_CHILD_ROOT")) {
      child_ = true;
      root_ = r;
      fs::remove_all(t.path());  // a killed child cleans nothing up
      (void)apps_.Load();
      return;
    }
    fixture::StorageFixture::SetUp();
  }
  AppRegistry& Apps() { return child_ ? apps_ : apps; }
  const std::string& Root() const { return child_ ? root_ : root; }

  void Make(bool with_service = true) {
    StorageImages::Uses iu{.log = base::Logger(), .data_root = Root(), .apps = Apps()};
    images_ = std::make_unique<StorageImages>(std::move(iu));
    svc_ = std::make_unique<StandInStorage>(ServiceDataDir(Root(), "a1", "storage"), freeze_);
    StorageMoves::Uses u{
        .log = base::Logger(),
        .now = nullptr,
        .data_root = Root(),
        .apps = Apps(),
        .images = *images_,
        .freeze = freeze_,
        .notes = NoteSink{Root(), &events_, nullptr, base::Logger::Discard()},
        .lock_app = [this](const std::string&) -> std::function<void()> {
          app_mu_.lock();
          return [this] { app_mu_.unlock(); };
        },
        .net_index = [](const std::string&) -> base::Result<int> { return 3; },
        .running = [this, with_service](const base::Context&, const std::string&, const std::string& s) {
          return with_service && svc_->Running(s);
        },
        .stop = [this](const base::Context&, const std::string&, std::vector<std::string> list) -> base::Status {
          for (const auto& s : list) QV_TRY(svc_->Stop(s));
          return base::Ok();
        },
        .start = [this](const base::Context&, const std::string&, int, const std::string& s) {
          return svc_->Start(s);
        },
        .mask = nullptr,
        .free = free_,
        .at = at_,
    };
    moves_ = std::make_unique<StorageMoves>(std::move(u));
  }

  std::vector<std::string> Notes() {
    std::vector<std::string> out;
    for (const auto& e : events_.Since(0).events)
      if (e.step == "File storage") out.push_back(e.detail);
    return out;
  }

  // Every regular file below a folder and what it holds (the image's own
  // lost+found left out).
  std::map<std::string, std::string> Files(const std::string& folder) {
    std::map<std::string, std::string> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(folder, ec); it != fs::recursive_directory_iterator(); ++it) {
      const std::string rel = fs::relative(it->path(), folder);
      if (rel == "lost+found" && it->is_directory()) {
        it.disable_recursion_pending();
        continue;
      }
      if (!it->is_regular_file() || it->is_symlink()) continue;
      std::ifstream f(it->path());
      out[rel] = std::string(std::istreambuf_iterator<char>(f), {});
    }
    return out;
  }

  // A storage folder of the kind the storage service leaves: tenants,
  // buckets, objects with their metadata.
  std::map<std::string, std::string> Fill(int n) {
    std::map<std::string, std::string> want;
    for (int i = 0; i < n; i++) {
      const std::string rel = "tenant/bucket" + std::to_string(i % 7) + "/dir" + std::to_string(i % 3) + "/obj" +
                              std::to_string(i) + ".bin";
      const std::string data = std::string(100 + (i * 37) % 5000, char('a' + i % 26));
      Put("a1", rel, data);
      const std::string p = Folder("a1") + "/" + rel;
      EXPECT_EQ(::setxattr(p.c_str(), "user.supabase.etag", rel.c_str(), rel.size(), 0), 0);
      want[rel] = data;
    }
    return want;
  }

  bool child_ = false;
  std::string root_;
  AppRegistry apps_{std::string(std::getenv("QV_MOVE_CHILD_ROOT") ? std::getenv("QV_MOVE_CHILD_ROOT") : "/nonexistent") +
                        "/projects",
                    base::Logger::Discard()};
  StorageFreeze freeze_;
  api::Events events_;
  std::mutex app_mu_;
  std::function<base::Result<int64_t>(const std::string&)> free_;
  std::function<void(std::string_view)> at_;
  std::unique_ptr<StorageImages> images_;
  std::unique_ptr<StandInStorage> svc_;
  std::unique_ptr<StorageMoves> moves_;
};

// The folder moves into its image while the app keeps serving: readers
// and writers run all through the move, through the write hold as the
// gateway calls it. No read fails (while the service is stopped for the
// switch it answers "starting" and the client asks again), writes during
// the hold are refused and succeed when sent again, an upload under way
// when the hold begins finishes, and every file, old and new, is in the
// image afterwards with its metadata.
TEST_F(Moves, TheFolderMovesWhileTheAppServes) {
  AddApp("a1");
  auto want = Fill(400);
  std::atomic<bool> prepared{false};
  at_ = [&](std::string_view s) {
    if (s == "prepared") prepared = true;
  };
  Make();
  ASSERT_TRUE(IsOk(svc_->Start("storage")));
  ASSERT_TRUE(IsOk(svc_->Start("imgproxy")));

  std::atomic<bool> stop{false};
  std::atomic<int64_t> reads{0}, bad_reads{0}, waited_reads{0}, writes{0}, refused{0}, down_writes{0};
  std::mutex wrote_mu;
  std::map<std::string, std::string> wrote;
  std::vector<std::thread> load;
  const std::vector<std::string> names = [&] {
    std::vector<std::string> v;
    for (const auto& [k, _] : want) v.push_back(k);
    return v;
  }();
  for (int r = 0; r < 4; r++) {
    load.emplace_back([&, r] {
      for (size_t i = size_t(r); !stop; i += 7) {
        const std::string& rel = names[i % names.size()];
        std::string got;
        auto a = svc_->Read(rel, got);
        if (a == StandInStorage::Answer::kDown) {
          waited_reads++;
          std::this_thread::sleep_for(5ms);
          continue;
        }
        reads++;
        if (got != want.at(rel)) bad_reads++;
      }
    });
  }
  for (int w = 0; w < 3; w++) {
    load.emplace_back([&, w] {
      while (!prepared && !stop) std::this_thread::sleep_for(1ms);
      for (int n = 0; !stop; n++) {
        const std::string rel = "tenant/bucket" + std::to_string(w) + "/new-" + std::to_string(w) + "-" +
                                std::to_string(n) + ".txt";
        const std::string data = "written " + std::to_string(n) + " by " + std::to_string(w);
        for (;;) {
          auto a = svc_->Write("a1", rel, data);
          if (a == StandInStorage::Answer::kOk) break;
          (a == StandInStorage::Answer::kHeld ? refused : down_writes)++;
          std::this_thread::sleep_for(10ms);  // Retry-After, shortened
        }
        writes++;
        {
          std::lock_guard l(wrote_mu);
          wrote[rel] = data;
        }
        std::this_thread::sleep_for(3ms);
      }
    });
  }
  // One long upload that begins as the copy does.
  const std::string big(3 << 20, 'U');
  std::thread upload([&] {
    while (!prepared) std::this_thread::sleep_for(1ms);
    ASSERT_EQ(svc_->Write("a1", "tenant/bucket0/big-upload.bin", big, 800ms), StandInStorage::Answer::kOk);
  });

  moves_->MigrateAll(kBg);
  upload.join();
  std::this_thread::sleep_for(100ms);  // the load goes on a little after
  stop = true;
  for (auto& t : load) t.join();

  EXPECT_EQ(bad_reads, 0);
  EXPECT_GT(reads, 100);
  EXPECT_GT(refused, 0) << "no write met the hold";
  EXPECT_EQ(down_writes, 0) << "writes are held before the service stops";
  std::cout << "reads " << reads << " (" << waited_reads << " told to wait while storage was stopped), writes "
            << writes << " (" << refused << " refused during the hold and sent again)\n";
  // The folder is now the image's mount point, and holds everything.
  EXPECT_TRUE(fs::exists(Services("a1") + "/storage.img"));
  EXPECT_FALSE(Source(Folder("a1")).empty());
  EXPECT_TRUE(images_->Imaged("a1"));
  auto all = want;
  all.insert(wrote.begin(), wrote.end());
  all["tenant/bucket0/big-upload.bin"] = big;
  EXPECT_EQ(Files(Folder("a1")), all);
  std::string etag(256, '\0');
  const std::string one = Folder("a1") + "/" + names[5];
  ssize_t n = ::getxattr(one.c_str(), "user.supabase.etag", etag.data(), etag.size());
  ASSERT_GT(n, 0);
  EXPECT_EQ(etag.substr(0, size_t(n)), names[5]);
  struct stat st {};
  ASSERT_EQ(::stat(one.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, runtime::ServiceUID(3, "storage"));
  // Both services were stopped once for the switch and started again, in
  // their order; nothing of the move is left beside the image.
  EXPECT_EQ(svc_->Stops(), (std::vector<std::string>{"storage", "imgproxy"}));
  EXPECT_EQ(svc_->Starts(), (std::vector<std::string>{"storage", "imgproxy", "storage", "imgproxy"}));
  EXPECT_FALSE(fs::exists(Services("a1") + "/storage.migrated"));
  EXPECT_FALSE(fs::exists(Services("a1") + "/storage-migrate.img"));
  EXPECT_FALSE(fs::exists(root + "/storage-migrate"));
  EXPECT_EQ(testing::MountsBelow(t.path()), std::vector<std::string>{Folder("a1")});
  EXPECT_EQ(testing::LoopsBelow(t.path()).size(), 1u);
  auto notes = Notes();
  ASSERT_EQ(notes.size(), 2u);
  EXPECT_EQ(notes[0], "Moving file storage (400 files) into its own disk image; the app keeps serving.");
  EXPECT_TRUE(notes[1].starts_with("File storage is in its own disk image: ")) << notes[1];
  EXPECT_NE(notes[1].find(" copied and checked in "), std::string::npos) << notes[1];
  EXPECT_NE(notes[1].find("; changes waited "), std::string::npos) << notes[1];
}

// Which folders move, and in what order: the smallest first; an app with
// an image already, or an empty or missing folder, is left alone; one
// short of room gets the note and stays. With neither service running,
// nothing is stopped or started and the new image is left unmounted.
TEST_F(Moves, ChoosingTheFoldersAndTheRoomRule) {
  AddApp("big");
  AddApp("small");
  AddApp("empty");
  AddApp("has-image");
  AddApp("none");
  Put("big", "t/b/x.bin", std::string(200000, 'b'));
  Put("small", "t/b/x.bin", std::string(10, 's'));
  ASSERT_TRUE(fs::create_directories(Folder("empty")));
  Put("has-image", "t/b/x.bin", "y");
  t.Write("data root/projects/has-image/services/storage.img", "");
  std::vector<std::string> order;
  at_ = [&](std::string_view s) {
    if (s != "prepared") return;
    for (const char* a : {"big", "small"})
      if (fs::exists(root + "/storage-migrate/" + a)) order.push_back(a);
  };
  Make(false);
  moves_->MigrateAll(kBg);
  EXPECT_EQ(order, (std::vector<std::string>{"small", "big"}));
  for (const char* a : {"big", "small"}) {
    EXPECT_TRUE(fs::exists(Services(a) + "/storage.img")) << a;
    EXPECT_EQ(Source(Folder(a)), "") << a << " stays unmounted: no service runs";
  }
  EXPECT_TRUE(svc_->Starts().empty());
  EXPECT_TRUE(svc_->Stops().empty());
  EXPECT_FALSE(fs::exists(Services("empty") + "/storage.img"));
  EXPECT_FALSE(fs::exists(Services("none") + "/storage.img"));
  EXPECT_EQ(fs::file_size(Services("has-image") + "/storage.img"), 0u);
  // Mounted again as a start of storage would: the files are there.
  ASSERT_TRUE(IsOk(images_->Mount("small")));
  EXPECT_EQ(t.Read("data root/projects/small/services/storage/t/b/x.bin"), std::string(10, 's'));

  // One byte short of the room rule: the folder stays, with the note.
  AddApp("tight");
  Put("tight", "a.bin", std::string(1000, 't'));
  const int64_t need = 1000 + 1 * 3072 + 536870912;
  free_ = [&](const std::string&) -> base::Result<int64_t> { return need - 1; };
  Make(false);
  moves_->MigrateApp(kBg, "tight", 1, 1000);
  EXPECT_FALSE(fs::exists(Services("tight") + "/storage.img"));
  EXPECT_EQ(Notes().back(), "File storage stays in its folder for now: moving its 1 files into its own disk image "
                            "needs 536.9 MB free and this computer has 536.9 MB. It tries again at the next start.");
  free_ = [&](const std::string&) -> base::Result<int64_t> { return need; };
  Make(false);
  moves_->MigrateApp(kBg, "tight", 1, 1000);
  EXPECT_TRUE(fs::exists(Services("tight") + "/storage.img"));
}

// A folder replaced while the live passes ran (a new inode) makes the
// switch refuse: the half image and its mount point go, the folder stays
// as it is, and the owner reads why.
TEST_F(Moves, AFolderReplacedDuringTheCopy) {
  AddApp("a1");
  Fill(20);
  at_ = [&](std::string_view s) {
    if (s != "copied") return;
    fs::rename(Folder("a1"), Folder("a1") + ".old");
    fs::create_directories(Folder("a1"));
    Put("a1", "replaced.txt", "a new folder");
  };
  Make(false);
  fixture::LogLines log;
  moves_->MigrateAll(kBg);
  EXPECT_FALSE(fs::exists(Services("a1") + "/storage.img"));
  EXPECT_FALSE(fs::exists(Services("a1") + "/storage-migrate.img"));
  EXPECT_FALSE(fs::exists(root + "/storage-migrate"));
  EXPECT_EQ(Files(Folder("a1")), (std::map<std::string, std::string>{{"replaced.txt", "a new folder"}}));
  EXPECT_TRUE(testing::MountsBelow(t.path()).empty());
  EXPECT_TRUE(log.Has("qvd: ERROR moving a1's storage folder into an image: its storage folder changed while it "
                      "was copied"));
  EXPECT_EQ(Notes().back(), "File storage stays in its folder for now: its move into its own disk image didn't finish "
                            "(its storage folder changed while it was copied). Nothing changed; it tries again at the "
                            "next start.");
}

// The daemon killed (SIGKILL) at each step of a move, then started again:
// the recovery gives back the plain folder or keeps the image in place,
// never both and never a mix; the move that follows finishes; every file
// is there once, and no mount or loop device of the move is left.
TEST_F(Moves, AKilledMoveIsRecoveredAtTheNextStart) {
  if (child_) GTEST_SKIP();
  const std::vector<std::string> steps = {"prepared", "copied",       "held",         "final",    "stopped",
                                          "checked",  "switch:aside", "switch:image", "switched", "done"};
  AddApp("a1");
  const auto want = Fill(150);
  for (const std::string& step : steps) {
    SCOPED_TRACE("killed at " + step);
    base::Command c;
    c.argv = {"/proc/self/exe", "--gtest_filter=Moves.ChildMoves"};
    c.env = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "QV_MOVE_CHILD_ROOT=" + root, "QV_MOVE_CHILD_STEP=" + step};
    c.out = base::Output::Pipe();
    c.err = base::Output::Capture(1 << 20);
    c.end_with_parent = true;
    auto child = c.Start(kBg);
    ASSERT_TRUE(IsOk(child));
    std::string said;
    for (const auto end = std::chrono::steady_clock::now() + 120s;
         said.find("at " + step + "\n") == std::string::npos && std::chrono::steady_clock::now() < end;) {
      pollfd p{(*child)->Stdout().Get(), POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      char buf[256];
      ssize_t n = ::read(p.fd, buf, sizeof buf);
      if (n <= 0) break;
      said.append(buf, size_t(n));
    }
    ASSERT_TRUE((*child)->Signal(SIGKILL));
    auto w = (*child)->Wait();
    ASSERT_NE(said.find("at " + step + "\n"), std::string::npos) << said << (w ? w->err : "");

    // The start after the crash.
    Make(false);
    moves_->Recover();
    images_->Sweep();
    EXPECT_FALSE(fs::exists(Services("a1") + "/storage.migrated"));
    EXPECT_FALSE(fs::exists(Services("a1") + "/storage-migrate.img"));
    EXPECT_FALSE(fs::exists(root + "/storage-migrate"));
    const bool image = fs::exists(Services("a1") + "/storage.img");
    std::cout << "killed at " << step << ": " << (image ? "the image kept" : "the plain folder back") << "\n";
    if (!image) {
      EXPECT_EQ(Files(Folder("a1")), want) << "the plain folder is back whole";
    }
    for (const auto& m : testing::MountsBelow(t.path())) EXPECT_EQ(m, Folder("a1")) << "a half image stays mounted";
    moves_->MigrateAll(kBg);
    ASSERT_TRUE(fs::exists(Services("a1") + "/storage.img"));
    ASSERT_TRUE(IsOk(images_->Mount("a1")));
    EXPECT_EQ(Files(Folder("a1")), want);
    EXPECT_EQ(testing::MountsBelow(t.path()), std::vector<std::string>{Folder("a1")});
    EXPECT_EQ(testing::LoopsBelow(t.path()).size(), 1u);

    // Back to a plain folder for the next round.
    ASSERT_TRUE(IsOk(images_->Unmount("a1")));
    fs::remove(Services("a1") + "/storage.img");
    fs::remove_all(Folder("a1"));
    for (const auto& [rel, data] : want) {
      Put("a1", rel, data);
      const std::string p = Folder("a1") + "/" + rel;
      ASSERT_EQ(::setxattr(p.c_str(), "user.supabase.etag", rel.c_str(), rel.size(), 0), 0);
    }
    ASSERT_TRUE(testing::LoopsBelow(t.path()).empty());
  }
}

// The crash test's child: one move on its parent's folders, stopped at the
// step it is told, where its parent kills it.
TEST_F(Moves, ChildMoves) {
  if (!child_) GTEST_SKIP() << "started by AKilledMoveIsRecoveredAtTheNextStart";
  const std::string stop_at = std::getenv("QV_MOVE_CHILD_STEP");
  at_ = [&](std::string_view s) {
    if (s != stop_at) return;
    std::cout << "at " << s << std::endl;
    for (;;) ::pause();
  };
  Make(false);
  moves_->MigrateAll(kBg);
  std::cout << "not stopped" << std::endl;
}

}  // namespace
}  // namespace qv::daemon
