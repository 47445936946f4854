// A folder place as the running daemon adds, records and opens it again:
// only a folder the admin who adds it can write, always the folder it was
// added on (also for a place recorded before records named it), and a
// refusal that says what to give instead.
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/users.h"
#include "cmd/qvd/daemon/daemon.h"
#include "cmd/qvd/daemon/testing/fixture_test.h"
#include "cmd/qvd/daemon/testing/idle_backups_test.h"
#include "testing/temp_dir.h"

namespace qv::daemon {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

constexpr int64_t kAdmin = 4343, kOther = 4242;

class FolderPlaces : public fixture::DaemonFixture {
 protected:
  void SetUp() override {
    ASSERT_EQ(::chmod(folders.path().c_str(), 0755), 0);
    more_hooks = [this](Hooks& h) {
      h.backup_runtime = fixture::IdleBackupRuntime();
      h.backup_tick = std::chrono::hours(24);
      // Every folder but the data root's is on a disk of its own.
      h.folder_device = [root = cfg.data_root](const std::string& p) -> base::Result<dev_t> {
        return p.starts_with(root) ? 1 : 2;
      };
    };
  }

  std::string Folder(const std::string& rel, uid_t uid = 0, mode_t mode = 0755) {
    const std::string p = folders / rel;
    fs::create_directories(p);
    EXPECT_EQ(::chown(p.c_str(), uid, uid), 0);
    EXPECT_EQ(::chmod(p.c_str(), mode), 0);
    return p;
  }
  api::testing::MemExchange Add(int64_t uid, const std::string& path) {
    return ServeAPI("POST", "/v1/places", fixture::As(uid, uid), Json{{"type", "folder"}, {"path", path}}.dump());
  }
  // The folder place as the list of places shows it.
  Json Listed(const base::Context& ctx = fixture::As(0)) {
    auto w = ServeAPI("GET", "/v1/places", ctx);
    EXPECT_EQ(w.status(), 200) << w.body();
    const Json all = Json::parse(w.body(), nullptr, false);
    for (const Json& p : all["places"])
      if (p.value("id", "") == "folder") return p;
    ADD_FAILURE() << "no folder place in " << w.body();
    return Json::object();
  }
  std::string Problem(const base::Context& ctx = fixture::As(0)) { return Listed(ctx)["error"].value("sentence", ""); }
  std::string PlacesFile() { return cfg.data_root + "/places.json"; }
  Json Record() {
    std::ifstream in(PlacesFile());
    Json f = Json::parse(in, nullptr, false);
    return f.is_object() && !f["places"].empty() ? f["places"][0] : Json::object();
  }
  // A record as an earlier version saved it: no user, no folder identity.
  void RecordOld(const std::string& path) {
    Json rec = {{"id", "folder"}, {"type", "folder"}, {"kind", "other_disk"}, {"path", path}};
    ASSERT_TRUE(base::WriteFileAtomic(PlacesFile(), Json{{"places", {rec}}}.dump(2), 0600));
  }

