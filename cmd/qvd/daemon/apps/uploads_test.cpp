/*
 * Runs uploads through a started daemon, by direct calls and over its socket, and checks whom the
 * files belong to, how refusals read and which uploads survive removal and clean-up. Settings,
 * folder modes and records are put in place before Start(), because the daemon reads them as it
 * comes up. The tests share one small site archive and look at the upload folders on disk as well
 * as at the answers. Those that need a second user make a real one, and are skipped where that
 * can't be done.
 */
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "base/files.h"
#include "base/io.h"
#include "cmd/qvd/daemon/daemon.h"
#include "cmd/qvd/daemon/testing/fixture_test.h"
#include "cmd/qvd/daemon/apps/upload_intake.h"
#include "core/api/server.h"
#include "qvd/uploads/archive_fixture.h"
#include "qvd/uploads/uploads.h"
#include "testing/status.h"

namespace qv::daemon {
namespace {

using fixture::As;
using fixture::LocalUser;
using ::testing::HasSubstr;
using ::testing::Not;

class UploadTest : public fixture::DaemonFixture {
 protected:
  // A folder that can't be opened gives an empty list, so "no uploads" also holds when the uploads
  // folder was never made.
  std::vector<std::string> UploadFolders() {
    std::vector<std::string> out;
    DIR* dp = ::opendir((cfg.data_root + "/uploads").c_str());
    if (!dp) return out;
    // Upload ids are 32 characters long, which leaves out "." and ".." and anything else kept
    // beside the uploads.
    while (dirent* e = ::readdir(dp))
      if (std::string(e->d_name).size() == 32) out.push_back(e->d_name);
    ::closedir(dp);
    return out;
  }
};

// The '5' marks a directory entry in tar. The folder name and the page title differ on purpose:
// the upload is expected to be called "site", not "My Site".
const std::string kSite = uploads::fixture::Tar({
    {"site/", "", '5', 0755},
    {"site/index.html", "<html><title>My Site</title></html>"},
});

struct StatOf {
  uid_t uid = 0;
  gid_t gid = 0;
};
// A path that can't be read gives uid 0 and gid 0, the same as one owned by root, so a zero means
// "gone" only for files known to belong to another user.
StatOf Owner(const std::string& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) return {};
  return {st.st_uid, st.st_gid};
}

TEST_F(UploadTest, RootWithoutAnAdminIsRefusedAndNothingIsMade) {
  Start();
  base::StringReader body(kSite);
  // UploadAs refuses before the store is called, which is why no folder may appear.
  auto r = d->adding().Upload(As(0), api::Cred{0, 0, 1, 1}, static_cast<int64_t>(kSite.size()), body);
  ASSERT_FALSE(r);
  const auto* e = base::As<errors::Error>(r.error());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->id, "QV-MACHINE-027");
  EXPECT_TRUE(UploadFolders().empty());
  // Root with a session is not made into anyone: the store refuses uid 0.
  base::StringReader again(kSite);
  // The session makes the caller more than plain root on the socket, so UploadAs keeps uid 0, and
  // Create turns the store's refusal into ErrNotFound instead of QV-MACHINE-027.
  auto s = d->adding().Upload(As(0, 0, "ui:x"), api::Cred{0, 0, 1, 1}, static_cast<int64_t>(kSite.size()), again);
  ASSERT_FALSE(s);
  EXPECT_TRUE(base::Is(s.error(), api::ErrNotFound));
}

