/*
 * Runs the copy functions on small trees built in a temporary folder and compares what arrives in
 * dst with an exact list, so an extra file fails a test as much as a missing one. The CopyTest
 * fixture builds the source with put and link, and copied() turns the result into a set of
 * strings. The name rules and the manifest reader are checked through tables of cases. The
 * LinkTree and LinkWebsite variants are not called here.
 */
#include "qvd/releases/copy.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/status.h"

namespace qv::releases {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Gives each test a fresh root with an existing src and no dst, so the function under test has to
// make dst itself.
class CopyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "copy-XXXXXX").string();
    // mkdtemp writes the final name over the XXXXXX in place, which is why it gets the string's
    // own buffer.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    src_ = root_ + "/src";
    dst_ = root_ + "/dst";
    fs::create_directories(src_);
  }
  // remove_all deletes symbolic links themselves and not their targets, so links to places like
  // /etc/passwd do no harm here.
  void TearDown() override { fs::remove_all(root_); }

  // Makes missing parent folders and replaces a file that is already there.
  void put(const std::string& rel, const std::string& data = "x") {
    fs::path p = fs::path(src_) / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << data;
  }
  // The target is stored exactly as given and need not exist, which lets tests make dangling and
  // escaping links.
  void link(const std::string& rel, const std::string& target) {
    fs::path p = fs::path(src_) / rel;
    fs::create_directories(p.parent_path());
    fs::create_symlink(target, p);
  }
  // Every entry under dst, folders with a trailing "/", links as "a -> b".
  std::set<std::string> copied() const {
    std::set<std::string> out;
    for (auto it = fs::recursive_directory_iterator(dst_); it != fs::recursive_directory_iterator(); ++it) {
      std::string rel = it->path().lexically_relative(dst_).string();
      // Has to be asked before is_directory, which follows links and would report a link to a
      // folder as a folder. The iterator doesn't descend into linked folders by default, so their
      // content isn't listed twice.
      if (it->is_symlink()) {
        out.insert(rel + " -> " + fs::read_symlink(it->path()).string());
      } else if (it->is_directory()) {
        out.insert(rel + "/");
      } else {
        out.insert(rel);
      }
    }
    return out;
  }

  std::string root_, src_, dst_;
};

TEST_F(CopyTest, SourceCopyLeavesOutWhatNeverBelongs) {
  put("index.js");
  put("src/build/util.js");
  put("src/app.js");
  put("lib/node_modules/x.js");
  put(".git/HEAD");
  put("dist/bundle.js");
  put("out/page.html");
  put(".next/cache/x");
  // Only API_KEY counts: "#" can't start a name, and "no equals here" has a second word where the
  // "=" should be.
  put(".env", "API_KEY=1\n# COMMENTED=1\nno equals here\n");
  // Covers a name already seen, a CRLF line end, spaces around the name, a variable called export,
  // a leading underscore, and a name that starts with a digit and is refused.
  put(".env.local", "export API_KEY=2\r\n  DB_URL = postgres://x\nexport=3\n_under=4\n9BAD=5\n");
  put("config/.env.production", "SECRET_TOKEN=abc");
  put("not.env", "VISIBLE=1");  // not an env file by name: copied, names not read
  link("link.js", "index.js");
  // Opening a pipe for reading would wait for a writer, so a copy that didn't pass over it would
  // hang.
  ASSERT_EQ(::mkfifo((src_ + "/pipe").c_str(), 0644), 0);
  fs::create_directories(src_ + "/.env.d");  // a folder of that name is an ordinary folder
  put(".env.d/inner.txt");

  std::vector<std::string> names;
  std::string hashed;
  safefs::Writer hash = [&](std::string_view b) {
    hashed.append(b);
    return base::Ok();
  };
  auto s = CopyTree(src_, dst_, true, &hash, &names);
  ASSERT_TRUE(IsOk(s));
  // "lib/" and "config/" arrive empty: a folder is made when the walk meets it, before it is known
  // that all it holds stays out.
  EXPECT_EQ(copied(), (std::set<std::string>{"index.js", "lib/", "not.env", "src/", "src/app.js", ".env.d/",
                                             ".env.d/inner.txt", "config/"}));
  // Byte order puts capitals first, then "_", then small letters. API_KEY is set in two files and
  // listed once.
  EXPECT_THAT(names, ElementsAre("API_KEY", "DB_URL", "SECRET_TOKEN", "_under", "export"));
  // Paths and bytes of what was copied, in walk order, each path ended by a
  // zero byte; nothing of the .env files.
  EXPECT_EQ(hashed, std::string(".env.d/inner.txt\0x", 18) + std::string("index.js\0x", 10) +
                        std::string("not.env\0VISIBLE=1", 17) + std::string("src/app.js\0x", 12));

  // Without the source flag, build outputs are copied.
  fs::remove_all(dst_);
  ASSERT_TRUE(CopyTree(src_, dst_, false, nullptr, nullptr));
  EXPECT_TRUE(fs::exists(dst_ + "/dist/bundle.js"));
  EXPECT_TRUE(fs::exists(dst_ + "/src/build/util.js"));
  EXPECT_FALSE(fs::exists(dst_ + "/lib/node_modules"));
  EXPECT_FALSE(fs::exists(dst_ + "/.git"));
}

