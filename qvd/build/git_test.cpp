// Git sources fetched from a real git server over HTTPS on loopback, as a
// user of the test's own.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "base/text.h"
#include "qvd/build/builder.h"
#include "qvd/build/source.h"
#include "testing/git_server.h"
#include "testing/status.h"
#include "testing/temp_dir.h"

namespace qv::build {
namespace {

namespace fs = std::filesystem;

constexpr int64_t kTestUID = 61235;
constexpr const char* kToken = "ghp_sEcReT0123456789abcdef";

std::string Slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

struct GitFixture {
  testing::TempDir t{"qv-git"};
  Builder b;
  Source src;
  std::string user, journal;
  std::vector<std::vector<std::string>> argvs;

  explicit GitFixture(const testing::GitServer& srv) {
    ::chmod(t.path().c_str(), 0755);
    b.self = QVD_BINARY;
    bool root = ::geteuid() == 0;
    src.uid = root ? kTestUID : ::geteuid();
    src.gid = root ? kTestUID : ::getegid();
    b.git_net.resolve = [](const base::Context&, const std::string&) {
      return base::Result<std::vector<std::string>>(std::vector<std::string>{"127.0.0.1"});
    };
    b.git_net.addr_ok = [](std::string_view a) { return a == "127.0.0.1"; };
    b.git_net.ca_file = srv.ca_file();
    b.git_net.argv = [this](const std::vector<std::string>& a) { argvs.push_back(a); };
  }
  std::string Dest() const { return t / "src"; }
  base::Status Fetch(const std::string& url, const std::string& ref = "", const std::string& token = "",
                     Result* out = nullptr) {
    fs::remove_all(Dest());
    ::mkdir(Dest().c_str(), 0700);
    if (::chown(Dest().c_str(), static_cast<uid_t>(src.uid), static_cast<gid_t>(src.gid)) != 0) return base::New("chown");
    src.git = std::make_shared<const GitSource>(GitSource{url, ref, token});
    Result r;
    return b.FetchGit(
        base::Context::Background(), src, Dest(), out ? *out : r, [this](std::string_view s) { user += s; },
        [this](std::string_view s) { journal += s; });
  }
};

const GitError* AsGit(const base::Status& st) { return st ? nullptr : base::As<GitError>(st.error()); }

TEST(GitFetch, OneCommitAsTheRequesterWithItsNotes) {
  testing::GitServer srv;
  ASSERT_TRUE(srv.Running());
  GitFixture f(srv);
  srv.Commit("site.git", {{"index.html", "first"}});
  std::string id = srv.Commit("site.git", {{"index.html", "<h1>hi</h1>"}, {"css/a.css", "b{}"}}, "main", "Second one");
  ASSERT_EQ(id.size(), 40u);

  Result r;
  base::Status st = f.Fetch(srv.Url("site.git"), "", "", &r);
  ASSERT_TRUE(IsOk(st)) << f.journal;
  EXPECT_EQ(r.commit, id);
  EXPECT_EQ(r.message, "Second one");
  EXPECT_EQ(f.user, "Fetched commit " + id.substr(0, 12) + ".\n");
  EXPECT_EQ(Slurp(f.Dest() + "/index.html"), "<h1>hi</h1>");
  EXPECT_FALSE(fs::exists(f.Dest() + "/.git"));
  struct stat st_file;
  ASSERT_EQ(::stat((f.Dest() + "/css/a.css").c_str(), &st_file), 0);
  EXPECT_EQ(static_cast<int64_t>(st_file.st_uid), f.src.uid) << "git ran as the requester";
  // Every command had the fixed options, the pin to the judged address and
  // the test's CA.
  ASSERT_FALSE(f.argvs.empty());
  for (const auto& a : f.argvs) {
    std::string joined = base::FormatList(a);
    EXPECT_NE(joined.find("http.followRedirects=false"), std::string::npos) << joined;
    EXPECT_NE(joined.find("http.curloptResolve=git.example.com:" + std::to_string(srv.port()) + ":127.0.0.1"),
              std::string::npos)
        << joined;
    EXPECT_NE(joined.find("http.sslCAInfo=" + srv.ca_file()), std::string::npos);
  }

  // A branch by name, a submodule entry and an LFS attribute give their notes.
  std::string dev = srv.Commit("site.git", {{".gitattributes", "*.bin filter=lfs diff=lfs merge=lfs -text\n"}}, "dev");
  ASSERT_TRUE(srv.Git("site.git", {"update-index", "--add", "--cacheinfo", "160000," + id + ",vendor/lib"}));
  ASSERT_TRUE(srv.Git("site.git", {"commit", "--quiet", "-m", "sub"}));
  ASSERT_TRUE(srv.Git("site.git", {"push", "--quiet", "--force", "../../repos/site.git", "HEAD:refs/heads/dev"}));
  f.user.clear();
  Result d;
  st = f.Fetch(srv.Url("site.git"), "dev", "", &d);
  ASSERT_TRUE(IsOk(st)) << f.journal;
  EXPECT_NE(d.commit, id);
  EXPECT_EQ(f.user, "Fetched commit " + d.commit.substr(0, 12) +
                        ".\nThis repository has submodules. Quorvane doesn't fetch them, so their folders stay empty.\n"
                        "This repository uses Git LFS. Its large files arrive as their small pointer files, not their "
                        "contents.\n");
  EXPECT_TRUE(fs::is_directory(f.Dest() + "/vendor/lib"));
  EXPECT_TRUE(fs::is_empty(f.Dest() + "/vendor/lib"));
}

// The git processes of uid, as their command lines and environments.
struct Seen {
  std::vector<std::string> cmdlines, environs;
};
void Look(int64_t uid, Seen& seen) {
  DIR* d = ::opendir("/proc");
  if (!d) return;
  while (dirent* e = ::readdir(d)) {
    std::string pid = e->d_name;
    if (pid.empty() || !std::isdigit(static_cast<unsigned char>(pid[0]))) continue;
    struct stat st;
    if (::stat(("/proc/" + pid).c_str(), &st) != 0 || static_cast<int64_t>(st.st_uid) != uid) continue;
    std::string cmd = Slurp("/proc/" + pid + "/cmdline");
    if (cmd.find("git") == std::string::npos) continue;
    seen.cmdlines.push_back(cmd);
    seen.environs.push_back(Slurp("/proc/" + pid + "/environ"));
  }
  ::closedir(d);
}

TEST(GitFetch, PrivateRepositoryNeedsTheTokenWhichStaysOutOfSight) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to watch another user's processes";
  testing::GitServer srv("x-access-token", kToken);
  ASSERT_TRUE(srv.Running());
  GitFixture f(srv);
  std::string id = srv.Commit("private/app.git", {{"index.html", "secret site"}});

