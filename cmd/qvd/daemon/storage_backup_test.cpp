// An app's file storage through a backup, its check and a restore in
// place, on a real storage image: the storage tar carries the files and
// their metadata, the check opens it, a restore puts them into a fresh
// image, and a restore that fails puts the old image back.
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>

#include <nlohmann/json.hpp>

#include "cmd/qvd/daemon/serve/app_net.h"
#include "cmd/qvd/daemon/backups/backups.h"
#include "qvd/runtime/apps.h"
#include "cmd/qvd/daemon/daemon.h"
#include "cmd/qvd/daemon/testing/fixture_test.h"
#include "cmd/qvd/daemon/hosted/services/services.h"
#include "cmd/qvd/daemon/hosted/storage/storageimage.h"
#include "qvd/releases/record.h"
#include "qvd/runtime/services.h"
#include "testing/loop_images.h"

namespace qv::daemon {
namespace {

namespace fs = std::filesystem;

class StorageBackup : public fixture::DaemonFixture {
 protected:
  void SetUp() override {
    if (std::string why = testing::LoopMissing(); !why.empty()) GTEST_SKIP() << why;
    rt_ = std::make_shared<BackupRuntime>();
    rt_->running = [](const std::string&) { return true; };
    rt_->pause = [](const base::Context&, const std::string&) { return base::Ok(); };
    rt_->resume = [](const base::Context&, const std::string&) { return base::Ok(); };
    rt_->stop = [](const base::Context&, const std::string&) { return base::Ok(); };
    rt_->start_again = [](const base::Context&, const std::string&) { return base::Ok(); };
    rt_->address = [](const base::Context&, const std::string&, const std::string&) {
      return std::optional<ServiceAddress>();
    };
    rt_->start_service = [](const base::Context&, const std::string&, const std::string&) { return base::Ok(); };
    rt_->stop_services = [this](const base::Context&, const std::string&, std::vector<std::string> list) {
      for (const auto& s : list) Did("stop " + s);
      return base::Ok();
    };
    rt_->start_service_as = [this](const base::Context&, const std::string&, const std::string& s,
                                   bool) -> base::Status {
      // A start of storage or imgproxy mounts the app's image first.
      if (s == "storage" || s == "imgproxy") QV_TRY(d->storage_images().StorageDir("a1", index_));
      if (s == "storage" && fail_storage_.exchange(false)) {
        Did("start storage (fails)");
        return base::New("runtime: the storage service didn't answer");
      }
      Did("start " + s);
      return base::Ok();
    };
    rt_->fresh_dir = [](const std::string&, const std::string&) -> base::Result<uid_t> { return ::geteuid(); };
    // The check goes as deep as an app's: its copy answers at once.
    rt_->up = [] { return true; };
    rt_->start_check = [](const base::Context&, const runtime::App&) { return base::Ok(); };
    more_hooks = [this](Hooks& h) {
      h.backup_runtime = rt_;
      h.backup_tick = std::chrono::hours(24);
    };
    // A node app whose Backend keeps file storage; its Postgres holds
    // nothing yet, so the storage tar is the backup's one service file.
    Project p = App("a1", "blog");
    p.kind = "node";
    p.database = DatabaseConf{};
    p.database->postgres = true;
    p.database->backend = true;
    p.database->storage = true;
    WriteRecord(p);
    const std::string app = cfg.data_root + "/projects/a1";
    ASSERT_TRUE(IsOk(base::MkdirAll(app + "/releases/1-ab", 0755)));
    ASSERT_TRUE(IsOk(base::WriteFileAtomic(app + "/releases/1-ab/server.js", "console.log(1)\n", 0644)));
    ASSERT_TRUE(IsOk(base::MkdirAll(app + "/releases/1-ab/output", 0755)));
    ASSERT_TRUE(IsOk(base::WriteFileAtomic(app + "/releases/1-ab/output/package.json",
                                           R"({"scripts":{"start":"node server.js"}})", 0644)));
    releases::Release rel;
    rel.id = "1-ab";
    rel.kind = "node";
    ASSERT_TRUE(IsOk(base::WriteFileAtomic(app + "/releases/1-ab/release.json", releases::EncodeRelease(rel), 0644)));
    ASSERT_EQ(::symlink("releases/1-ab", (app + "/current").c_str()), 0);
    Start();
    auto index = d->net().NetIndex("a1");
    ASSERT_TRUE(IsOk(index));
    index_ = *index;
    auto folder = d->storage_images().StorageDir("a1", index_);
    ASSERT_TRUE(IsOk(folder));
    folder_ = *folder;
  }
  void TearDown() override {
    if (d) (void)d->Close();
    d.reset();
  }