// Copies end up as 0755 when the owner may execute the source and as 0644 otherwise.
TEST_F(CopyTest, CopiedModes) {
  struct Case {
    std::string name;
    mode_t src, want;
  } cases[] = {{"private", 0600, 0644}, {"script", 0700, 0755}, {"open", 0777, 0755}, {"setuid", 04755, 0755}};
  for (const auto& c : cases) {
    put(c.name);
    ASSERT_EQ(::chmod((src_ + "/" + c.name).c_str(), c.src), 0);
  }
  ASSERT_TRUE(CopyTree(src_, dst_, true, nullptr, nullptr));
  for (const auto& c : cases) {
    struct stat st;
    ASSERT_EQ(::stat((dst_ + "/" + c.name).c_str(), &st), 0);
    // The mask takes in the setuid, setgid and sticky bits, so a setuid bit carried over from
    // 04755 would fail the comparison.
    EXPECT_EQ(st.st_mode & 07777, c.want) << c.name;
  }
}

// The near misses matter as much as the hits: "id" is too short for the "id_" rule, "db.json" has
// "db" in the wrong place, and "site.zip" is an archive, which is published.
TEST(DeniedTest, Table) {
  struct Case {
    std::string rel;
    bool denied;
  } cases[] = {
      {"index.html", false},
      {".well-known/security.txt", false},
      {"docs/.well-known/x", true},
      {".htaccess", true},
      {"a/.hidden/b.html", true},
      {"config.env.js", true},
      {"data.sqlite3", true},
      {"id_rsa", true},
      {"ID_ED25519.pub", true},
      {"id", false},
      {"server.log", true},
      {"backup.bak", true},
      {"cert.PEM", true},
      {"tls.key", true},
      {"store.p12", true},
      {"vault.kdbx", true},
      {"app.db", true},
      {"db.json", false},
      {"keys/public.txt", false},
      {"site.zip", false},
  };
  for (const auto& c : cases) EXPECT_EQ(Denied(c.rel), c.denied) << c.rel;
  for (std::string a : {"a.zip", "b.TAR", "c.tgz", "d.tbz2", "e.txz", "f.7z", "g.gz", "h.xz", "i.bz2", "j.zst"}) {
    EXPECT_TRUE(IsArchive(a)) << a;
  }
  // Only the last part of the path decides, so a folder called "zip" makes no archive of its
  // files.
  EXPECT_FALSE(IsArchive("zip/readme.txt"));
}