  // Without a token a private repository is merely unreadable; with a
  // wrong one the token is refused.
  base::Status st = f.Fetch(srv.Url("private/app.git"));
  ASSERT_NE(AsGit(st), nullptr) << (st ? "fetched" : st.error().Message());
  EXPECT_EQ(AsGit(st)->failure, "unreadable");
  EXPECT_FALSE(fs::exists(f.Dest()));
  st = f.Fetch(srv.Url("private/app.git"), "", "wrong-token");
  ASSERT_NE(AsGit(st), nullptr);
  EXPECT_EQ(AsGit(st)->failure, "token_refused") << st.error().Message();
  EXPECT_EQ(AsGit(st)->host, "git.example.com:" + std::to_string(srv.port()));
  EXPECT_FALSE(fs::exists(f.Dest()));

  // With the token: git is slowed by a wrapper so its processes can be
  // looked at while they run.
  f.t.Write("slow-git", "#!/bin/sh\nsleep 0.4\nexec git \"$@\"\n", 0755);
  f.b.git = f.t / "slow-git";
  Seen seen;
  std::atomic<bool> done{false};
  std::thread watch([&] {
    while (!done) {
      Look(f.src.uid, seen);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  Result r;
  st = f.Fetch(srv.Url("private/app.git"), "", kToken, &r);
  done = true;
  watch.join();
  ASSERT_TRUE(IsOk(st)) << f.journal;
  EXPECT_EQ(r.commit, id);
  EXPECT_EQ(Slurp(f.Dest() + "/index.html"), "secret site");

  ASSERT_FALSE(seen.cmdlines.empty()) << "no git process was seen";
  bool clone_seen = false, header_in_env = false;
  for (size_t i = 0; i < seen.cmdlines.size(); ++i) {
    EXPECT_EQ(seen.cmdlines[i].find(kToken), std::string::npos) << seen.cmdlines[i];
    if (seen.cmdlines[i].find(std::string("clone") + '\0') != std::string::npos) {
      clone_seen = true;
      if (seen.environs[i].find("GIT_CONFIG_VALUE_0=Authorization: Basic ") != std::string::npos) header_in_env = true;
    }
  }
  EXPECT_TRUE(clone_seen);
  EXPECT_TRUE(header_in_env) << "the token reaches git through its environment";
  for (const auto& a : f.argvs) EXPECT_EQ(base::FormatList(a).find(kToken), std::string::npos);
  EXPECT_EQ(f.journal.find(kToken), std::string::npos);
  EXPECT_EQ(f.user.find(kToken), std::string::npos);
  // Nothing the fetch left on disk holds it (the clone's own config went
  // with .git).
  for (auto& e : fs::recursive_directory_iterator(f.t.path())) {
    if (e.is_regular_file()) {
      EXPECT_EQ(Slurp(e.path()).find(kToken), std::string::npos) << e.path();
    }
  }
  // Only requests of the token's fetches carried a header.
  bool authed = false;
  for (const auto& line : srv.Requests()) authed = authed || line.ends_with("auth=yes");
  EXPECT_TRUE(authed);
}

TEST(GitFetch, FailuresHaveTheirClassAndLeaveNoFolder) {
  testing::GitServer srv;
  ASSERT_TRUE(srv.Running());
  srv.Commit("big.git", {{"a", "1"}, {"b", "2"}, {"c", "3"}});
  srv.Commit("ok.git", {{"a", "1"}});
  // Its blob is big, its download (compressed) small.
  srv.Commit("blobs.git", {{"a", std::string(200000, 'a')}});
  struct Case {
    std::string name, rel, ref;
    std::function<void(Builder&)> set;
    std::string failure, cause;
  };
  std::vector<Case> cases = {
      {"redirect", "redirect/r.git", "", nullptr, "redirect", "git clone: exit status 128"},
      {"entries", "big.git", "",
       [](Builder& b) {
         b.git_max_files = 2;
         b.git_max_size = 1 << 30;
         b.git_timeout = std::chrono::minutes(1);
       },
       "too_big", "3 entries, 3 bytes of blobs"},
      {"blob bytes", "blobs.git", "",
       [](Builder& b) {
         b.git_max_files = 3;
         b.git_max_size = 100000;
         b.git_timeout = std::chrono::minutes(1);
       },
       "too_big", "1 entries, 200000 bytes of blobs"},
      {"time", "slow/r.git", "",
       [](Builder& b) {
         b.git_max_files = 10;
         b.git_max_size = 1 << 30;
         b.git_timeout = std::chrono::seconds(2);
       },
       "timeout", "clone: stopped after 2s"},
      {"private address", "ok.git", "", [](Builder& b) { b.git_net.addr_ok = nullptr; }, "private_address",
       "git.example.com resolves to 127.0.0.1"},
      {"bad ref", "ok.git", "-x", nullptr, "no_ref", "not a branch or tag name"},
      {"missing branch", "ok.git", "nope", nullptr, "no_ref", "git clone: exit status 128"},
  };
  for (const Case& c : cases) {
    GitFixture f(srv);
    if (c.set) c.set(f.b);
    base::Status st = f.Fetch(srv.Url(c.rel), c.ref);
    ASSERT_NE(AsGit(st), nullptr) << c.name << ": " << (st ? "fetched" : st.error().Message());
    EXPECT_EQ(AsGit(st)->failure, c.failure) << c.name << ": " << st.error().Message() << "\n" << f.journal;
    EXPECT_NE(st.error().Message().find(c.cause), std::string::npos) << c.name << ": " << st.error().Message();
    EXPECT_FALSE(fs::exists(f.Dest())) << c.name;
    if (c.failure == "private_address") {
      EXPECT_TRUE(f.argvs.empty()) << "git never ran";
      EXPECT_EQ(AsGit(st)->host, "git.example.com:" + std::to_string(srv.port()));
    }
  }
}

TEST(GitFetch, LsRemoteFindsTheCommitAsTheOwner) {
  testing::GitServer srv;
  ASSERT_TRUE(srv.Running());
  GitFixture f(srv);
  std::string main1 = srv.Commit("app.git", {{"a", "1"}});
  std::string both = srv.Commit("app.git", {{"b", "2"}}, "v1");
  ASSERT_TRUE(srv.Git("app.git", {"tag", "-a", "-m", "t", "v2", main1}));
  ASSERT_TRUE(srv.Git("app.git", {"tag", "v1", main1}));
  ASSERT_TRUE(srv.Git("app.git", {"push", "--quiet", "--tags", "../../repos/app.git"}));

  struct Case {
    std::string ref, commit, branch, failure;
  };
  for (const Case& c : std::vector<Case>{{"", main1, "main", ""},
                                         {"v1", both, "", ""},  // a branch before a tag of the same name
                                         {"v2", main1, "", ""},  // an annotated tag's commit
                                         {"gone", "", "", "no_ref"}}) {
    f.src.git = std::make_shared<const GitSource>(GitSource{srv.Url("app.git"), c.ref, ""});
    auto got = f.b.LsRemote(base::Context::Background(), f.src);
    if (c.failure.empty()) {
      ASSERT_TRUE(IsOk(got)) << c.ref;
      EXPECT_EQ(got->commit, c.commit) << c.ref;
      EXPECT_EQ(got->branch, c.branch) << c.ref;
    } else {
      ASSERT_FALSE(got);
      ASSERT_NE(base::As<GitError>(got.error()), nullptr);
      EXPECT_EQ(base::As<GitError>(got.error())->failure, c.failure);
    }
  }
  f.src.uid = 0;
  f.src.git = std::make_shared<const GitSource>(GitSource{srv.Url("app.git"), "", ""});
  auto root = f.b.LsRemote(base::Context::Background(), f.src);
  ASSERT_FALSE(root);
  EXPECT_EQ(root.error().Message(), "git fetch: unreadable: ls-remote: never as root");
}

TEST(GitFetch, TokenHeaderAndJournalText) {
  EXPECT_TRUE(TokenEnv("github.com", "").empty());
  // base64("x-access-token:abc") with its padding.
  EXPECT_EQ(TokenEnv("git.example.com:8443", "abc"),
            (std::vector<std::string>{"GIT_CONFIG_COUNT=1", "GIT_CONFIG_KEY_0=http.https://git.example.com:8443/.extraHeader",
                                      "GIT_CONFIG_VALUE_0=Authorization: Basic eC1hY2Nlc3MtdG9rZW46YWJj"}));
  EXPECT_EQ(TokenEnv("h.example.com", "ab").back(), "GIT_CONFIG_VALUE_0=Authorization: Basic eC1hY2Nlc3MtdG9rZW46YWI=");
  EXPECT_EQ(GitJournalText("a\rb\x1b[1m\tc\n\xc3\xa9"), "a\nb?[1m?c\n\xc3\xa9");
  EXPECT_TRUE(GitAnswered("fatal: unable to access 'x': The requested URL returned error: 404"));
  EXPECT_FALSE(GitAnswered("fatal: unable to access 'x': Could not resolve host"));
}

TEST(GitFetch, PinNamesEveryAddress) {
  GitNet net;
  net.resolve = [](const base::Context&, const std::string&) {
    return base::Result<std::vector<std::string>>(std::vector<std::string>{"93.184.216.34", "2606:2800:220:1::1"});
  };
  auto link = api::ParseGitURL("https://git.example.com:8443/a/b.git");
  ASSERT_TRUE(link);
  auto pin = PinGit(base::Context::Background(), net, *link);
  ASSERT_TRUE(IsOk(pin));
  EXPECT_EQ(*pin, "git.example.com:8443:93.184.216.34,[2606:2800:220:1::1]");
}

}  // namespace
}  // namespace qv::build