  void Did(const std::string& s) {
    std::lock_guard l(mu_);
    did_.push_back(s);
  }
  std::vector<std::string> Took() {
    std::lock_guard l(mu_);
    return std::exchange(did_, {});
  }
  void Put(const std::string& rel, const std::string& data, const std::string& etag = "") {
    fs::path p = folder_ + "/" + rel;
    fs::create_directories(p.parent_path());
    ASSERT_TRUE(IsOk(base::WriteFileAtomic(p, data, 0600)));
    if (!etag.empty()) {
      ASSERT_EQ(::setxattr(p.c_str(), "user.supabase.etag", etag.data(), etag.size(), 0), 0);
    }
  }
  // The storage's files with their metadata, the image's lost+found left
  // out.
  std::map<std::string, std::string> Stored() {
    std::map<std::string, std::string> out;
    for (auto it = fs::recursive_directory_iterator(folder_); it != fs::recursive_directory_iterator(); ++it) {
      const std::string rel = fs::relative(it->path(), folder_);
      if (rel == "lost+found") {
        it.disable_recursion_pending();
        continue;
      }
      if (it->is_symlink() || !it->is_regular_file()) continue;
      std::ifstream f(it->path());
      std::string v(std::istreambuf_iterator<char>(f), {});
      char tag[256];
      ssize_t n = ::getxattr(it->path().c_str(), "user.supabase.etag", tag, sizeof tag);
      if (n > 0) v += " [etag " + std::string(tag, size_t(n)) + "]";
      out[rel] = v;
    }
    return out;
  }
  fixture::Answer WaitJob(const std::string& id) { return fixture::WaitJob(cfg.run_dir + "/daemon.sock", id); }
  fixture::Answer Restore(const std::string& ref) {
    auto started = fixture::Call(cfg.run_dir + "/daemon.sock", "POST", "/v1/projects/a1/restore",
                                 nlohmann::json{{"backup", ref}}.dump());
    EXPECT_EQ(started.status, 202) << started.body.dump();
    return WaitJob(started.body.value("job_id", ""));
  }
  std::vector<std::string> WorkLeft() {
    std::vector<std::string> out;
    for (auto& e : fs::directory_iterator(cfg.data_root + "/projects/a1"))
      if (e.path().filename().string().starts_with(".restore-")) out.push_back(e.path());
    return out;
  }

