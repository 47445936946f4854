/*
 * Starts a whole daemon on records and settings written beforehand, then adds apps by calling its
 * add flow directly or over its Unix socket as a chosen user. After an add, the tests compare the
 * answer with what the registry, the secrets and the log hold, so a refusal must leave nothing
 * behind and a password or token must not leak. Settings and records go in before `Start()`; a
 * test that changes a setting later closes the daemon, resets it and starts it again on the same
 * data. The later tests cover an app's git token: who is given it, which repository it is bound
 * to, and where it may show.
 */
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>

#include "base/files.h"
#include "base/text.h"
#include "cmd/qvd/daemon/daemon.h"
#include "cmd/qvd/daemon/testing/fixture_test.h"
#include "core/api/server.h"
#include "qvd/keys/keys.h"

namespace qv::daemon {
namespace {

using fixture::As;
using fixture::LocalUser;
using ::testing::HasSubstr;

// The helpers shared by the tests below: one makes a folder that can be added, the other reads an
// app's gate password straight from the secrets store, so a test can compare it with what the
// answers, the record and the log show.
class AddTest : public fixture::DaemonFixture {
 protected:
  // A folder with one page, owned by uid.
  std::string Site(const std::string& rel, uid_t uid = 0, gid_t gid = 0) {
    // The page is written first, which also makes the folder, and then the folder alone changes
    // owner; the page inside keeps the owner it was written with. Giving a folder to another uid
    // needs root.
    dir.Write(rel + "/index.html", "<title>Hi</title>");
    std::string path = dir / rel;
    EXPECT_EQ(::chown(path.c_str(), uid, gid), 0);
    return path;
  }
  // Gives "" both when the app's secrets can't be read and when they hold no gate password, so
  // callers can only take an empty answer as "no password found".
  std::string Secret(const std::string& id) {
    auto v = d->secrets().Values(id, "private");
    if (!v) return "";
    auto it = v->find("GATE_PASSWORD");
    return it == v->end() ? "" : it->second;
  }
};

// Tries to bind the port on loopback and lets go of it at once, without listening. The answer
// holds only for that moment: another process may take the port right after. When no socket can be
// made, the bind fails too and the answer is false.
bool PortOpens(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// What an add failed with, in one word: a catalogue id, "not found",
// "bad request", "exists", or the message.
std::string Outcome(const base::Result<api::Project>& r) {
  // The same-name answer is looked for first because it carries a catalogue error of its own; its
  // id is kept behind the word, as in "exists QV-BUILD-013". Only an error of none of these kinds
  // falls through to its plain message.
  if (r) return "ok";
  if (const auto* ex = base::As<api::ExistsError>(r.error())) return "exists " + ex->error().id;
  if (const auto* e = base::As<errors::Error>(r.error())) return e->id;
  if (base::Is(r.error(), api::ErrNotFound)) return "not found";
  if (base::Is(r.error(), api::ErrBadRequest)) return "bad request";
  return r.error().Message();
}

TEST_F(AddTest, LocalUserAddsItsFolderOverTheSocket) {
  if (!fixture::HaveCurl()) GTEST_SKIP() << "curl is not installed";
  LocalUser ann;
  if (!ann.Valid()) GTEST_SKIP() << "needs root and useradd to make a local user";
  cfg.group_gid = ann.gid();
  Start();
  const std::string sock = cfg.run_dir + "/daemon.sock";
  const std::string site = Site("home/site", ann.uid(), ann.gid());
  // Looks up from the bottom of the preview range for the first port that can be bound. With 47000
  // in use and 47001 free, `port` becomes 47001, and the new app's port must then lie from 47001
  // to 47999.
  int port = 47000;
  while (!PortOpens(port)) ++port;

  auto first = fixture::Call(sock, "POST", "/v1/projects", R"({"path": ")" + site + R"("})", ann.uid(), ann.gid());
  ASSERT_EQ(first.status, 200) << first.body.dump();
  const std::string id = first.body["id"];
  EXPECT_EQ(first.body["name"], "site");
  EXPECT_EQ(first.body["state"], "added");
  auto rec = d->apps().Get(id);
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->source.kind, "folder");
  // The record keeps the owner's uid together with a flag that it was recorded, so uid 0 can be
  // told from an owner nobody has noted yet.
  EXPECT_EQ(rec->source.owner, ann.uid());
  EXPECT_TRUE(rec->source.owner_recorded);
  // The first port free at the time of the call: other tests running
  // beside this one may take ports above `port` in between.
  EXPECT_GE(rec->preview_port, port);
  EXPECT_LT(rec->preview_port, 48000);
  EXPECT_EQ(rec->kind, "website");
  // The gate password lives in the secrets only.
  const std::string pw = Secret(id);
  // Four groups of four lowercase letters joined by hyphens, 19 characters in all, such as
  // `abcd-efgh-ijkl-mnop`. The shape matters for the next checks as well: with an empty password
  // they would fail for the wrong reason, since every string contains the empty one.
  EXPECT_TRUE(std::regex_match(pw, std::regex("[a-z]{4}(-[a-z]{4}){3}"))) << pw;
  EXPECT_THAT(base::ReadFile(RecordPath(id), 1 << 20).value(), ::testing::Not(HasSubstr(pw)));
  EXPECT_THAT(first.body.dump(), ::testing::Not(HasSubstr(pw)));
  EXPECT_FALSE(log.Contains(pw));
  EXPECT_EQ(fixture::Call(sock, "GET", "/v1/projects/" + id + "/password", "", ann.uid(), ann.gid()).body["password"],
            pw);

  // The same folder again is the same app.
  auto again = fixture::Call(sock, "POST", "/v1/projects", R"({"path": ")" + site + R"("})", ann.uid(), ann.gid());
  // This request gives neither a name nor `on_exists`, so the folder alone leads back to the first
  // app. A repeated add is therefore answered with success and the old id, not with an error.
  ASSERT_EQ(again.status, 200);
  EXPECT_EQ(again.body["id"], id);
  // Behind a NUL the system reads the same folder while the record would
  // keep another path: a second app of one folder, past the rule that one
  // folder publishes one app. It is refused before anything is stored.
  const size_t apps = d->apps().All().size();
  auto shadow = fixture::Call(sock, "POST", "/v1/projects", R"({"path": ")" + site + R"(\u0000x"})", ann.uid(),
                              ann.gid());
  EXPECT_EQ(shadow.status, 400) << shadow.body.dump();
  EXPECT_EQ(shadow.body["id"], "QV-MACHINE-003");
  EXPECT_EQ(d->apps().All().size(), apps);
  // A new app of a taken name gets the next free one.
  auto fresh = fixture::Call(sock, "POST", "/v1/projects",
                             R"({"path": ")" + site + R"(", "name": "SITE", "on_exists": "new"})", ann.uid(),
                             ann.gid());
  ASSERT_EQ(fresh.status, 200) << fresh.body.dump();
  EXPECT_NE(fresh.body["id"], id);
  // `SITE` counts as taken though the existing app is called `site`, because names are compared
  // without regard to case. The number is added to the spelling that was asked for, and
  // `name_taken` returns that spelling. Asking for "new" also keeps the folder from leading back
  // to its first app.
  EXPECT_EQ(fresh.body["name"], "SITE-2");
  EXPECT_EQ(fresh.body["name_taken"], "SITE");
  EXPECT_GT(d->apps().Get(fresh.body["id"])->preview_port, port);

  // A folder only root may read is, to her, a path that does not exist.
  dir.Write("vault/site/index.html", "<title>root only</title>");
  // Mode 0700 on the parent is enough: the site inside can't be reached without passing through
  // it. The daemon itself could read it as root, so the path has to be judged with the caller's
  // rights.
  ASSERT_EQ(::chmod((dir / "vault").c_str(), 0700), 0);
  auto hidden = fixture::Call(sock, "POST", "/v1/projects", R"({"path": ")" + (dir / "vault/site") + R"("})",
                              ann.uid(), ann.gid());
  auto missing = fixture::Call(sock, "POST", "/v1/projects", R"({"path": ")" + (dir / "nowhere/site") + R"("})",
                               ann.uid(), ann.gid());
  EXPECT_EQ(hidden.status, 404);
  EXPECT_EQ(missing.status, 404);
  // The time is the one field that may differ between the two answers. The paths asked for are
  // different, so equal bodies also mean that neither repeats its path; any other difference would
  // tell her that the hidden folder exists.
  hidden.body.erase("time");
  missing.body.erase("time");
  EXPECT_EQ(hidden.body, missing.body);
  // Root may add it as its owner, though not under the name her app already
  // has; a folder root owns has nobody to be read as, and makes no app.
  ASSERT_EQ(::chown((dir / "vault/site").c_str(), ann.uid(), ann.gid()), 0);
  // Counted before the refused add, so that the comparison after it shows no record was stored
  // along the way.
  const size_t before = d->apps().All().size();
  auto roots = fixture::Call(sock, "POST", "/v1/projects", R"({"path": ")" + (dir / "vault") + R"("})");
  EXPECT_EQ(roots.body["id"], "QV-BUILD-028") << roots.body.dump();
  EXPECT_THAT(roots.body.value("sentence", ""), HasSubstr("`" + (dir / "vault") + "`"));
  EXPECT_EQ(d->apps().All().size(), before);
  auto taken = fixture::Call(sock, "POST", "/v1/projects", R"({"path": ")" + (dir / "vault/site") + R"("})");
  EXPECT_EQ(taken.status, 409) << taken.body.dump();
  EXPECT_EQ(taken.body["id"], "QV-BUILD-013");
  // The conflict answer names the app that is in the way, by id and name, so a client can offer to
  // update it. The name came from the folder's last element, `site`; with a name of its own, the
  // same folder is accepted below.
  EXPECT_EQ(taken.body["exists"]["project"], id);
  EXPECT_EQ(taken.body["exists"]["name"], "site");
  auto by_root = fixture::Call(sock, "POST", "/v1/projects", R"({"path": ")" + (dir / "vault/site") + R"(", "name": "Vault"})");
  EXPECT_EQ(by_root.status, 200) << by_root.body.dump();

  // Uploads are never a path source, also through a link.
  ASSERT_TRUE(base::MkdirAll(cfg.data_root + "/uploads/" + std::string(32, 'a'), 0755));
  // As text the link's path lies outside the uploads folder, so a comparison of the path as given
  // would let it pass. Only the resolved path shows where it leads.
  dir.Symlink("to-uploads", cfg.data_root + "/uploads/" + std::string(32, 'a'));
  auto linked = fixture::Call(sock, "POST", "/v1/projects", R"({"path": ")" + (dir / "to-uploads") + R"("})");
  EXPECT_EQ(linked.status, 404);
}

TEST_F(AddTest, RefusalsRowByRow) {
  // The two owners matter: uid 1001 makes the requests, and `shared` belongs to uid 1002, whose
  // app already publishes from it. The loose files aren't given to anyone and stay with the user
  // running the test.
  const std::string site = Site("site", 1001, 1001);
  const std::string shared = Site("shared", 1002, 1002);
  dir.Write("notes.txt", "not a page");
  dir.Write("page.html", "<title>p</title>");
  // Opening a pipe for reading waits until something writes to it, and nothing ever does here. The
  // add has to turn it down by its file type to answer at all.
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0644), 0);
  Project others = App("aaaaaaaaaaaa", "Shared", 1002);
  others.source.path = shared;
  Project full = App("bbbbbbbbbbbb", "Full", 1001);
  WriteRecord(others);
  WriteRecord(full);
  Start();