TEST_F(UploadTest, StoreRefusalsBecomeTheirCatalogueErrors) {
  Start();
  struct Case {
    base::Err err;
    std::string id;
    std::string in_sentence;
  };
  // An empty id stands for "no catalogue entry", as in the last two rows. The wrapped ErrStalled
  // row checks that an error is still recognised under added context.
  const Case cases[] = {
      {uploads::TooBigFiles(20000), "QV-BUILD-005", "(20000 files)"},
      {uploads::Reject("a link", "site/x"), "QV-BUILD-006", "(a link: `site/x`)"},
      // A refusal of the whole archive has no entry to name.
      {uploads::Reject("not a valid archive"), "QV-BUILD-029", "couldn't unpack the upload (not a valid archive)."},
      {base::Err::Make<uploads::UnreachableError>("/srv/qv", 1000, base::New("open: permission denied")),
       "QV-MACHINE-028", "the folder /srv/qv doesn't let other users pass through it. Let them pass (without listing "
                         "it) with `sudo chmod o+x /srv/qv`"},
      {uploads::ErrLowDisk(), "QV-BUILD-007", "low on disk space"},
      {base::Err(std::make_shared<uploads::QuotaError>(10)), "QV-BUILD-008", "waiting (10)"},
      {uploads::ErrStalled(), "QV-BUILD-009", "stopped arriving"},
      {uploads::ErrNoPage(), "QV-BUILD-012", "which page to show"},
      {base::Wrap(uploads::ErrStalled(), "uploads: body"), "QV-BUILD-009", "stopped arriving"},
      {uploads::ErrNotFound(), "", ""},
      {base::New("uploads: disk on fire"), "", ""},
  };
  for (const auto& c : cases) {
    auto e = UploadIntake::CatalogErrOf(c.err);
    EXPECT_EQ(e ? e->id : "", c.id) << c.err.Message();
    if (e) {
      EXPECT_THAT(e->sentence, HasSubstr(c.in_sentence));
      // An empty pair of backquotes would mean that a sentence quoted an entry name that wasn't
      // there.
      EXPECT_THAT(e->sentence, Not(HasSubstr("``")));
    }
  }
}

TEST_F(UploadTest, LocalUserUploadsAsItselfAndRootAsTheAdmin) {
  if (!fixture::HaveCurl()) GTEST_SKIP() << "curl is not installed";
  LocalUser ann;
  if (!ann.Valid()) GTEST_SKIP() << "needs root and useradd to make a local user";
  cfg.group_gid = ann.gid();
  // The intake copies this uid when it is constructed and never changes it, so it has to be set
  // before Start().
  cfg.api_user_uid = ann.uid();
  Start();
  const std::string sock = cfg.run_dir + "/daemon.sock";
  dir.Write("site.tar", kSite);

  auto first = fixture::Call(sock, "POST", "/v1/uploads", kSite, ann.uid(), ann.gid());
  ASSERT_EQ(first.status, 201) << first.body.dump();
  const std::string id = first.body["upload_id"];
  EXPECT_EQ(first.body["kind"], "folder");
  EXPECT_EQ(first.body["name"], "site");
  // No app is called "site" yet, so there is nothing a publish would update.
  EXPECT_TRUE(first.body["exists"].is_null());
  const std::string folder = cfg.data_root + "/uploads/" + id;
  EXPECT_EQ(Owner(folder).uid, ann.uid());
  EXPECT_EQ(Owner(folder + "/site/index.html").uid, ann.uid());

  // An app made from it takes the upload's name, and the next upload of
  // that name reports it.
  api::AddRequest add;
  add.upload_id = id;
  auto app = d->adding().Add(As(ann.uid(), ann.gid()), add);
  ASSERT_TRUE(IsOk(app));
  EXPECT_EQ(app->name, "site");
  // The source is the folder inside the upload, not the upload folder itself. SourceInUse
  // therefore also compares the parent of an app's path.
  EXPECT_EQ(app->path, folder + "/site");
  auto second = fixture::Call(sock, "POST", "/v1/uploads", kSite, ann.uid(), ann.gid());
  ASSERT_EQ(second.status, 201) << second.body.dump();
  EXPECT_EQ(second.body["exists"]["project"], app->id);
  // The add named no client folder, so from_path is empty and CodeFrom says "a drop".
  EXPECT_EQ(second.body["exists"]["source"], "a drop");

  // The upload an app uses is not removed; another is, once.
  auto in_use = fixture::Call(sock, "DELETE", "/v1/uploads/" + id, "", ann.uid(), ann.gid());
  // Remove answers a kept upload with the same not-found as an unknown id.
  EXPECT_EQ(in_use.status, 404);
  const std::string second_id = second.body["upload_id"];
  // A nonzero uid in the credentials is used as it is, so the store looks for an upload of 4242's
  // and finds none. The owner's own delete below then shows that this one left the upload in
  // place.
  auto foreign = d->uploads().Remove(As(0, 0, "ui:x"), api::Cred{4242, 4242, 1, 1}, second_id);
  EXPECT_FALSE(foreign);
  EXPECT_EQ(fixture::Call(sock, "DELETE", "/v1/uploads/" + second_id, "", ann.uid(), ann.gid()).status, 204);
  // Owner gives 0 for a missing path, and the folder belonged to a non-root user, so 0 here means
  // it was removed.
  EXPECT_EQ(Owner(cfg.data_root + "/uploads/" + second_id).uid, 0u) << "the folder is still there";

  // Root on the socket uploads as the admin, marked as root's.
  base::StringReader body(kSite);
  auto r = d->adding().Upload(As(0), api::Cred{0, 0, 1, 1}, static_cast<int64_t>(kSite.size()), body);
  ASSERT_TRUE(IsOk(r));
  EXPECT_EQ(Owner(cfg.data_root + "/uploads/" + r->upload_id).uid, ann.uid());
  EXPECT_EQ(Owner(cfg.data_root + "/uploads/" + r->upload_id).gid, ann.gid());
  // The store looks an upload up by uid and maker together: root's upload has the admin's uid, yet
  // the admin's own empty maker does not find it.
  EXPECT_TRUE(d->uploads().store()->Get(ann.uid(), "root", r->upload_id));
  EXPECT_FALSE(d->uploads().store()->Get(ann.uid(), "", r->upload_id));
}