  testing::LoopCleanup clean_{dir.path()};
  std::shared_ptr<BackupRuntime> rt_;
  std::atomic<bool> fail_storage_{false};
  std::mutex mu_;
  std::vector<std::string> did_;
  int index_ = 0;
  std::string folder_;
};

TEST_F(StorageBackup, TheStorageTarRoundTrips) {
  Put("tenant/pics/cat.jpg", std::string(120000, 'c'), "etag-cat");
  Put("tenant/pics/deep/er/dog.png", "dog", "etag-dog");
  Put("tenant/docs/readme.txt", "read me");
  ASSERT_EQ(::symlink("/etc/passwd", (folder_ + "/tenant/link").c_str()), 0);
  const auto backed_up = Stored();
  // An image that isn't mounted at the time (its services stopped) is
  // still in the backup: the copy mounts it for its time only.
  ASSERT_TRUE(IsOk(d->storage_images().Unmount("a1")));
  ASSERT_TRUE(storage::FolderEmpty(folder_));

  auto job = d->backups().BackUpNow(fixture::As(0), "a1");
  ASSERT_TRUE(IsOk(job));
  auto done = WaitJob(job->job_id);
  ASSERT_EQ(done.body.value("state", ""), "done") << done.body.dump();
  auto list = d->backups().Backups(base::Context::Background(), "a1");
  ASSERT_TRUE(IsOk(list));
  ASSERT_FALSE(list->empty());
  const std::string ref = (*list)[0]["id"].get<std::string>();
  EXPECT_TRUE(Took().empty()) << "file storage is archived without its service started";
  EXPECT_FALSE(d->storage_images().Imaged("a1"));
  EXPECT_EQ(testing::MountsBelow(dir.path()), std::vector<std::string>{});
  ASSERT_TRUE(IsOk(d->storage_images().StorageDir("a1", index_)));

  // The check opens the storage copy and counts its files.
  auto verdict = d->backups().CheckApp(base::Context::Background(), "a1");
  ASSERT_TRUE(verdict.has_value());
  EXPECT_TRUE(verdict->ok) << (verdict->error ? verdict->error->sentence : "");
  EXPECT_TRUE(log.Has("qvd: check of a1's backup: its file storage copy opens (3 files)"));

  // Changed since: one file gone, one rewritten, one new.
  fs::remove(folder_ + "/tenant/pics/cat.jpg");
  Put("tenant/docs/readme.txt", "changed", "etag-new");
  Put("tenant/later.txt", "after the backup");
  const auto changed = Stored();
  ASSERT_NE(changed, backed_up);

  // A restore brings back exactly the backed-up files into a fresh image,
  // owned by the storage service's user, and starts storage and what
  // reads from it; the old image goes with the restore's work folder.
  auto restored = Restore(ref);
  ASSERT_EQ(restored.body.value("state", ""), "done") << restored.body.dump();
  EXPECT_EQ(Stored(), backed_up);
  EXPECT_FALSE(fs::exists(folder_ + "/tenant/link"));
  struct stat st {};
  ASSERT_EQ(::stat((folder_ + "/tenant/pics/deep/er/dog.png").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, runtime::ServiceUID(index_, "storage"));
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_TRUE(d->storage_images().Imaged("a1"));
  EXPECT_FALSE(storage::MountSource(folder_).value_or("").empty());
  auto took = Took();
  EXPECT_NE(std::find(took.begin(), took.end(), "stop storage"), took.end());
  EXPECT_NE(std::find(took.begin(), took.end(), "stop imgproxy"), took.end());
  EXPECT_NE(std::find(took.begin(), took.end(), "start storage"), took.end());
  EXPECT_NE(std::find(took.begin(), took.end(), "start imgproxy"), took.end());
  EXPECT_EQ(WorkLeft(), std::vector<std::string>{});
  EXPECT_EQ(testing::MountsBelow(dir.path()), std::vector<std::string>{folder_});
  EXPECT_EQ(testing::LoopsBelow(dir.path()).size(), 1u);

  // A restore whose storage then doesn't start puts the image it replaced
  // back, with its files.
  Put("tenant/again.txt", "changed again");
  const auto before = Stored();
  fail_storage_ = true;
  auto failed = Restore(ref);
  EXPECT_EQ(failed.body.value("state", ""), "failed") << failed.body.dump();
  EXPECT_EQ(Stored(), before);
  EXPECT_TRUE(d->storage_images().Imaged("a1"));
  EXPECT_EQ(WorkLeft(), std::vector<std::string>{});
  EXPECT_EQ(testing::MountsBelow(dir.path()), std::vector<std::string>{folder_});
  EXPECT_EQ(testing::LoopsBelow(dir.path()).size(), 1u);
}

// Storage the backup had on comes back on with its files when the owner
// never turned it off; the owner's "off" keeps it off, its copy unloaded.
TEST_F(StorageBackup, ARestoreTurnsStorageOnUnlessTheOwnerTurnedItOff) {
  Put("tenant/pics/cat.jpg", "cat", "etag-cat");
  const auto backed_up = Stored();
  auto job = d->backups().BackUpNow(fixture::As(0), "a1");
  ASSERT_TRUE(IsOk(job));
  ASSERT_EQ(WaitJob(job->job_id).body.value("state", ""), "done");
  auto list = d->backups().Backups(base::Context::Background(), "a1");
  ASSERT_TRUE(IsOk(list) && !list->empty());
  const std::string ref = (*list)[0]["id"].get<std::string>();
  (void)Took();

  // Never used since (neither switch set): the restore turns it on.
  ASSERT_TRUE(IsOk(d->apps().Update("a1", [](Project& p) { p.database->storage = false; })));
  fs::remove(folder_ + "/tenant/pics/cat.jpg");
  auto restored = Restore(ref);
  ASSERT_EQ(restored.body.value("state", ""), "done") << restored.body.dump();
  EXPECT_TRUE(d->apps().Get("a1")->database->storage);
  EXPECT_EQ(Stored(), backed_up);
  auto took = Took();
  EXPECT_NE(std::find(took.begin(), took.end(), "start storage"), took.end());

  // The owner's "off" holds: nothing of storage is loaded or started.
  ASSERT_TRUE(IsOk(d->apps().Update("a1", [](Project& p) {
    p.database->storage = false;
    p.database->storage_off = true;
  })));
  Put("tenant/after.txt", "kept as it is");
  const auto before = Stored();
  restored = Restore(ref);
  ASSERT_EQ(restored.body.value("state", ""), "done") << restored.body.dump();
  EXPECT_FALSE(d->apps().Get("a1")->database->storage);
  EXPECT_TRUE(d->apps().Get("a1")->database->storage_off);
  EXPECT_EQ(Stored(), before);
  took = Took();
  EXPECT_EQ(std::find(took.begin(), took.end(), "start storage"), took.end());
  EXPECT_NE(restored.body.dump().find("copy wasn't loaded"), std::string::npos) << restored.body.dump();

  // A load that fails puts the switch back as it was.
  ASSERT_TRUE(IsOk(d->apps().Update("a1", [](Project& p) { p.database->storage_off = false; })));
  fail_storage_ = true;
  auto failed = Restore(ref);
  EXPECT_EQ(failed.body.value("state", ""), "failed") << failed.body.dump();
  EXPECT_FALSE(d->apps().Get("a1")->database->storage);
  EXPECT_EQ(WorkLeft(), std::vector<std::string>{});
}

}  // namespace
}  // namespace qv::daemon