  // The grant lists one app that exists and one id without a record, so the sentence checked after
  // the table has to deal with both.
  api::Grant app_token;
  app_token.kind = "app";
  app_token.apps = {"bbbbbbbbbbbb", "gonegonegone"};
  api::Grant read_codev;
  read_codev.kind = "codev";
  read_codev.scope = "read";
  read_codev.codev = "cd_1";
  auto with = [](const base::Context& c, const api::Grant& g) { return api::WithGrant(c, g); };
  // Fills in a fresh request, so a row shows just the fields it sets and the others keep their
  // defaults.
  auto req = [](std::function<void(api::AddRequest&)> f) {
    api::AddRequest r;
    f(r);
    return r;
  };
  struct Case {
    std::string what;
    base::Context ctx;
    api::AddRequest req;
    std::string outcome;
  };
  // Rows that answer alike do so on purpose: an app id nobody has and an app of another user both
  // give QV-MACHINE-019, so a caller can't find out which ids exist. The upload id of 32 `f`s
  // belongs to no stored upload. `FULL` runs into the app `Full` because case is ignored, and
  // without `on_exists` that is an "exists" answer. A ref such as `-x` is refused since a leading
  // dash can be read as a command option.
  const Case cases[] = {
      {"app token with a path", with(As(1001), app_token), req([&](api::AddRequest& r) { r.path = site; }), "QV-TOKENS-010"},
      {"empty app without a name", As(1001), req([](api::AddRequest& r) { r.empty = true; }), "bad request"},
      {"empty app without a caller", base::Context::Background(),
       req([](api::AddRequest& r) { r.empty = true, r.name = "x"; }), "bad request"},
      {"into an unknown app", As(1001), req([&](api::AddRequest& r) { r.into = "zzzzzzzzzzzz", r.path = site; }),
       "QV-MACHINE-019"},
      {"into another user's app", As(1001), req([&](api::AddRequest& r) { r.into = "aaaaaaaaaaaa", r.path = site; }),
       "QV-MACHINE-019"},
      {"missing path", As(1001), req([&](api::AddRequest& r) { r.path = dir / "none"; }), "not found"},
      {"a pipe", As(1001), req([&](api::AddRequest& r) { r.path = dir / "pipe"; }), "not found"},
      {"a file of no known kind", As(1001), req([&](api::AddRequest& r) { r.path = dir / "notes.txt"; }), "QV-BUILD-012"},
      {"another user's app publishes from it", As(1001), req([&](api::AddRequest& r) { r.path = shared; }),
       "QV-MACHINE-020"},
      {"a git link that does not parse", As(1001), req([](api::AddRequest& r) { r.git_url = "http://example.com/a"; }),
       "QV-GIT-001"},
      {"a bad ref", As(1001), req([](api::AddRequest& r) { r.git_url = "https://example.com/a", r.ref = "-x"; }),
       "bad request"},
      {"a git link from root", As(0), req([](api::AddRequest& r) { r.git_url = "https://example.com/a"; }),
       "QV-MACHINE-004"},
      {"an upload without a caller", base::Context::Background(),
       req([](api::AddRequest& r) { r.upload_id = std::string(32, 'f'); }), "not found"},
      {"an unknown upload", As(1001), req([](api::AddRequest& r) { r.upload_id = std::string(32, 'f'); }), "not found"},
      {"root's upload with no admin", As(0), req([](api::AddRequest& r) { r.upload_id = std::string(32, 'f'); }),
       "QV-MACHINE-027"},
      {"a same-named app with code", As(1001), req([&](api::AddRequest& r) { r.path = dir / "page.html", r.name = "FULL"; }),
       "exists QV-BUILD-013"},
      {"an app token making an app", with(As(1001), app_token),
       req([](api::AddRequest& r) { r.empty = true, r.name = "New"; }), "QV-TOKENS-010"},
      {"a read co-developer token", with(As(1001), read_codev),
       req([](api::AddRequest& r) { r.empty = true, r.name = "New"; }), "QV-TOKENS-009"},
  };
  // The rows share one daemon, and a failing row doesn't stop those after it; `what` tells which
  // one failed. Since no row may store an app, no row depends on the ones before it.
  for (const auto& c : cases) EXPECT_EQ(Outcome(d->adding().Add(c.ctx, c.req)), c.outcome) << c.what;
  // The app list names the apps that still exist and the id of one gone.
  auto limited = d->adding().Add(with(As(1001), app_token), req([&](api::AddRequest& r) { r.path = site; }));
  EXPECT_EQ(base::As<errors::Error>(limited.error())->sentence, "This token can only work on Full, gonegonegone.");
  auto git_root = d->adding().Add(As(0), req([](api::AddRequest& r) { r.git_url = "https://example.com/a"; }));
  // QV-MACHINE-004 is the general id for an internal failure, so the sentence only says which
  // action went wrong. The cause itself is found in the log.
  EXPECT_THAT(base::As<errors::Error>(git_root.error())->sentence, HasSubstr("add a git link"));
  EXPECT_TRUE(log.Contains("a git link is added by a user, never root"));
  EXPECT_TRUE(log.Contains("qvd: publish of aaaaaaaaaaaa from " + base::Quote(shared) + " refused: uid 1001 doesn't own it"));
  // Nothing was made by any of them.
  EXPECT_EQ(d->apps().All().size(), 2u);
}