TEST_F(CopyTest, WebsitePublishesOnlyWhatIsSafe) {
  put("index.html");
  put(".well-known/security.txt");
  put("docs/.well-known/x");
  put(".htaccess");
  put("config.env.js");
  put("data.sqlite3");
  put("id_rsa");
  put("server.log");
  put("backup.bak");
  put("site.zip");
  put(".secret/a.txt");
  put(".secret/deeper/b.txt");
  put(".git/config");
  put("node_modules/lib/index.js");
  put("assets/app.js");
  // Links are neither published nor reported as held back, whether they stay inside or not; both
  // are absent from every list below.
  link("assets/link.js", "app.js");
  link("escape.html", "/etc/passwd");

  Safety s;
  auto st = CopyWebsite(src_, dst_, &s);
  ASSERT_TRUE(IsOk(st));
  // "docs/" is there although its only content was held back, since the folder itself is not
  // denied. .git and node_modules are left out without being reported.
  EXPECT_EQ(copied(), (std::set<std::string>{".well-known/", ".well-known/security.txt", "assets/", "assets/app.js",
                                             "docs/", "index.html", "site.zip"}));
  EXPECT_EQ(s.public_count, 4);
  EXPECT_THAT(s.examples, ElementsAre(".well-known/security.txt", "assets/app.js", "index.html", "site.zip"));
  EXPECT_THAT(s.public_files, ElementsAre(".well-known/security.txt", "assets/app.js", "index.html", "site.zip"));
  EXPECT_EQ(s.archive_count, 1);
  EXPECT_THAT(s.archives, ElementsAre("site.zip"));
  // Held back: the folder once, as met in the walk, and each file in it.
  EXPECT_EQ(s.skipped_count, 9);
  // Eight entries for nine files: the two files below .secret share the entry ".secret/".
  EXPECT_THAT(s.skipped, ElementsAre(".htaccess", ".secret/", "backup.bak", "config.env.js", "data.sqlite3",
                                     "docs/.well-known/", "id_rsa", "server.log"));
  EXPECT_THAT(s.skipped_files,
              ElementsAre(".htaccess", ".secret/a.txt", ".secret/deeper/b.txt", "backup.bak", "config.env.js",
                          "data.sqlite3", "docs/.well-known/x", "id_rsa", "server.log"));
  EXPECT_FALSE(s.truncated);
}

TEST_F(CopyTest, WebsiteLimitsTheSummary) {
  // Starting at 10000 gives all names the same width, so byte order is number order and the 2000th
  // name is p/f11999.html.
  for (int i = 0; i < 2500; i++) put("p/f" + std::to_string(10000 + i) + ".html");
  for (int i = 0; i < 12; i++) put(".h" + std::to_string(10 + i));
  Safety s;
  ASSERT_TRUE(CopyWebsite(src_, dst_, &s));
  EXPECT_EQ(s.public_count, 2500);
  EXPECT_EQ(s.public_files.size(), 2000u);
  EXPECT_EQ(s.public_files.back(), "p/f11999.html");
  EXPECT_EQ(s.examples.size(), 5u);
  // Set by the 2500 published files alone; the 12 held-back ones fit in their list.
  EXPECT_TRUE(s.truncated);
  EXPECT_EQ(s.skipped_count, 12);
  // The examples stop at 10 while the count and the full list go on to 12.
  EXPECT_EQ(s.skipped.size(), 10u);
  EXPECT_EQ(s.skipped_files.size(), 12u);

  // An empty website still has an empty list of examples.
  fs::remove_all(src_);
  fs::remove_all(dst_);
  fs::create_directories(src_);
  Safety empty;
  ASSERT_TRUE(CopyWebsite(src_, dst_, &empty));
  EXPECT_EQ(empty.public_count, 0);
  EXPECT_THAT(empty.examples, IsEmpty());
}

TEST_F(CopyTest, NodeOutputKeepsInnerLinksOnly) {
  put("server.js");
  put("dist/lib/a.js");
  put("node_modules/dep/index.js");
  put(".git/HEAD");
  link("lib", "dist/lib");
  // Climbs out of dist but not out of the tree, so it is kept with its text unchanged.
  link("dist/up", "../server.js");
  // A dangling link is recreated as it is; a missing target is no reason to refuse it.
  link("dangling", "not/there");
  ASSERT_TRUE(CopyNodeOutput(src_, dst_));
  EXPECT_EQ(copied(), (std::set<std::string>{"dist/", "dist/lib/", "dist/lib/a.js", "dist/up -> ../server.js",
                                             "dangling -> not/there", "lib -> dist/lib", "node_modules/", "node_modules/dep/",
                                             "node_modules/dep/index.js", "server.js"}));

  struct Case {
    std::string link, target;
  } escapes[] = {{"etc", "../../etc"}, {"abs", "/etc/passwd"}, {"dist/out", "../../x"}, {"up", ".."},
                 // Inside on paper, outside through the link "top" -> "sub/..".
                 {"z", "top/../etc"}};
  for (const auto& c : escapes) {
    SCOPED_TRACE(c.link);
    fs::remove_all(src_);
    fs::remove_all(dst_);
    put("server.js");
    // sub has to exist for "top" to resolve. Without it the lookup of "z" would end at a missing
    // name and not count as leaving the tree.
    put("sub/keep");
    // Allowed by itself, as "sub/.." is the root of the tree; the first four cases therefore fail
    // only because of their own link.
    link("top", "sub/..");
    link(c.link, c.target);
    auto s = CopyNodeOutput(src_, dst_);
    ASSERT_FALSE(s);
    EXPECT_TRUE(base::Is(s.error(), ErrSymlinkEscapes()));
    // The message names the link and its target as written, so a user can find the one to change.
    EXPECT_EQ(s.error().Message(), "releases: symlink points outside the release: " + c.link + " -> " + c.target);
  }
}

