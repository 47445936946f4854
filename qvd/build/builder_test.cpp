/*
 * Runs Builder against real folders: apart from the last test, which checks the environment
 * variable filters alone, the tests write a small source tree under a temporary directory, build
 * it through Fixture::Run, and compare the status, the Result and what is left on disk. Run goes
 * to Build, which detects the plan itself, or to BuildPlan with a plan the test made. What the
 * build tells the requester gathers in Fixture::said; its own lines go to Builder::journal where a
 * test sets one. A build with a valid id leaves its work folder behind, even when it fails, so
 * within one Fixture an id is free again only after Remove or Sweep.
 */
#include "qvd/build/builder.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/text.h"
#include "testing/status.h"
#include "testing/temp_dir.h"

namespace qv::build {
namespace {

namespace fs = std::filesystem;

// As root the build copies as a uid of the test's own that has no rights on
// anything but what the test gives it; otherwise as the test's own user.
constexpr int64_t kTestUID = 61234;

// Directory iteration has no fixed order, so the paths are sorted and expected lists must be in
// byte order, with a folder before its content ("css", then "css/a.css"). Folders and links are
// listed too, which is how a stray link or an empty folder in an output shows up.
std::vector<std::string> Tree(const std::string& dir) {
  std::vector<std::string> out;
  for (auto& e : fs::recursive_directory_iterator(dir)) out.push_back(fs::relative(e.path(), dir).string());
  std::sort(out.begin(), out.end());
  return out;
}

// A file that can't be opened reads as "", the same as an empty one.
std::string Slurp(const std::string& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// The temporary directory is the first member, so it is destroyed last, after the builder that
// works inside it.
struct Fixture {
  testing::TempDir t{"qv-builder"};
  Builder b;
  Source src;
  // Grows over every Run of the fixture; a test with several builds has to cut out the part it
  // wants.
  std::string said;

  // Under root the copy runs as a uid that doesn't own the temporary directory, and needs search
  // permission on it to reach site at all, hence the 0755.
  Fixture() {
    ::chmod(t.path().c_str(), 0755);
    b.root = t / "builds";
    b.self = QVD_BINARY;
    bool root = ::geteuid() == 0;
    src.uid = root ? kTestUID : ::geteuid();
    src.gid = root ? kTestUID : ::getegid();
    src.repo = t / "site";
  }
  // A null plan means detection is part of the build. Tests read r after failures too, for its
  // folders and its log.
  base::Status Run(const std::string& id, const detect::Plan* plan, Result& r) {
    Journal log = [this](std::string_view s) { said += s; };
    return plan ? b.BuildPlan(base::Context::Background(), id, src, *plan, log, r)
                : b.Build(base::Context::Background(), id, src, log, r);
  }
};

TEST(Builder, IDsAndWorkFolders) {
  Fixture f;
  f.t.Write("site/index.html", "hi");
  // A ready image plan skips detection and publishes no files, which keeps the id the only thing
  // that decides a case.
  detect::Plan image;
  image.kind = "image";
  struct Case {
    std::string id;
    bool ok;
  };
  // 41 characters, the longest id accepted: one letter and 40 dashes. With the "x" added it is 42
  // and refused. It also shows that a dash may end an id, though "-a" shows it can't begin one.
  std::string longest = "a" + std::string(40, '-');
  for (const Case& c : std::vector<Case>{{"a", true}, {longest, true}, {"A", false}, {"-a", false},
                                         {longest + "x", false}, {"", false}, {"a_b", false}}) {
    Result r;
    base::Status st = f.Run(c.id, &image, r);
    EXPECT_EQ(bool(st), c.ok) << c.id << ": " << (st ? "" : st.error().Message());
    if (c.ok) {
      EXPECT_EQ(r.output, f.b.root + "/" + c.id + "/out");
      EXPECT_TRUE(fs::is_directory(r.output));
      EXPECT_TRUE(fs::is_empty(r.output)) << "an image plan's output stays empty";
    } else {
      EXPECT_EQ(st.error().Message(), "build: bad id " + base::Quote(c.id));
      EXPECT_TRUE(r.dir.empty());
      // Looks for src, not for the id's folder: with the empty id that folder would be root
      // itself, which the accepted ids before it have already created.
      EXPECT_FALSE(fs::exists(f.b.root + "/" + c.id + "/src"));
    }
  }
  // Remove applies the same id rule as a build, since the id becomes part of the path it deletes.
  EXPECT_EQ(f.b.Remove("A").error().Message(), "build: bad id \"A\"");

  // A second build under an id whose work folder is still there.
  Result again;
  base::Status st = f.Run("a", &image, again);
  ASSERT_FALSE(st);
  // Creating the folder is what claims an id: mkdir fails on an existing one, so a second build
  // can't mix its files into the first one's.
  EXPECT_EQ(st.error().Message(), "build: work dir: mkdir " + f.b.root + "/a: file exists");
  ASSERT_TRUE(f.b.Remove("a"));
  EXPECT_FALSE(fs::exists(f.b.root + "/a"));
  EXPECT_TRUE(f.Run("a", &image, again));
}

TEST(Builder, CopiesAWebsiteWithMarkersAndLog) {
  Fixture f;
  f.t.Write("site/index.html", "<h1>hi</h1>");
  f.t.Write("site/css/a.css", "a{}");
  f.t.Write("site/.git/HEAD", "ref");
  f.t.Write("site/node_modules/m/i.js", "x");
  f.t.Symlink("site/passwd", "/etc/passwd");
  std::string journal;
  f.b.journal = [&](std::string_view s) { journal += s; };

  Result r;
  ASSERT_TRUE(f.Run("site-1", nullptr, r)) << f.said;
  EXPECT_EQ(r.plan.kind, "static");
  // The .git folder, node_modules and the link are all left out; Tree would have listed the link
  // by name had it been kept.
  EXPECT_EQ(Tree(r.output), (std::vector<std::string>{"css", "css/a.css", "index.html"}));
  EXPECT_EQ(Slurp(r.output + "/index.html"), "<h1>hi</h1>");
  EXPECT_TRUE(r.own_output && r.whole_output) << "the release may link the copy of the whole folder";
  EXPECT_EQ(f.said, "qv-say: reading\nqv-say: found static\n");

  std::string fetching = "qv: build site-1: fetching " + f.src.repo + " as uid " + std::to_string(f.src.uid) + "\n";
  std::string plan = "qv: build site-1: plan " + r.plan.String() + "\n";
  EXPECT_EQ(journal, fetching + plan);
  // The log takes both streams in the order they were written, while the requester's text lacks
  // the journal lines, which carry the path and uid.
  EXPECT_EQ(Slurp(r.log), "qv-say: reading\n" + fetching + plan + "qv-say: found static\n");
  struct stat st;
  ASSERT_EQ(::stat(r.source.c_str(), &st), 0);
  // Read as the requester, written by the daemon: the copy is its own, and
  // the output has no file of its own beside it.
  EXPECT_EQ(st.st_uid, ::geteuid());
  struct stat in_src, in_out;
  ASSERT_EQ(::stat((r.source + "/css/a.css").c_str(), &in_src), 0);
  ASSERT_EQ(::stat((r.output + "/css/a.css").c_str(), &in_out), 0);
  // The same inode means the output file is a hard link to the source copy, so a write through one
  // path would change the other.
  EXPECT_EQ(in_src.st_ino, in_out.st_ino);
}

TEST(Builder, OutputFolderOfAPlan) {
  Fixture f;
  f.t.Write("site/index.html", "top");
  f.t.Write("site/dist/index.html", "built");
  f.t.Write("site/dist/.git/x", "");
  f.t.Write("site/dist/js/app.js", "js");
  f.t.Write("site/secret/key", "k");
  f.t.Symlink("site/away", f.t / "site/secret");
  detect::Plan p;
  p.kind = "static";
  struct Case {
    std::string output;
    std::vector<std::string> tree;  // empty: refused with error
    std::string error;
  };
  std::string src = f.b.root;
  // In the last case "away/.." and "dist/.." cancel out and one ".." is left, which climbs above
  // the project. That is refused by the builder's own check, in the path as the plan wrote it,
  // while the two before it fail on looking the folder up.
  std::vector<Case> cases = {
      {"dist", {"index.html", "js", "js/app.js"}, ""},
      {"./dist/", {"index.html", "js", "js/app.js"}, ""},
      {"missing", {}, "lstat /src/missing: no such file or directory"},
      {"away", {}, "lstat /src/away: no such file or directory"},  // the fetch keeps no link
      {"away/../dist/../..", {}, "build: output folder \"away/../dist/../..\" is outside the project"},
  };
  int n = 0;
  for (const Case& c : cases) {
    p.output = c.output;
    Result r;
    // Work folders stay after each case, so every one needs an id of its own.
    std::string id = "out-" + std::to_string(n++);
    base::Status st = f.Run(id, &p, r);
    if (c.error.empty()) {
      ASSERT_TRUE(IsOk(st)) << c.output;
      EXPECT_EQ(Tree(r.output), c.tree) << c.output;
      EXPECT_TRUE(r.own_output) << c.output;
      EXPECT_FALSE(r.whole_output) << c.output << ": a part of the folder is no source";
    } else {
      ASSERT_FALSE(st) << c.output;
      std::string want = c.error;
      // "/src" in the table stands for the case's source folder, known only after the run: "lstat
      // /src/missing" becomes "lstat ", r.source and "/missing". Messages that begin with "build:"
      // hold no such path and are compared as they are.
      if (want.rfind("build:", 0) != 0) {
        size_t at = want.find("/src");
        want.replace(at, 4, r.source);
      }
      EXPECT_EQ(st.error().Message(), want);
      EXPECT_TRUE(fs::is_empty(r.output)) << c.output;
    }
  }
}

TEST(Builder, RefusalsCarryTheirStep) {
  Fixture f;
  f.t.Write("site/index.html", std::string(1000, 'x'));
  f.t.Write("empty/.keep", "");
  f.t.Write("app/package.json", R"({"scripts":{"build":"vite build"},"devDependencies":{"vite":"5"}})");

  // Fetched files exactly at the limit pass; one byte over fails.
  f.src.disk_limit = 1000;
  Result at;
  EXPECT_TRUE(f.Run("at-limit", nullptr, at));
  f.src.disk_limit = 999;
  Result over;
  base::Status st = f.Run("over-limit", nullptr, over);
  ASSERT_FALSE(st);
  auto* e = base::As<Error>(st.error());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->step, "getting_files");
  auto* size = base::As<SizeError>(st.error());
  ASSERT_NE(size, nullptr);
  // True for the project's fetched files; the disk watch makes the same error with false, for the
  // work folder growing during a build.
  EXPECT_TRUE(size->files);
  EXPECT_EQ(st.error().Message(),
            "build: getting_files: the project's files use 1000 bytes, over the 999 byte disk limit");
  EXPECT_TRUE(fs::is_directory(over.dir)) << "the caller removes the work folder";
  // Zero is no limit of zero bytes: the app further down has a package.json with content and still
  // gets past the fetch.
  f.src.disk_limit = 0;

  f.src.repo = f.t / "empty";
  Result none;
  st = f.Run("nothing", nullptr, none);
  ASSERT_FALSE(st);
  ASSERT_NE(base::As<Error>(st.error()), nullptr);
  EXPECT_EQ(base::As<Error>(st.error())->step, "detecting");
  EXPECT_TRUE(base::Is(st.error(), detect::ErrUnsupported())) << st.error().Message();

  // A build step needs the sandbox, which this builder has not.
  f.src.repo = f.t / "app";
  Result app;
  st = f.Run("needs-build", nullptr, app);
  ASSERT_FALSE(st);
  ASSERT_NE(base::As<Error>(st.error()), nullptr);
  EXPECT_EQ(base::As<Error>(st.error())->step, "installing");
  EXPECT_TRUE(base::Is(st.error(), ErrNoSandbox())) << st.error().Message();
  // is_empty throws on a missing path, so this also shows that the output folder was made before
  // the step failed.
  EXPECT_TRUE(fs::is_empty(app.output));
  // said still holds the lines of the earlier builds; the last "reading" is where this one starts.
  EXPECT_EQ(f.said.substr(f.said.rfind("qv-say: reading")), "qv-say: reading\nqv-say: found static\n");

  // A git link that can't be fetched fails the build in its first step.
  std::string journal;
  f.b.journal = [&](std::string_view s) { journal += s; };
  // Takes the place of DNS and answers every name with a private address, so the fetch is refused
  // without depending on a network.
  f.b.git_net.resolve = [](const base::Context&, const std::string&) {
    return base::Result<std::vector<std::string>>(std::vector<std::string>{"10.1.2.3"});
  };
  // With git set the repo folder is not read, although it still points at the app; the journal
  // line names the link instead.
  f.src.git = std::make_shared<const GitSource>(GitSource{"https://example.com/a.git", "main", ""});
  Result git;
  st = f.Run("git", nullptr, git);
  ASSERT_FALSE(st);
  EXPECT_EQ(base::As<Error>(st.error())->step, "getting_files");
  ASSERT_NE(base::As<GitError>(st.error()), nullptr) << st.error().Message();
  EXPECT_EQ(base::As<GitError>(st.error())->failure, "private_address");
  EXPECT_FALSE(fs::exists(git.source));
  f.b.git_net = {};
  // The fetch line stands alone: a build that fails there never gets to log a plan.
  EXPECT_EQ(journal, "qv: build git: fetching git link https://example.com/a.git ref \"main\" as uid " +
                         std::to_string(f.src.uid) + "\n");
  // Must be cleared, or the next build would go to the link again and not to the missing folder.
  f.src.git = nullptr;

  f.src.repo = f.t / "missing";
  Result gone;
  st = f.Run("gone", nullptr, gone);
  ASSERT_FALSE(st);
  EXPECT_EQ(base::As<Error>(st.error())->step, "getting_files");
}

// A file the requester can't read fails the copy, also when it sits in
// their folder as a hard link to a file elsewhere: the read is theirs, so
// none of its bytes reach the work folder.
TEST(Builder, UnreadableFileFailsAsTheRequester) {
  // Run as an ordinary user, the requester would own the 0600 file and could read it.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to copy as another user";
  for (const bool hard_link : {false, true}) {
    SCOPED_TRACE(hard_link ? "a hard link to a root-only file" : "a root-only file");
    Fixture f;
    f.t.Write("site/index.html", "hi");
    if (hard_link) {
      f.t.Write("elsewhere/shadow", "root only", 0600);
      // A hard link shares the inode, and with it the owner and mode, so the name inside site
      // gives the requester no more rights than the original.
      ASSERT_EQ(::link((f.t / "elsewhere/shadow").c_str(), (f.t / "site/secret").c_str()), 0);
    } else {
      f.t.Write("site/secret", "root only", 0600);
    }
    Result r;
    base::Status st = f.Run("denied", nullptr, r);
    ASSERT_FALSE(st);
    EXPECT_EQ(base::As<Error>(st.error())->step, "getting_files");
    EXPECT_NE(Slurp(r.log).find("permission denied"), std::string::npos) << Slurp(r.log);
    EXPECT_FALSE(r.own_output);
    // index.html may have been copied before the failure, so the folder need not be empty; every
    // file in it, the log included, is searched for the secret text.
    for (const auto& e : fs::recursive_directory_iterator(r.dir)) {
      if (e.is_regular_file()) {
        EXPECT_EQ(Slurp(e.path()).find("root only"), std::string::npos) << e.path();
      }
    }
  }
}

TEST(Builder, RemoveFollowsNoLink) {
  Fixture f;
  f.t.Write("site/index.html", "hi");
  f.t.Write("keep/precious", "p");
  detect::Plan image;
  image.kind = "image";
  Result r;
  ASSERT_TRUE(f.Run("rm", &image, r));
  // Planted after the build, because the fetch would have dropped a link in the source.
  fs::create_symlink(f.t / "keep", r.source + "/link");
  fs::create_directories(r.source + "/deep/er");
  ASSERT_TRUE(f.b.Remove("rm"));
  EXPECT_FALSE(fs::exists(r.dir));
  EXPECT_TRUE(fs::exists(f.t / "keep/precious"));
  EXPECT_TRUE(f.b.Remove("rm")) << "removing what is gone is no failure";

  // With later, the folder leaves root at once and its content goes in
  // the task, still through no link; a task a crash lost is the sweep's.
  std::vector<std::function<void()>> tasks;
  // Holds the tasks back so the test decides when, and whether, each one runs.
  f.b.later = [&](std::function<void()> task) { tasks.push_back(std::move(task)); };
  for (const std::string id : {"rm-later", "rm-lost"}) {
    Result l;
    ASSERT_TRUE(f.Run(id, &image, l));
    fs::create_symlink(f.t / "keep", l.source + "/link");
    ASSERT_TRUE(f.b.Remove(id));
    EXPECT_FALSE(fs::exists(l.dir));
  }
  ASSERT_EQ(tasks.size(), 2u);
  // Counts the folders set aside that still have their index.html, so a folder whose content has
  // started to go may no longer count.
  auto waiting = [&] {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(f.b.root + "-gone"))
      if (fs::exists(e.path() / "src/index.html")) out.push_back(e.path().filename());
    return out.size();
  };
  EXPECT_EQ(waiting(), 2u) << "both folders wait, whole";
  tasks[0]();
  EXPECT_EQ(waiting(), 1u);
  EXPECT_TRUE(fs::exists(f.t / "keep/precious"));
  ASSERT_TRUE(f.b.Sweep());
  EXPECT_FALSE(fs::exists(f.b.root + "-gone"));
  EXPECT_TRUE(fs::exists(f.t / "keep/precious"));
  // Its folder was already taken by the sweep; the task has to cope with finding nothing there.
  tasks[1]();
}

// A work folder holds a copy of the whole source, .env files included:
// nobody but the requester and root may read anything in it, and at start
// a sweep takes every one a crash left.
TEST(Builder, WorkFoldersArePrivateAndASweepTakesThemAll) {
  Fixture f;
  f.t.Write("site/index.html", "hi");
  f.t.Write("site/.env", "SECRET=swordfish", 0644);
  f.t.Write("keep/precious", "p");
  Result r;
  ASSERT_TRUE(f.Run("copy-a-1", nullptr, r)) << f.said;
  ASSERT_TRUE(fs::exists(r.source + "/.env"));
  // lstat reports on the path itself and not on a link's target, and the mask keeps the setuid,
  // setgid and sticky bits in the comparison.
  auto mode = [](const std::string& p) {
    struct stat st;
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  };
  EXPECT_EQ(mode(r.dir), 0711u) << "passed through by the requester's copy, listed by nobody";
  EXPECT_EQ(mode(r.source), 0700u);
  EXPECT_EQ(mode(r.output), 0700u);
  EXPECT_EQ(mode(r.log), 0600u);

  // Two builds a crash interrupted, one holding a link out of it, and what
  // is not a work folder.
  Result other;
  detect::Plan image;
  image.kind = "image";
  ASSERT_TRUE(f.Run("copy-b-2", &image, other));
  fs::create_symlink(f.t / "keep", other.source + "/link");
  // Capitals and underscores can't occur in an id, so the sweep can tell this folder from a
  // build's.
  fs::create_directories(f.b.root + "/Not_A_Build");
  // The sweep doesn't ask how a build ended: the first one finished normally and its folder goes
  // as well.
  ASSERT_TRUE(f.b.Sweep());
  EXPECT_FALSE(fs::exists(r.dir));
  EXPECT_FALSE(fs::exists(other.dir));
  EXPECT_TRUE(fs::exists(f.b.root + "/Not_A_Build"));
  EXPECT_TRUE(fs::exists(f.t / "keep/precious"));
  Builder none;
  none.root = f.t / "no-builds-yet";
  EXPECT_TRUE(none.Sweep());
}

TEST(Builder, VariablesABuildMaySee) {
  std::string secret = std::string(kSecretKeyPrefix) + "abc";
  // In these rows whatever is public also passes as a key. A key needs a well-formed name, an "="
  // and a value that isn't a secret key; public needs a known prefix on top, in exact case.
  struct Case {
    std::string entry;
    bool pub, key;
  };
  for (const Case& c : std::vector<Case>{
           {"NEXT_PUBLIC_API=https://x", true, true},
           {"VITE_SUPABASE_URL=https://db", true, true},
           {"API_URL=https://x", false, true},
           {"next_public_api=x", false, true},
           {"NEXT_PUBLIC_API", false, false},
           {"NEXT_PUBLIC_KEY=" + secret, false, false},
           {"publicKey=" + secret, false, false},
           {"1BAD=x", false, false},
           {"=x", false, false},
       }) {
    EXPECT_EQ(PublicBuildVar(c.entry), c.pub) << c.entry;
    EXPECT_EQ(KeyBuildVar(c.entry), c.key) << c.entry;
  }
  std::vector<std::string> env = {"A=1", "B=2", "AB=3"};
  std::vector<std::string> keys = {"B=key", "C=k"};
  // Names are compared whole, so B replaces "B=2" but leaves "AB=3". Replaced and new entries both
  // come at the end, in the order of keys.
  EXPECT_EQ(WithKeys(env, keys), (std::vector<std::string>{"A=1", "AB=3", "B=key", "C=k"}));
  EXPECT_EQ(env.size(), 3u);
}

}  // namespace
}  // namespace qv::build