TEST_F(AddTest, NamesGitLinksAndCoDevelopers) {
  dir.Write("site.beta/index.html", "<title>x</title>");
  // Two bytes are no complete archive, yet the add below succeeds: the file is accepted without
  // being unpacked.
  dir.Write("site.beta.zip", "PK");
  // Root makes the adds below, and a folder that root owns makes no app, so both need an ordinary
  // owner first.
  for (const char* owned : {"site.beta", "site.beta.zip"}) ASSERT_EQ(::chown((dir / owned).c_str(), 1001, 1001), 0);
  Start();
  auto folder = d->adding().Add(As(0), [&] {
    api::AddRequest r;
    r.path = dir / "site.beta";
    return r;
  }());
  ASSERT_TRUE(folder) << Outcome(folder);
  // A folder's name is kept whole, so `.beta` isn't cut off as an extension. The archive below
  // loses its `.zip`, arrives at the same `site.beta` and, with "new" asked for, becomes
  // `site.beta-2`.
  EXPECT_EQ(folder->name, "site.beta");
  api::AddRequest zip;
  zip.path = dir / "site.beta.zip";
  zip.on_exists = "new";
  auto file = d->adding().Add(As(0), zip);
  ASSERT_TRUE(file) << Outcome(file);
  EXPECT_EQ(file->name, "site.beta-2");
  EXPECT_EQ(file->name_taken, "site.beta");
  EXPECT_EQ(d->apps().Get(file->id)->source.kind, "file");

  // One git link, two users: one app each; the same user again: the same app.
  api::AddRequest git;
  git.git_url = "https://GitHub.com:443/Team/App.git/";
  auto a = d->adding().Add(As(1001), git);
  auto b = d->adding().Add(As(1002), git);
  auto a2 = d->adding().Add(As(1001), git);
  ASSERT_TRUE(a && b && a2);
  EXPECT_NE(a->id, b->id);
  EXPECT_EQ(a->id, a2->id);
  EXPECT_EQ(a->name, "App");
  // The link is matched per user, but the name is compared with other users' apps too. The second
  // user is given a numbered name instead of an "exists" refusal, though the request didn't ask
  // for a new app.
  EXPECT_EQ(b->name, "App-2");
  EXPECT_EQ(d->apps().Get(a->id)->source.git_url, "https://github.com/Team/App");
  EXPECT_EQ(d->apps().Get(b->id)->source.owner, 1002);
  ASSERT_TRUE(a->source);
  EXPECT_EQ(a->source->git_url, "https://github.com/Team/App");

  // A co-developer's app records who made it, within its allowance.
  api::Grant codev;
  // A full-scope grant with room for one app: `Sams` uses it up, so the second add has to fail
  // with QV-TOKENS-015. The request runs as uid 1003, while `made_by` shows the co-developer's
  // name.
  codev.kind = "codev";
  codev.scope = "full";
  codev.codev = "cd_9";
  codev.codev_name = "Sam";
  codev.max_apps = 1;
  api::AddRequest empty;
  empty.empty = true;
  empty.name = "Sams";
  auto made = d->adding().Add(api::WithGrant(As(1003), codev), empty);
  ASSERT_TRUE(made) << Outcome(made);
  EXPECT_EQ(made->made_by, "Sam");
  EXPECT_TRUE(made->empty);
  EXPECT_EQ(d->apps().CodevApps("cd_9"), std::vector<std::string>{made->id});
  // An empty co-developer id has to match nothing. Otherwise it would gather the apps that no
  // co-developer made.
  EXPECT_TRUE(d->apps().CodevApps("").empty());
  size_t before = d->apps().All().size();
  empty.name = "Sams second";
  auto over = d->adding().Add(api::WithGrant(As(1003), codev), empty);
  EXPECT_EQ(Outcome(over), "QV-TOKENS-015");
  // A failed room check leaves no record and no password behind.
  EXPECT_EQ(d->apps().All().size(), before);
  // The keys files are listed from the folder itself, because the registry could not point to a
  // password left behind for an app that was never stored.
  DIR* dp = ::opendir(d->secrets().Dir().c_str());
  ASSERT_NE(dp, nullptr);
  while (dirent* e = ::readdir(dp)) {
    std::string f = e->d_name;
    if (!f.ends_with(".keys") || f == "host.keys") continue;
    // Cuts the five characters of `.keys`, which leaves the app's id. The check below works both
    // ways: a gate password without a record is a leftover, and a record whose keys file has no
    // gate password is an app without its gate.
    std::string owner = f.substr(0, f.size() - 5);
    EXPECT_EQ(!Secret(owner).empty(), d->apps().Get(owner).has_value()) << owner;
  }
  ::closedir(dp);
}