// The unpack helper runs as the uploader: a data root it can't pass
// through is said once at start, and an upload is refused naming the
// folder to open rather than with "something went wrong".
TEST_F(UploadTest, ADataRootTheAdminCantReachIsNamed) {
  LocalUser ann;
  if (!ann.Valid()) GTEST_SKIP() << "needs root and useradd to make a local user";
  cfg.api_user_uid = ann.uid();
  // With mode 0700 only the folder's owner and root can pass, so the new user is shut out of
  // everything below it.
  ASSERT_EQ(::chmod(dir.path().c_str(), 0700), 0);
  Start();
  const std::string line = "qvd: uid " + std::to_string(ann.uid()) + " can't pass through " + dir.path() +
                           ", so uploads and publishes as that user will fail: let every user pass through it with "
                           "`chmod o+x " + dir.path() + "`";
  EXPECT_TRUE(log.Has(line)) << ::testing::PrintToString(log.Messages());
  int said = 0;
  for (const auto& m : log.Messages()) said += m.find("can't pass through") != std::string::npos;
  // The data folder, the build folder and the program are checked in turn, and the check stops at
  // the first that can't be passed, so one closed parent gives one line.
  EXPECT_EQ(said, 1);

  base::StringReader body(kSite);
  auto r = d->adding().Upload(As(0), api::Cred{0, 0, 1, 1}, static_cast<int64_t>(kSite.size()), body);
  ASSERT_FALSE(r);
  const auto* e = base::As<errors::Error>(r.error());
  ASSERT_NE(e, nullptr) << r.error().Message();
  EXPECT_EQ(e->id, "QV-MACHINE-028");
  EXPECT_THAT(e->sentence, HasSubstr("the folder " + dir.path() + " doesn't let other users pass through it"));
  EXPECT_TRUE(UploadFolders().empty());

  // Once it may pass, nothing is said.
  ASSERT_EQ(::chmod(dir.path().c_str(), 0711), 0);
  (void)d->Close();
  d.reset();
  said = 0;
  Start();
  for (const auto& m : log.Messages()) said += m.find("can't pass through") != std::string::npos;
  // The log still holds the line from the first start, so a count of 1 means the second start
  // added none.
  EXPECT_EQ(said, 1);
}