TEST_F(CopyTest, NextCacheFolder) {
  ASSERT_TRUE(NextCacheFolder(src_));  // nothing without .next
  EXPECT_FALSE(fs::exists(src_ + "/.next"));
  fs::create_directories(src_ + "/.next");
  ASSERT_TRUE(NextCacheFolder(src_));
  EXPECT_TRUE(fs::is_directory(src_ + "/.next/cache"));
  ASSERT_TRUE(NextCacheFolder(src_));  // already there
  // A link named .next is not followed.
  fs::create_directories(root_ + "/elsewhere");
  fs::create_directories(root_ + "/o2");
  // The folder behind this link is real and writable, so a version that followed it would visibly
  // create a cache folder there.
  fs::create_directory_symlink(root_ + "/elsewhere", root_ + "/o2/.next");
  ASSERT_TRUE(NextCacheFolder(root_ + "/o2"));
  EXPECT_FALSE(fs::exists(root_ + "/elsewhere/cache"));
}

// Each row writes one manifest. In "route not an object" the valid 9 of "/b" is lost as well,
// because one malformed route voids the whole result; in "missing values" the text "60" is just
// passed over.
TEST_F(CopyTest, RevalidateTable) {
  struct Case {
    std::string name, manifest;
    int64_t want;
  } cases[] = {
      {"largest wins",
       R"({"routes": {"/a": {"initialRevalidateSeconds": 60}, "/b": {"initialRevalidateSeconds": 3600}},
           "dynamicRoutes": {"/[x]": {"fallbackRevalidate": false}}})",
       3600},
      {"fallback counts", R"({"routes": {}, "dynamicRoutes": {"/[x]": {"fallbackRevalidate": 7200}}})", 7200},
      {"rounded up", R"({"routes": {"/a": {"initialRevalidateSeconds": 0.5}}})", 1},
      {"capped", R"({"routes": {"/a": {"initialRevalidateSeconds": 1e12}}})", 2147483647},
      {"missing values", R"({"routes": {"/a": {}}, "dynamicRoutes": {"/b": {"fallbackRevalidate": "60"}}})", 0},
      {"not an object", R"([1, 2])", 0},
      {"route not an object", R"({"routes": {"/a": 5, "/b": {"initialRevalidateSeconds": 9}}})", 0},
      {"not json", "{", 0},
  };
  std::string out = root_ + "/out";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(out);
    fs::create_directories(out + "/.next");
    std::ofstream(out + "/.next/prerender-manifest.json") << c.manifest;
    EXPECT_EQ(Revalidate(out), c.want);
  }
  fs::remove_all(out);
  fs::create_directories(out);
  EXPECT_EQ(Revalidate(out), 0);  // no .next
  fs::create_directories(out + "/.next");
  {
    // The inner scope closes the stream, so everything is on disk before Revalidate reads it.
    std::ofstream big(out + "/.next/prerender-manifest.json");
    big << R"({"routes": {"/a": {"initialRevalidateSeconds": 60}}})";
    // Trailing spaces keep the JSON valid, so the 0 comes from the size limit and not from a parse
    // error; without the limit the result would be 60.
    big << std::string((32 << 20) + 1, ' ');
  }
  EXPECT_EQ(Revalidate(out), 0);  // over 32 MiB
}

}  // namespace
}  // namespace qv::releases