// One user's apps can't take every preview port from the others: each user
// but the admin has room for the configured number of apps, whichever way
// they are made.
TEST_F(AddTest, EachUsersAppsAreBoundedButNotTheAdmins) {
  // Makes uid 1500 the admin. The limit of 2 then applies to users such as 1001 and 1002, but not
  // to 1500 or root.
  cfg.api_user_uid = 1500;
  cfg.max_apps_per_user = 2;
  Start();
  auto empty = [](const std::string& name) {
    api::AddRequest r;
    r.empty = true;
    r.name = name;
    return r;
  };
  api::AddRequest git;
  git.git_url = "https://example.com/team/third";
  auto sentence = [](const base::Result<api::Project>& r) {
    const auto* e = r ? nullptr : base::As<errors::Error>(r.error());
    return e ? e->sentence : std::string();
  };
  const std::string full =
      "You have 2 apps on this computer, and its admin lets each user have 2 at most, so no app was added. Delete one "
      "you no longer use (`quorvane status` shows them), or ask the admin to raise `max_apps_per_user` in Quorvane's "
      "configuration.";

  auto first = d->adding().Add(As(1001), empty("First"));
  ASSERT_TRUE(first) << Outcome(first);
  ASSERT_TRUE(d->adding().Add(As(1001), empty("Second")));
  const size_t before = d->apps().All().size();
  // The apps held so far are empty ones and this is a git link, so the refusal shows that the
  // limit counts apps whatever their source.
  auto over = d->adding().Add(As(1001), git);
  EXPECT_EQ(Outcome(over), "QV-RESOURCES-010");
  EXPECT_EQ(sentence(over), full);
  EXPECT_EQ(Outcome(d->adding().Add(As(1001), empty("Third"))), "QV-RESOURCES-010");
  EXPECT_EQ(d->apps().All().size(), before) << "a refused app leaves no record";

  // Another user has room of its own; the admin and root aren't counted.
  for (int64_t uid : {1002, 1500, 1500, 1500, 0, 0, 0})
    EXPECT_EQ(Outcome(d->adding().Add(As(uid), empty("Of " + std::to_string(uid)))), "ok") << uid;

  // What the dashboard sends is refused alike, as a refusal and not a fault.
  auto dashboard = ServeAPI("POST", "/v1/projects", As(1001, 1001, "ui:x"), R"({"empty": true, "name": "Drop"})");
  // 422 tells the dashboard that the request was understood and turned down; an internal failure
  // would come as a 5xx status. The body carries the same id and sentence as the direct call.
  EXPECT_EQ(dashboard.status(), 422);
  auto body = nlohmann::json::parse(dashboard.body(), nullptr, false);
  EXPECT_EQ(body.value("id", ""), "QV-RESOURCES-010") << dashboard.body();
  EXPECT_EQ(body.value("sentence", ""), full);

  // Deleting one of the user's apps makes room for one.
  ASSERT_TRUE(d->lifecycle().DeleteProject(As(0), first->id));
  // The delete took uid 1001 from 2 apps to 1. The git link brings it back to 2, so the next add
  // is refused again.
  EXPECT_EQ(Outcome(d->adding().Add(As(1001), git)), "ok");
  EXPECT_EQ(Outcome(d->adding().Add(As(1001), empty("Fourth"))), "QV-RESOURCES-010");

  // The admin raises the limit; the next start keeps to it.
  ASSERT_TRUE(d->Close());
  // The old daemon is closed and destroyed before the setting changes and a new one starts. Its
  // count comes from the stored records: the 2 apps are still there, `Fourth` makes 3 under the
  // new limit, and `Fifth` is refused with the new numbers in its sentence.
  d.reset();
  cfg.max_apps_per_user = 3;
  Start();
  EXPECT_EQ(Outcome(d->adding().Add(As(1001), empty("Fourth"))), "ok");
  auto again = d->adding().Add(As(1001), empty("Fifth"));
  EXPECT_EQ(Outcome(again), "QV-RESOURCES-010");
  EXPECT_THAT(sentence(again), HasSubstr("You have 3 apps on this computer, and its admin lets each user have 3 at most"));
}