// An app made from an upload is its maker's among the apps a user may have,
// also when its record is older than the owner kept on it.
TEST_F(UploadTest, UploadedAppsCountAsTheirMakersApps) {
  LocalUser ann;
  if (!ann.Valid()) GTEST_SKIP() << "needs root and useradd to make a local user";
  cfg.max_apps_per_user = 1;
  Start();
  const base::Context as_ann = As(ann.uid(), ann.gid());
  auto upload = [&]() -> std::string {
    base::StringReader body(kSite);
    auto r = d->adding().Upload(as_ann, api::Cred{ann.uid(), ann.gid(), 1, 1}, static_cast<int64_t>(kSite.size()), body);
    // ASSERT_TRUE can't be used in a lambda that returns a value, so a failure is noted and an
    // empty id handed back.
    EXPECT_TRUE(IsOk(r));
    return r ? r->upload_id : "";
  };
  api::AddRequest add;
  add.upload_id = upload();
  auto app = d->adding().Add(as_ann, add);
  ASSERT_TRUE(IsOk(app));
  EXPECT_EQ(d->apps().Get(app->id)->source.owner, ann.uid());

  // With the owner cleared, the app can be counted as the user's only through who made its upload.
  ASSERT_TRUE(d->apps().Update(app->id, [](Project& p) { p.source.owner = 0; }));
  add.upload_id = upload();
  // Without "new", ByName would find the first app, also called "site", and answer that it exists
  // before the limit came into play.
  add.on_exists = "new";
  auto second = d->adding().Add(as_ann, add);
  ASSERT_FALSE(second);
  const auto* e = base::As<errors::Error>(second.error());
  ASSERT_NE(e, nullptr) << second.error().Message();
  EXPECT_EQ(e->id, "QV-RESOURCES-010");
  EXPECT_EQ(d->apps().All().size(), 1u);
}

TEST_F(UploadTest, CleanUpAtStartKeepsWhatAnAppUses) {
  const std::string used(32, 'a'), unused(32, 'b'), fresh(32, 'c');
  for (const auto& id : {used, unused, fresh}) ASSERT_TRUE(base::MkdirAll(cfg.data_root + "/uploads/" + id + "/site", 0755));
  // The second entry is the modification time, 1000 seconds after the epoch. It is set after the
  // inner folders are made, since making one would renew it.
  struct timespec old[2] = {{1000, 0}, {1000, 0}};
  for (const auto& id : {used, unused})
    ASSERT_EQ(::utimensat(AT_FDCWD, (cfg.data_root + "/uploads/" + id).c_str(), old, 0), 0);
  Project p = App("aaaaaaaaaaaa", "Site");
  // The path lies one level below the upload folder, so the upload is kept only if the sweep's
  // in-use check looks at the parent too. The record is written before Start() so that the first
  // sweep sees it.
  p.source = Source{"upload", cfg.data_root + "/uploads/" + used + "/site", "site", "", "", "", "", 0, false};
  WriteRecord(p);
  Start();
  // The first sweep runs as the task starts; wait for it by its effect.
  for (int i = 0; i < 500 && ::access((cfg.data_root + "/uploads/" + unused).c_str(), F_OK) == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // The wait above gives up after 500 rounds of 10 ms, about 5 seconds, so this check decides
  // whether the sweep did its work.
  EXPECT_NE(::access((cfg.data_root + "/uploads/" + unused).c_str(), F_OK), 0) << "an old unused upload stayed";
  EXPECT_EQ(::access((cfg.data_root + "/uploads/" + used).c_str(), F_OK), 0);
  // Neither used nor old: a new upload has to outlast the sweep, or it could vanish before anyone
  // publishes it.
  EXPECT_EQ(::access((cfg.data_root + "/uploads/" + fresh).c_str(), F_OK), 0);
  // Cutting the app's path at its last slash gives exactly this folder; the next check matches the
  // path as a whole.
  EXPECT_TRUE(d->uploads().SourceInUse(cfg.data_root + "/uploads/" + used));
  EXPECT_TRUE(d->uploads().SourceInUse(cfg.data_root + "/uploads/" + used + "/site"));
  EXPECT_FALSE(d->uploads().SourceInUse(cfg.data_root + "/uploads/" + fresh));
}

}  // namespace
}  // namespace qv::daemon
