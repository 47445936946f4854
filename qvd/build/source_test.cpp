#include "qvd/build/source.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "qvd/uploads/archive_fixture.h"
#include "qvd/uploads/uploads.h"
#include "testing/temp_dir.h"

namespace qv::build {
namespace {

namespace fs = std::filesystem;
using uploads::fixture::ZipEntry;

std::vector<std::string> Tree(const std::string& dir) {
  std::vector<std::string> out;
  for (auto& e : fs::recursive_directory_iterator(dir)) out.push_back(fs::relative(e.path(), dir).string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(Source, FileKinds) {
  EXPECT_EQ(FileKind("About.HTML"), "page");
  EXPECT_EQ(FileKind("/x/site.Zip"), "zip");
  EXPECT_EQ(FileKind("notes.txt"), "");
  EXPECT_EQ(FileKind("dir.html/readme"), "");
}

TEST(Source, CopiesFoldersPagesAndZips) {
  testing::TempDir t("qv-src");
  t.Write("app/index.js", "x");
  t.Write("app/.git/HEAD", "ref");
  t.Write("app/lib/node_modules/m/i.js", "");
  t.Write("app/lib/.git", "a file named .git stays");
  t.Symlink("app/passwd", "/etc/passwd");
  t.Write("About.HTML", "<p>about");
  t.Write("notes.txt", "");
  t.Write("one.zip", uploads::fixture::Zip({{"site/", "", false, 040755}, {"site/index.html", "i"}, {"site/site/x", "x"}}));
  t.Write("two.zip", uploads::fixture::Zip({{"a/index.html", "i"}, {"b.txt", ""}}));
  t.Symlink("link", t / "app");

  auto copy = [&](const std::string& from) {
    std::string to = t / ("out-" + std::to_string(std::hash<std::string>()(from)));
    fs::create_directories(to);
    auto st = CopySource(t / from, to);
    return std::make_pair(st, st ? Tree(to) : std::vector<std::string>{});
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(copy("app").second, (V{"index.js", "lib", "lib/.git"}));
  EXPECT_EQ(copy("About.HTML").second, V{"index.html"});
  EXPECT_EQ(copy("one.zip").second, (V{"index.html", "site", "site/x"}));
  EXPECT_EQ(copy("two.zip").second, (V{"a", "a/index.html", "b.txt"}));
  EXPECT_TRUE(base::Is(copy("notes.txt").first.error(), uploads::ErrNoPage()));
  EXPECT_EQ(copy("link").first.error().Message(), "source \"" + (t / "link") + "\" is not a folder or a file");
  EXPECT_EQ(copy("missing").first.error().Message(),
            "source \"" + (t / "missing") + "\": lstat " + (t / "missing") + ": no such file or directory");
}

TEST(Source, CopyMainRefusesRootAndUsage) {
  if (::geteuid() != 0) GTEST_SKIP() << "the root refusal needs root";
  int e[2];
  ASSERT_EQ(::pipe(e), 0);
  EXPECT_EQ(CopyMain({"/a", "/b"}, -1, e[1]), 2);
  ::close(e[1]);
  char buf[256] = {};
  ASSERT_GT(::read(e[0], buf, sizeof(buf) - 1), 0);
  ::close(e[0]);
  EXPECT_STREQ(buf, "quorvane-daemon internal-copy: refusing to run as root\n");
}

TEST(Source, FetchRefusalsAndCommands) {
  Builder b;
  Result r;
  testing::TempDir t("qv-fetch");
  r.dir = t.path();
  Source s{"/x", nullptr, 1000, 0};
  EXPECT_EQ(b.Fetch(base::Context::Background(), s, r, nullptr).error().Message(),
            "refusing to fetch as root: the requester's uid is needed");
  EXPECT_FALSE(fs::exists(t / "src"));
  s = Source{"rel/path", nullptr, 65534, 65534};
  b.chown = [](const std::string&, int64_t, int64_t) { return base::Ok(); };
  EXPECT_EQ(b.Fetch(base::Context::Background(), s, r, nullptr).error().Message(),
            "source \"rel/path\" is not an absolute path");

  auto own = b.Command(::geteuid(), ::getegid(), {"git", "fetch"});
  EXPECT_EQ(own->argv, (std::vector<std::string>{"git", "fetch"}));
  auto other = b.Command(::geteuid() + 1, 5, {"git", "x"});
  ASSERT_TRUE(other) << other.error().Message();
  EXPECT_EQ(other->argv, (std::vector<std::string>{"git", "x"}));
  EXPECT_EQ(other->uid, static_cast<uid_t>(::geteuid() + 1));
  EXPECT_EQ(other->gid, static_cast<gid_t>(5));
  EXPECT_FALSE(other->groups);
  EXPECT_EQ(b.Command(::geteuid() + 1, 0, {"git"}).error().Message(),
            "refusing to run as root: the requester's uid and gid are needed");
}

// The real daemon program copies as the requester: what that user can't
// read fails the copy, and a refusal inside keeps its kind.
TEST(Source, FetchCopiesAsTheRequester) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to copy as another user";
  testing::TempDir t("qv-fetch");
  ASSERT_EQ(::chmod(t.path().c_str(), 0755), 0);
  t.Write("site/index.html", "hi");
  Builder b;
  b.self = QVD_BINARY;
  std::string log;
  b.journal = [&](std::string_view s) { log += s; };
  Source s{t / "site", nullptr, 65534, 65534};
  auto work = [&](const std::string& name) {
    Result r;
    r.dir = t / name;
    fs::create_directories(r.dir);
    ::chmod(r.dir.c_str(), 0755);
    return r;
  };
  Result ok = work("w1");
  ASSERT_TRUE(b.Fetch(base::Context::Background(), s, ok, nullptr)) << log;
  struct stat st;
  ASSERT_EQ(::stat((ok.source + "/index.html").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 65534u);

  t.Write("site/secret", "root only", 0600);
  Result denied = work("w2");
  auto e = b.Fetch(base::Context::Background(), s, denied, nullptr);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().Message().rfind("copy " + (t / "site") + " as uid 65534: exit status 1", 0), 0u) << e.error().Message();
  EXPECT_NE(log.find("permission denied"), std::string::npos) << log;

  // A work folder under a folder the requester can't pass through: the
  // failure names that folder.
  testing::TempDir shut("qv-shut");
  ASSERT_EQ(::chmod(shut.path().c_str(), 0700), 0);
  Result far;
  far.dir = shut / "w";
  fs::create_directories(far.dir);
  auto u = b.Fetch(base::Context::Background(), Source{t / "site", nullptr, 65534, 65534}, far, nullptr);
  ASSERT_FALSE(u);
  auto* unreachable = base::As<uploads::UnreachableError>(u.error());
  ASSERT_NE(unreachable, nullptr) << u.error().Message();
  EXPECT_EQ(unreachable->folder, shut.path());
  EXPECT_EQ(u.error().Message().rfind("uploads: uid 65534 can't pass through " + shut.path() + ": copy ", 0), 0u)
      << u.error().Message();

  std::vector<ZipEntry> many;
  for (int i = 0; i < 20001; ++i) many.push_back({"f" + std::to_string(i), "", false});
  t.Write("big.zip", uploads::fixture::Zip(many));
  Result big = work("w3");
  auto z = b.Fetch(base::Context::Background(), Source{t / "big.zip", nullptr, 65534, 65534}, big, nullptr);
  ASSERT_FALSE(z);
  auto* tb = base::As<uploads::TooBigError>(z.error());
  ASSERT_NE(tb, nullptr) << z.error().Message();
  EXPECT_EQ(tb->limit, "20000 files");
}

}  // namespace
}  // namespace qv::build