// Once every preview port is taken, the answer says so, though it stays an
// internal failure of adding.
TEST_F(AddTest, NoFreePreviewPortIsSaid) {
  // Thirty-two letters, one for each 5-bit value. Four of them spell 20 bits, more than a port
  // number has, so no two ports share an id. Port 47000 splits into 1, 13, 28 and 24, giving
  // `portsappbn4y`, 12 characters like the other ids here.
  const std::string_view letters = "abcdefghijklmnopqrstuvwxyz234567";
  for (int port = 47000; port <= 47999; ++port) {
    std::string id = "portsapp" + std::string(1, letters[(port >> 15) & 31]) + letters[(port >> 10) & 31] +
                     letters[(port >> 5) & 31] + letters[port & 31];
    Project p = App(id, "app" + std::to_string(port));
    // The port only has to stand in a record to count as taken; nothing listens on it. The loop
    // includes both ends, so all 1000 ports of the range are used up.
    p.preview_port = port;
    WriteRecord(p);
  }
  Start();
  api::AddRequest r;
  r.empty = true;
  r.name = "One more";
  auto none = d->adding().Add(As(1001), r);
  ASSERT_EQ(Outcome(none), "QV-MACHINE-004");
  EXPECT_EQ(base::As<errors::Error>(none.error())->sentence,
            "Something went wrong inside Quorvane while doing add project: every preview port from 47000 to 47999 is "
            "taken, and deleting an app frees one. Show logs has the details.");
  EXPECT_TRUE(log.Has("qvd: add project: qvd: no free preview port from 47000 to 47999"));
}