  ::qv::testing::TempDir folders{"qv-folders"};
};

std::string Called(int64_t uid) {
  const std::string n = base::LoginName(uid_t(uid));
  return n.empty() ? "user " + std::to_string(uid) : n;
}

TEST_F(FolderPlaces, OnlyAFolderTheAdminWhoAddsItCanWrite) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make the folders of other users";
  cfg.api_user_uid = kAdmin;
  Start();
  const std::string other = Folder("other", kOther, 0700), bound = Folder("bound");
  ASSERT_EQ(::mount(other.c_str(), bound.c_str(), nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);
  struct Unmount {
    std::string at;
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{bound};
  const std::string theirs = "it's " + Called(kOther) + "'s folder, not " + Called(kAdmin) + "'s, and " +
                             Called(kAdmin) + " can't write in it";
  for (const std::string& path : {other, bound}) {
    auto w = Add(kAdmin, path);
    EXPECT_NE(w.status(), 200) << path;
    EXPECT_NE(w.body().find("That folder can't be reached: " + theirs + "."), std::string::npos) << w.body();
  }
  EXPECT_FALSE(fs::exists(PlacesFile()) && !Record().empty()) << "a refused place was recorded";
  EXPECT_TRUE(fs::is_empty(other));

  // The admin's own folder is taken, for the admin: once it is someone
  // else's, it is a problem and no backup goes there.
  const std::string mine = Folder("mine", kAdmin, 0700);
  auto w = Add(kAdmin, mine);
  ASSERT_EQ(w.status(), 200) << w.body();
  EXPECT_EQ(Json::parse(w.body(), nullptr, false).value("state", ""), "ok") << w.body();
  EXPECT_EQ(Record().value("uid", 0), kAdmin) << Record().dump();
  EXPECT_EQ(Listed().value("state", ""), "ok");
  ASSERT_EQ(::chown(mine.c_str(), kOther, kOther), 0);
  EXPECT_EQ(Listed().value("state", ""), "problem");
  EXPECT_EQ(Problem(), "Your other disk can't be reached: " + theirs + ". Backups still go to your other places.");
}

TEST_F(FolderPlaces, AlwaysTheFolderItWasAddedOn) {
  Start();
  const auto swap = [](const std::string& p) {
    fs::rename(p, p + ".old");
    fs::create_directories(p);
  };
  const auto back = [](const std::string& p) {
    fs::remove(p);
    fs::rename(p + ".old", p);
  };
  const std::string replaced =
      "Your other disk can't be reached: the folder was replaced by another one. Backups still go to your other places.";
  const std::string added = Folder("added");
  auto w = Add(0, added);
  ASSERT_EQ(w.status(), 200) << w.body();
  struct stat st {};
  ASSERT_EQ(::stat(added.c_str(), &st), 0);
  EXPECT_EQ(Record().value("dev", uint64_t{0}), uint64_t(st.st_dev)) << Record().dump();
  EXPECT_EQ(Record().value("ino", uint64_t{0}), uint64_t(st.st_ino)) << Record().dump();
  swap(added);
  EXPECT_EQ(Problem(), replaced);
  back(added);
  EXPECT_EQ(Listed().value("state", ""), "ok");

  // A place recorded before takes its folder's identity at its first use,
  // and keeps it.
  const std::string older = Folder("older");
  RecordOld(older);
  EXPECT_EQ(Listed().value("state", ""), "ok");
  ASSERT_EQ(::stat(older.c_str(), &st), 0);
  EXPECT_EQ(Record().value("ino", uint64_t{0}), uint64_t(st.st_ino)) << Record().dump();
  EXPECT_EQ(Record().value("path", ""), older) << Record().dump();
  swap(older);
  EXPECT_EQ(Problem(), replaced);
}

// What can't be a place says why and, for a link on the way, which folder
// to give instead: when the place is added, and for a place recorded
// before, at every use; the owner away from the computer is told why
// without its folders.
TEST_F(FolderPlaces, ARefusalSaysWhatToGiveInstead) {
  Start();
  Folder("media/usb/backups");
  fs::create_symlink(folders / "media", folders / "mnt");
  const std::string link = "its path goes through a symbolic link";
  const std::string memory = "it's on tmpfs, a file system kept in memory: its copies would be gone at the next reboot or "
                             "power cut";
  const struct {
    std::string path, reason, far;
  } cases[] = {
      {folders / "mnt/usb/backups",
       link + ", " + (folders / "mnt") + ": use " + (folders / "media/usb/backups") + " instead", link},
      {"/dev/shm", memory, memory},
  };
  const auto sentence = [](const std::string& reason) {
    return "Your other disk can't be reached: " + reason + ". Backups still go to your other places.";
  };
  for (const auto& c : cases) {
    if (c.path == "/dev/shm" && !fs::is_directory("/dev/shm")) continue;
    auto w = Add(0, c.path);
    EXPECT_NE(w.status(), 200) << c.path;
    EXPECT_NE(w.body().find("That folder can't be reached: " + c.reason + "."), std::string::npos) << w.body();
    RecordOld(c.path);
    EXPECT_EQ(Problem(), sentence(c.reason));
    EXPECT_EQ(Problem(fixture::As(0, 0, "remote:t1")), sentence(c.far));
    fs::remove(PlacesFile());
  }
}

}  // namespace
}  // namespace qv::daemon