TEST_F(AddTest, GitTokensShowOnlyTheirHost) {
  WriteRecord(App("aaaaaaaaaaaa", "Blog"));
  Start();
  const std::string token = "ghp_SECRETsecret123";
  struct Case {
    std::string host, token, outcome;
  };
  // The first two rows each have one thing wrong, the host or the space in the token, and share an
  // id. The last is accepted with capitals and a port, and is stored as plain `github.com`, as the
  // checks below show.
  const Case cases[] = {
      {"localhost", token, "QV-GIT-007"},
      {"github.com", "has space", "QV-GIT-007"},
      {"GitHub.com:443", token, "ok"},
  };
  for (const auto& c : cases) {
    base::Status st = d->git_tokens().SetAppGitToken(base::Context::Background(), "aaaaaaaaaaaa", c.host, c.token);
    const auto* e = st ? nullptr : base::As<errors::Error>(st.error());
    EXPECT_EQ(st ? "ok" : (e ? e->id : st.error().Message()), c.outcome) << c.host;
  }
  EXPECT_TRUE(base::Is(d->git_tokens().SetAppGitToken(base::Context::Background(), "zzzzzzzzzzzz", "github.com", token).error(), api::ErrNotFound));
  auto got = d->git_tokens().GetAppGitToken(base::Context::Background(), "aaaaaaaaaaaa");
  // Two questions in one: whether the lookup worked, and whether the app has a token. Having none
  // isn't an error, so after the delete the lookup still succeeds and holds nothing.
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->host, "github.com");
  auto view = d->views().One("aaaaaaaaaaaa");
  ASSERT_TRUE(view && view->git_token);
  EXPECT_EQ(view->git_token->host, "github.com");
  EXPECT_THAT(api::ToJSON(*view).dump(), ::testing::Not(HasSubstr(token)));
  ASSERT_TRUE(d->git_tokens().DeleteAppGitToken(base::Context::Background(), "aaaaaaaaaaaa"));
  // A second delete finds nothing to remove and says so, unlike a lookup, which answers with an
  // empty value.
  EXPECT_TRUE(base::Is(d->git_tokens().DeleteAppGitToken(base::Context::Background(), "aaaaaaaaaaaa").error(), api::ErrNotFound));
  EXPECT_FALSE(*d->git_tokens().GetAppGitToken(base::Context::Background(), "aaaaaaaaaaaa"));
  EXPECT_TRUE(log.Has("qvd: git token for github.com added to aaaaaaaaaaaa"));
  EXPECT_TRUE(log.Has("qvd: git token for github.com removed from aaaaaaaaaaaa"));
  EXPECT_FALSE(log.Contains(token));
}

TEST_F(AddTest, GitTokenGoesToItsHostAndFirstRepositoryOnly) {
  WriteRecord(App("aaaaaaaaaaaa", "Blog"));
  Start();
  const std::string token = "ghp_SECRETsecret123";
  GitTokens& g = d->git_tokens();
  // A token just set is tied to a host but to no repository yet. `Credential` answers with the
  // token or with ""; its last argument says whether this use may bind the token to the repository
  // asked for.
  ASSERT_TRUE(g.SetAppGitToken(base::Context::Background(), "aaaaaaaaaaaa", "github.com", token));
  // Another host never gets it, and nothing is said about it.
  EXPECT_EQ(g.Credential("aaaaaaaaaaaa", "https://gitlab.com/me/a", true), "");
  // A check that doesn't bind gets it and leaves it unbound.
  EXPECT_EQ(g.Credential("aaaaaaaaaaaa", "https://github.com/me/b.git", false), token);
  // The first publishing build binds it; from then on no other repository
  // of the host gets it.
  EXPECT_EQ(g.Credential("aaaaaaaaaaaa", "https://github.com/me/a.git", true), token);
  // The binding is logged without `.git`. That the token could still be bound to `me/a` shows that
  // the earlier check for `me/b` left no binding.
  EXPECT_TRUE(log.Has("qvd: aaaaaaaaaaaa's git token is for https://github.com/me/a from now on"));
  // Links are compared in their cleaned form, so capitals in the host and a trailing slash still
  // mean the bound repository.
  EXPECT_EQ(g.Credential("aaaaaaaaaaaa", "https://GitHub.com/me/a/", false), token);
  EXPECT_EQ(g.Credential("aaaaaaaaaaaa", "https://github.com/me/b", true), "");
  EXPECT_TRUE(log.Has("qvd: aaaaaaaaaaaa's git token is for https://github.com/me/a only: not sent to https://github.com/me/b"));
  // Adding it again clears the binding.
  ASSERT_TRUE(g.SetAppGitToken(base::Context::Background(), "aaaaaaaaaaaa", "github.com", token + "2"));
  EXPECT_EQ(g.Credential("aaaaaaaaaaaa", "https://github.com/me/b", true), token + "2");
  // An app that doesn't exist gets the same empty answer as a host without a token, not an error.
  EXPECT_EQ(g.Credential("zzzzzzzzzzzz", "https://github.com/me/b", true), "");
  // Covers the replaced token as well, since that one is the first with `2` added.
  EXPECT_FALSE(log.Contains(token));
}

TEST_F(AddTest, DeletingAnAppTakesItsGitToken) {
  WriteRecord(App("aaaaaaaaaaaa", "Blog"));
  Start();
  ASSERT_TRUE(d->git_tokens().SetAppGitToken(base::Context::Background(), "aaaaaaaaaaaa", "github.com", "ghp_gone"));
  ASSERT_TRUE(d->lifecycle().DeleteProject(fixture::As(0), "aaaaaaaaaaaa"));
  // The token is kept in the same private group as the gate password. Reading the group still
  // works once the app is gone, so the missing key is checked directly and isn't hidden by a
  // failed read.
  auto v = d->secrets().Values("aaaaaaaaaaaa", "private");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->count("GIT_TOKEN"), 0u);
}

// Update on push is shown as on only where its loop polls the remote: with
// the sandbox on, not with it switched off.
TEST_F(AddTest, UpdateOnPushShowsOnOnlyWhereSomethingPolls) {
  // A git source is described by its link alone, so the path is cleared when the kind changes.
  Project p = App("aaaaaaaaaaaa", "Blog");
  p.source.kind = "git";
  p.source.path.clear();
  p.source.git_url = "https://github.com/me/blog";
  WriteRecord(p);
  cfg.sandbox.disabled = true;
  Start();
  auto view = d->views().One("aaaaaaaaaaaa");
  ASSERT_TRUE(view && view->updates);
  EXPECT_FALSE(view->updates->git_push) << "nothing polls in this daemon";
  // The record stays as it is and only the sandbox setting changes, so a different answer after
  // the restart can come from nothing else.
  ASSERT_TRUE(d->Close());
  d.reset();
  cfg.sandbox.disabled = false;
  Start();
  view = d->views().One("aaaaaaaaaaaa");
  ASSERT_TRUE(view && view->updates);
  EXPECT_TRUE(view->updates->git_push);
}

TEST_F(AddTest, GitTokenRoutesNeverShowTheToken) {
  if (!fixture::HaveCurl()) GTEST_SKIP() << "curl is not installed";
  WriteRecord(App("aaaaaaaaaaaa", "Blog"));
  Start();
  const std::string sock = cfg.run_dir + "/daemon.sock";
  const std::string token = "ghp_SECRETsecret123";
  auto put = fixture::Call(sock, "PUT", "/v1/projects/aaaaaaaaaaaa/git-token",
                           R"({"host": "GitHub.com", "token": ")" + token + R"("})");
  // 204 has no body, so storing the token can't send it back to the caller.
  EXPECT_EQ(put.status, 204) << put.body.dump();
  auto get = fixture::Call(sock, "GET", "/v1/projects/aaaaaaaaaaaa/git-token");
  ASSERT_EQ(get.status, 200);
  EXPECT_EQ(get.body["git_token"]["host"], "github.com");
  auto view = fixture::Call(sock, "GET", "/v1/projects/aaaaaaaaaaaa");
  EXPECT_EQ(view.body["git_token"]["host"], "github.com");
  EXPECT_EQ(fixture::Call(sock, "DELETE", "/v1/projects/aaaaaaaaaaaa/git-token").status, 204);
  EXPECT_EQ(fixture::Call(sock, "DELETE", "/v1/projects/aaaaaaaaaaaa/git-token").status, 404);
  // Reading the token of an app that has none succeeds with null, whereas deleting it a second
  // time gives 404.
  EXPECT_TRUE(fixture::Call(sock, "GET", "/v1/projects/aaaaaaaaaaaa/git-token").body["git_token"].is_null());
  for (const auto& text : {get.body.dump(), view.body.dump(), base::ReadFile(cfg.data_root + "/audit.log", 1 << 20).value_or("")})
    EXPECT_THAT(text, ::testing::Not(HasSubstr(token)));
  // A missing audit log would read as "" and pass the loop above unnoticed. Finding the host in it
  // proves that the change was written down, with the host and without the token.
  EXPECT_THAT(base::ReadFile(cfg.data_root + "/audit.log", 1 << 20).value_or(""), HasSubstr("\"host\":\"github.com\""));
  EXPECT_FALSE(log.Contains(token));
}

}  // namespace
}  // namespace qv::daemon
