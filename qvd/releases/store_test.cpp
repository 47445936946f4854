#include "qvd/releases/store.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/fd.h"
#include "qvd/releases/copy.h"
#include "qvd/safefs/safefs.h"
#include "testing/status.h"

namespace qv::releases {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "store-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    tmp_ = tmpl;
    root_ = tmp_ + "/projects";
    fs::create_directories(root_);
    store_ = std::make_unique<Store>(root_, [this] { return clock_; });
  }
  void TearDown() override {
    testing::SetSwitchHook(nullptr);
    fs::remove_all(tmp_);
  }

  // A source folder with the given files.
  std::string source(const std::string& name, const std::map<std::string, std::string>& files) {
    std::string dir = tmp_ + "/src-" + name;
    fs::remove_all(dir);
    fs::create_directories(dir);
    for (const auto& [rel, data] : files) {
      fs::path p = fs::path(dir) / rel;
      fs::create_directories(p.parent_path());
      std::ofstream(p, std::ios::binary) << data;
    }
    return dir;
  }
  std::string site(const std::string& body) { return source("site", {{"index.html", body}}); }

  Release stage(const std::string& dir, const std::string& kind = "static") {
    auto r = store_->Stage("p", dir, dir, kind);
    EXPECT_TRUE(IsOk(r));
    return r ? *r : Release{};
  }
  std::vector<std::string> ids() {
    auto l = store_->List("p");
    EXPECT_TRUE(l);
    std::vector<std::string> out;
    for (const auto& r : *l) out.push_back(r.id);
    return out;
  }
  std::vector<int64_t> seqs() {
    std::vector<int64_t> out;
    auto l = store_->List("p");
    EXPECT_TRUE(l);
    for (const auto& r : *l) out.push_back(r.seq);
    return out;
  }
  std::string linkTarget() {
    std::error_code ec;
    return fs::read_symlink(root_ + "/p/current", ec).string();
  }
  static std::string read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  std::string tmp_, root_;
  Time clock_ = Time(std::chrono::seconds(1740906303)) + std::chrono::milliseconds(120);
  std::unique_ptr<Store> store_;
};

TEST_F(StoreTest, StageWritesARecordAndSwitchMakesItLive) {
  std::string dir = source("a", {{"index.html", "<p>hi</p>"}, {".env", "API_KEY=1"}, {"quorvane.json", R"({"required_keys": ["API_KEY"]})"}});
  Release r = stage(dir);
  EXPECT_EQ(r.seq, 1);
  EXPECT_EQ(r.source_hash.size(), 64u);
  EXPECT_EQ(r.id, "1-" + r.source_hash.substr(0, 12));
  EXPECT_THAT(r.key_names, ElementsAre("API_KEY"));
  EXPECT_THAT(r.required_keys, ElementsAre("API_KEY"));
  ASSERT_TRUE(r.safety);
  EXPECT_THAT(r.safety->public_files, ElementsAre("index.html", "quorvane.json"));
  EXPECT_EQ(r.format, 1);
  EXPECT_EQ(r.result, "ok");
  EXPECT_EQ(r.created, clock_);
  EXPECT_EQ(store_->CurrentID("p"), "");  // staged, not live
  EXPECT_TRUE(base::Is(store_->Current("p").error(), ErrNoRelease()));
  EXPECT_EQ(*store_->LiveSize("p"), 0);

  std::string folder = store_->Dir("p", r.id);
  struct stat st;
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_FALSE(fs::exists(folder + "/source/.env"));
  EXPECT_EQ(read(folder + "/output/index.html"), "<p>hi</p>");
  std::string json = read(folder + "/release.json");
  EXPECT_THAT(json, HasSubstr("\"created_at\": \"2025-03-02T09:05:03.12Z\""));
  EXPECT_NE(json.back(), '\n');
  ASSERT_EQ(::stat((folder + "/release.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  ReadResult back = Store::Read(folder);
  ASSERT_FALSE(back.err);
  EXPECT_EQ(EncodeRelease(back.release), EncodeRelease(r));

  ASSERT_TRUE(store_->Switch("p", r.id));
  EXPECT_EQ(linkTarget(), "releases/" + r.id);
  EXPECT_EQ(store_->CurrentID("p"), r.id);
  EXPECT_EQ(*store_->Current("p"), fs::canonical(folder).string());
  EXPECT_EQ(*store_->LiveSize("p"), static_cast<int64_t>(safefs::Size(folder).bytes));
  // Nothing temporary is left beside the link or in the releases folder.
  for (const auto& e : fs::directory_iterator(root_ + "/p")) {
    EXPECT_THAT(e.path().filename().string(), ::testing::Not(::testing::StartsWith(".current-")));
  }
  for (const auto& e : fs::directory_iterator(root_ + "/p/releases")) {
    EXPECT_THAT(e.path().filename().string(), ::testing::Not(::testing::StartsWith(".new-")));
  }
}

TEST_F(StoreTest, SeqAndHash) {
  std::string dir = site("one");
  Release r1 = stage(dir);
  Release r2 = stage(dir);  // unchanged source, not preview-only: a new release
  EXPECT_EQ(r2.seq, 2);
  EXPECT_EQ(r1.id.substr(2), r2.id.substr(2));
  // Modification times and permission bits don't feed the hash; a rename
  // does.
  ::chmod((dir + "/index.html").c_str(), 0600);
  fs::last_write_time(dir + "/index.html", fs::file_time_type::clock::now() - std::chrono::hours(5));
  EXPECT_EQ(stage(dir).source_hash, r1.source_hash);
  fs::rename(dir + "/index.html", dir + "/main.html");
  EXPECT_NE(stage(dir).source_hash, r1.source_hash);

  // Seq keeps rising after older releases are gone.
  ASSERT_TRUE(store_->Discard("p", r1.id));
  ASSERT_TRUE(store_->Discard("p", r2.id));
  EXPECT_EQ(stage(dir).seq, 5);
}

TEST_F(StoreTest, ListSkipsWhatIsNoRelease) {
  std::string rel = root_ + "/p/releases";
  fs::create_directories(rel + "/.new-123");
  fs::create_directories(rel + "/7-abc");
  fs::create_directories(rel + "/12-00ff");
  fs::create_directories(rel + "/latest");
  fs::create_directories(rel + "/3-ABC");                  // upper-case hex
  fs::create_directories(rel + "/99999999999999999999-a");  // seq overflows
  std::ofstream(rel + "/notes.txt") << "x";
  std::ofstream(rel + "/8-abc") << "a file with the id form";
  fs::create_directory_symlink(rel + "/7-abc", rel + "/9-abc");
  std::ofstream(rel + "/7-abc/release.json") << "{ broken";
  std::ofstream(rel + "/12-00ff/release.json") << R"({"id": "1-lies", "seq": 1, "kind": "node"})";
  auto l = store_->List("p");
  ASSERT_TRUE(l);
  ASSERT_EQ(l->size(), 2u);
  EXPECT_EQ((*l)[0].id, "7-abc");
  EXPECT_EQ((*l)[0].seq, 7);
  EXPECT_EQ((*l)[0].kind, "");  // unreadable: only id and seq
  EXPECT_EQ((*l)[1].id, "12-00ff");  // the folder's name wins over the file
  EXPECT_EQ((*l)[1].seq, 12);
  EXPECT_EQ((*l)[1].kind, "node");
  // The next staging follows the highest seq.
  EXPECT_EQ(stage(site("x")).seq, 13);
  EXPECT_TRUE(store_->List("nobody")->empty());
}

// Records read again come back as they are on disk now: after a setter's
// rewrite, after an edit in place, and from a folder removed and made again
// under the same name.
TEST_F(StoreTest, RecordsReadAgainAreTheCurrentOnes) {
  Release r = stage(site("again"));
  const std::string folder = store_->Dir("p", r.id);
  ASSERT_EQ(Store::Read(folder).release.commit, "");
  ASSERT_TRUE(store_->SetCommit("p", r.id, "c0ffee", "first"));
  EXPECT_EQ(Store::Read(folder).release.commit, "c0ffee");
  EXPECT_EQ((*store_->List("p"))[0].commit, "c0ffee");

  Release edited = Store::Read(folder).release;
  edited.commit = "c0ffee-edited-in-place";
  {
    std::ofstream f(folder + "/release.json", std::ios::trunc);
    f << EncodeRelease(edited);
  }
  EXPECT_EQ(Store::Read(folder).release.commit, "c0ffee-edited-in-place");
  EXPECT_EQ((*store_->List("p"))[0].commit, "c0ffee-edited-in-place");

  std::string kept = read(folder + "/release.json");
  fs::remove_all(folder);
  EXPECT_TRUE(Store::Read(folder).err);
  fs::create_directories(folder);
  edited.commit = "made-again";
  std::ofstream(folder + "/release.json") << EncodeRelease(edited);
  EXPECT_EQ(Store::Read(folder).release.commit, "made-again");
  EXPECT_NE(kept, read(folder + "/release.json"));
}

TEST_F(StoreTest, PreviewOnlyReleaseIsReused) {
  std::string dir = site("pv");
  Release r = stage(dir);
  ASSERT_TRUE(store_->Switch("p", r.id));
  ASSERT_TRUE(store_->MarkPreviewOnly("p", r.id));
  EXPECT_EQ(store_->MarkPreviewOnly("p", "9-dead").error().Message(), "releases: no release \"9-dead\"");
  Release again = stage(dir);
  EXPECT_TRUE(again.reused);
  EXPECT_EQ(again.id, r.id);
  EXPECT_FALSE(again.preview_only);
  EXPECT_FALSE(Store::Read(store_->Dir("p", r.id)).release.preview_only);
  EXPECT_THAT(ids(), ElementsAre(r.id));
  // Not preview-only any more, so the same source makes a new release; so
  // does another kind.
  ASSERT_TRUE(store_->MarkPreviewOnly("p", r.id));
  Release node = stage(dir, "node");
  EXPECT_FALSE(node.reused);
  EXPECT_EQ(node.seq, 2);
}

TEST_F(StoreTest, SwitchPrunesAllButLiveAndPrevious) {
  std::vector<std::string> rel;
  for (int i = 1; i <= 5; i++) rel.push_back(stage(site("v" + std::to_string(i))).id);
  // The count of link moves, which lets readers keep a resolved folder:
  // every move of the link counts, staging and a refused move do not.
  EXPECT_EQ(store_->Switches(), 0u);
  ASSERT_TRUE(store_->Switch("p", rel[2]));
  EXPECT_EQ(store_->Switches(), 1u);
  EXPECT_FALSE(store_->Switch("p", "9-abc"));
  EXPECT_TRUE(base::Is(store_->Undo("p").error(), ErrNoRelease()));  // nothing older is left
  EXPECT_EQ(store_->Switches(), 1u);
  // Switching to 3 with nothing live before prunes 1 and 2.
  EXPECT_THAT(seqs(), ElementsAre(3, 4, 5));
  fs::create_directories(root_ + "/p/dumps");
  std::ofstream(store_->DumpPath("p", rel[2])) << "dump";
  ASSERT_TRUE(store_->Switch("p", rel[3]));
  EXPECT_THAT(seqs(), ElementsAre(3, 4, 5));  // 3 is the previous live release
  ASSERT_TRUE(store_->Switch("p", rel[4]));
  EXPECT_THAT(seqs(), ElementsAre(4, 5));
  EXPECT_FALSE(fs::exists(store_->DumpPath("p", rel[2])));  // the dump went with its release

  EXPECT_EQ(store_->Switches(), 3u);
  auto undone = store_->Undo("p");
  ASSERT_TRUE(undone);
  EXPECT_EQ(store_->Switches(), 4u);
  EXPECT_EQ(undone->id, rel[3]);
  EXPECT_EQ(store_->CurrentID("p"), rel[3]);
  EXPECT_THAT(seqs(), ElementsAre(4, 5));  // undo prunes nothing
  EXPECT_TRUE(base::Is(store_->Undo("p").error(), ErrNoRelease()));  // live is the oldest
  ASSERT_TRUE(store_->Switch("p", rel[4]));  // forward again
  EXPECT_EQ(store_->CurrentID("p"), rel[4]);
  // A switch to the live release itself (a restore of it) keeps the one
  // before it, so undo still goes back.
  ASSERT_TRUE(store_->Switch("p", rel[4]));
  EXPECT_THAT(seqs(), ElementsAre(4, 5));
  ASSERT_TRUE(store_->Undo("p"));
  EXPECT_EQ(store_->CurrentID("p"), rel[3]);
}

// A switch's pruned releases leave the list at once and their folders go
// through later; what a crash left of them goes at the next start.
TEST_F(StoreTest, PrunedReleasesGoThroughLater) {
  std::vector<std::function<void()>> pending;
  store_->later = [&](std::function<void()> task) { pending.push_back(std::move(task)); };
  std::vector<std::string> rel;
  for (int i = 1; i <= 3; i++) rel.push_back(stage(site("l" + std::to_string(i))).id);
  fs::create_directories(root_ + "/p/dumps");
  std::ofstream(store_->DumpPath("p", rel[0])) << "dump";
  ASSERT_TRUE(store_->Switch("p", rel[2]));
  EXPECT_EQ(ids(), std::vector<std::string>{rel[2]});
  EXPECT_FALSE(fs::exists(store_->Dir("p", rel[0])));
  EXPECT_FALSE(fs::exists(store_->DumpPath("p", rel[0])));
  auto leftovers = [&] {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(root_ + "/p/releases"))
      if (e.path().filename().string().rfind(".old-", 0) == 0) out.push_back(e.path().string());
    return out;
  };
  ASSERT_EQ(pending.size(), 2u);
  ASSERT_EQ(leftovers().size(), 2u);
  // The first removal is lost as a crash would lose it; the start's sweep
  // takes what it left, and a later removal of a swept name is harmless.
  pending[1]();
  EXPECT_EQ(leftovers().size(), 1u);
  ASSERT_TRUE(store_->Sweep());
  EXPECT_TRUE(leftovers().empty());
  pending[0]();
  EXPECT_EQ(ids(), std::vector<std::string>{rel[2]});
  EXPECT_EQ(read(*store_->Current("p") + "/output/index.html"), "l3");
}

// A website taken from the daemon's own build output by links is the same
// release as one copied: the same files, hash, key names and summary; its
// files are out's (one inode, no bytes written), the source too when out
// holds the whole folder, and then src is not read at all.
TEST_F(StoreTest, OwnOutputIsLinkedIntoTheSameRelease) {
  const std::map<std::string, std::string> files = {
      {"index.html", "home"},       {"css/site.css", "body{}"}, {".env", "KEY=1\nOTHER=2\n"},
      {"build/app.js", "built"},    {"notes.log", "held"},      {".well-known/security.txt", "x"},
      {"node_modules/x/index.js", "dep"}};
  struct Case {
    std::string what;
    Taking take;
    bool output_linked, source_linked;
  } cases[] = {
      {"copied", {}, false, false},
      {"own output", {true, false}, true, false},
      {"own output with the whole source", {true, true}, true, true},
  };
  std::optional<Release> first;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(root_ + "/p");
    // out as the builder leaves it: a copy of the folder without
    // node_modules; src, the requester's copy, changed since.
    std::map<std::string, std::string> built = files;
    built.erase("node_modules/x/index.js");
    std::string out = source("out", built);
    std::map<std::string, std::string> later = files;
    if (c.take.source_in_output) later["index.html"] = "changed after the output was copied";
    std::string src = source("src", later);
    auto r = store_->Stage("p", src, out, "static", c.take);
    ASSERT_TRUE(IsOk(r));
    const std::string dir = store_->Dir("p", r->id);
    std::map<std::string, std::string> in_source, in_output;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
      if (!e.is_regular_file()) continue;
      std::string rel = fs::relative(e.path(), dir).string();
      if (rel == "release.json") continue;
      bool is_source = rel.rfind("source/", 0) == 0;
      std::string inner = rel.substr(rel.find('/') + 1);
      (is_source ? in_source : in_output)[inner] = read(e.path().string());
      struct stat got {}, from {};
      ASSERT_EQ(::stat(e.path().c_str(), &got), 0);
      ASSERT_EQ(::stat((out + "/" + inner).c_str(), &from), 0);
      const bool linked = got.st_ino == from.st_ino;
      EXPECT_EQ(linked, is_source ? c.source_linked : c.output_linked) << rel;
      EXPECT_EQ(got.st_mode & 07777, 0644u) << rel;
    }
    EXPECT_THAT(in_source, ::testing::ContainerEq(std::map<std::string, std::string>{
                               {"index.html", "home"}, {"css/site.css", "body{}"}, {"notes.log", "held"},
                               {".well-known/security.txt", "x"}}));
    EXPECT_THAT(in_output, ::testing::ContainerEq(std::map<std::string, std::string>{
                               {"index.html", "home"},
                               {"css/site.css", "body{}"},
                               {"build/app.js", "built"},
                               {".well-known/security.txt", "x"}}));
    EXPECT_THAT(r->key_names, ElementsAre("KEY", "OTHER"));
    ASSERT_TRUE(r->safety);
    if (!first) {
      first = *r;
      continue;
    }
    EXPECT_EQ(r->source_hash, first->source_hash);
    EXPECT_EQ(r->id, first->id);
    EXPECT_EQ(r->safety->public_files, first->safety->public_files);
    EXPECT_EQ(r->safety->skipped_files, first->safety->skipped_files);
  }
  // A server's output is never linked, whatever is asked.
  fs::remove_all(root_ + "/p");
  std::string out = source("node-out", {{"server.js", "x"}});
  auto node = store_->Stage("p", site("node"), out, "node", {true, true});
  ASSERT_TRUE(IsOk(node));
  struct stat a {}, b {};
  ASSERT_EQ(::stat((store_->Dir("p", node->id) + "/output/server.js").c_str(), &a), 0);
  ASSERT_EQ(::stat((out + "/server.js").c_str(), &b), 0);
  EXPECT_NE(a.st_ino, b.st_ino);
}

// A file in the own output that this process does not own (none should be)
// is copied, never linked: the release shares no file with its owner.
TEST_F(StoreTest, OwnOutputFileOfAnotherUserIsCopied) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a file to another user needs root";
  std::string out = source("out", {{"index.html", "home"}, {"theirs.html", "theirs"}});
  ASSERT_EQ(::chown((out + "/theirs.html").c_str(), 65534, 65534), 0);
  auto r = store_->Stage("p", out, out, "static", {true, true});
  ASSERT_TRUE(IsOk(r));
  for (const std::string part : {"source", "output"}) {
    struct stat got {}, from {};
    ASSERT_EQ(::stat((store_->Dir("p", r->id) + "/" + part + "/theirs.html").c_str(), &got), 0);
    ASSERT_EQ(::stat((out + "/theirs.html").c_str(), &from), 0);
    EXPECT_NE(got.st_ino, from.st_ino) << part;
    EXPECT_EQ(got.st_uid, 0u) << part;
    ASSERT_EQ(::stat((store_->Dir("p", r->id) + "/" + part + "/index.html").c_str(), &got), 0);
    ASSERT_EQ(::stat((out + "/index.html").c_str(), &from), 0);
    EXPECT_EQ(got.st_ino, from.st_ino) << part;
  }
}

TEST_F(StoreTest, SwitchAndDiscardRefusals) {
  Release r = stage(site("a"));
  ASSERT_TRUE(store_->Switch("p", r.id));
  EXPECT_EQ(store_->Switch("p", "latest").error().Message(), "releases: bad id \"latest\"");
  auto missing = store_->Switch("p", "9-abc");
  ASSERT_FALSE(missing);
  EXPECT_EQ(base::ErrnoOf(missing.error()), ENOENT);
  EXPECT_EQ(store_->CurrentID("p"), r.id);

  EXPECT_EQ(store_->Discard("p", r.id).error().Message(), "releases: refusing to discard the live release");
  EXPECT_EQ(store_->Discard("p", "../x").error().Message(), "releases: bad id \"../x\"");
  EXPECT_TRUE(store_->Discard("p", "9-abc"));  // no folder: nothing to do
  Release other = stage(site("b"));
  fs::create_directories(root_ + "/p/dumps");
  std::ofstream(store_->DumpPath("p", other.id)) << "dump";
  ASSERT_TRUE(store_->Discard("p", other.id));
  EXPECT_FALSE(fs::exists(store_->Dir("p", other.id)));
  EXPECT_FALSE(fs::exists(store_->DumpPath("p", other.id)));
}

TEST_F(StoreTest, FailedStageLeavesNothing) {
  struct Case {
    std::string name, kind;
    std::map<std::string, std::string> files;
    std::string err;
  } cases[] = {
      {"bad app file", "static", {{"quorvane.json", R"({"required_keys": [1]})"}},
       "QV-KEYS-006: quorvane.json lists `1`, which isn't a key name (letters, digits and _). Nothing was published."},
      {"jobs on a website", "static",
       {{"quorvane.json", R"({"jobs": [{"name": "tick", "schedule": "@hourly", "command": "x"}]})"}},
       "QV-DETECT-005: quorvane.json's job `tick` isn't valid: a website has no app to run it in. Nothing was "
       "published."},
      {"rewrites on an app", "node",
       {{"quorvane.json", R"({"rewrites": [{"source": "/a/**", "destination": "/index.html"}]})"}},
       "QV-DETECT-006: quorvane.json's rewrite `/a/**` isn't valid: rewrites apply to websites; an app answers its "
       "own paths. Nothing was published."},
      {"rewrite to a held-back file", "static",
       {{"quorvane.json", R"({"rewrites": [{"source": "/a/**", "destination": "/.env.html"}]})"}, {".env.html", "x"}},
       "QV-DETECT-006: quorvane.json's rewrite `/a/**` isn't valid: its destination `/.env.html` isn't one file's "
       "path in the website, such as /index.html. Nothing was published."},
      {"rewrite to a missing file", "static",
       {{"quorvane.json", R"({"rewrites": [{"source": "/a/**", "destination": "/app.html"}]})"}},
       "QV-DETECT-006: quorvane.json's rewrite `/a/**` isn't valid: its destination `/app.html` isn't a file of the "
       "website. Nothing was published."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = store_->Stage("p", source("f", c.files), source("f", c.files), c.kind);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), c.err);
    EXPECT_TRUE(fs::is_empty(root_ + "/p/releases"));
  }
  // A Node.js output with a link out of it fails with the escape error.
  std::string out = source("out", {{"server.js", "x"}});
  fs::create_symlink("/etc", out + "/etc");
  auto r = store_->Stage("p", site("s"), out, "node");
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), ErrSymlinkEscapes()));
  EXPECT_TRUE(fs::is_empty(root_ + "/p/releases"));
}

TEST_F(StoreTest, RecordSetters) {
  Release r = stage(site("s"), "image");
  EXPECT_TRUE(fs::is_empty(store_->Dir("p", r.id) + "/output"));
  EXPECT_FALSE(r.safety);
  ASSERT_TRUE(store_->SetCommit("p", r.id, "abc", "first"));
  ASSERT_TRUE(store_->SetWorkers("p", r.id, {{"q", std::vector<std::string>{"run"}, false}}));
  ASSERT_TRUE(store_->SetReleaseCommand("p", r.id, "migrate"));
  ASSERT_TRUE(store_->SetRevalidate("p", r.id, 60));
  Image im;
  im.ref = "img";
  im.size = 5;
  ASSERT_TRUE(store_->SetImage("p", r.id, im));
  Release got = Store::Read(store_->Dir("p", r.id)).release;
  EXPECT_EQ(got.commit, "abc");
  EXPECT_EQ(got.message, "first");
  EXPECT_EQ(got.workers.size(), 1u);
  EXPECT_EQ(got.release_command, "migrate");
  EXPECT_EQ(got.revalidate_s, 60);
  EXPECT_EQ(got.ImageSize(), 5);
  EXPECT_EQ(got.source_hash, r.source_hash);  // the rest stays
  EXPECT_TRUE(base::Is(store_->SetCommit("p", "8-abc", "x", "y").error(), ErrNoRelease()));
  EXPECT_FALSE(fs::exists(store_->Dir("p", r.id) + "/release.json.tmp"));
}

// Releases sized so that the byte limit decides: each staged image app
// holds `bytes` in its source plus its small record.
class LimitTest : public StoreTest {
 protected:
  Release sized(const std::string& name, size_t bytes) {
    return stage(source(name, {{"blob", std::string(bytes, name[0])}}), "image");
  }
  int64_t folder(const Release& r) { return static_cast<int64_t>(safefs::Size(store_->Dir("p", r.id)).bytes); }
};

TEST_F(LimitTest, OldestNonLiveGoFirst) {
  // Three releases of about 40 kB and a new one of 50 kB under a 100 kB
  // limit: the oldest that are not live go until the rest fits.
  struct Case {
    size_t live;
    std::vector<int64_t> left;
  } cases[] = {{2, {3, 4}}, {1, {2, 4}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.live);
    fs::remove_all(root_ + "/p");
    store_->max_bytes = 0;
    std::vector<Release> r = {sized("a", 40000), sized("b", 40000), sized("c", 40000)};
    fs::create_symlink("releases/" + r[c.live].id, root_ + "/p/current");
    store_->max_bytes = 100000;
    Release n = sized("n", 50000);
    EXPECT_EQ(n.seq, 4);
    EXPECT_THAT(seqs(), ::testing::ElementsAreArray(c.left));
  }
}

// A release is measured once, but its record's growth counts, and a folder
// made anew under the same id is measured again.
TEST_F(LimitTest, KeptSizesFollowTheFolder) {
  Release a = sized("a", 40000);
  fs::create_symlink("releases/" + a.id, root_ + "/p/current");
  Release b = sized("b", 40000);
  store_->max_bytes = 1;
  // Exactly what the two folders hold with a new release of 0 bytes.
  auto fits = [&](int64_t extra) {
    store_->max_bytes = folder(a) + folder(b) + extra;
    return store_->FitImage("p", b.id, 0);
  };
  EXPECT_TRUE(fits(0));
  ASSERT_TRUE(store_->SetCommit("p", a.id, std::string(2000, 'c'), "a longer record"));
  EXPECT_TRUE(fits(0));
  store_->max_bytes = folder(a) + folder(b) - 1;
  EXPECT_FALSE(store_->FitImage("p", b.id, 0)) << "the record grew";
  EXPECT_THAT(seqs(), ElementsAre(1, 2)) << "the live release stays";
  // b's folder made again, larger, under its id.
  std::string bdir = store_->Dir("p", b.id);
  std::string rec = read(bdir + "/release.json");
  fs::remove_all(bdir);
  fs::create_directories(bdir + "/output");
  std::ofstream(bdir + "/release.json") << rec;
  std::ofstream(bdir + "/output/blob") << std::string(60000, 'b');
  EXPECT_TRUE(fits(0));
  store_->max_bytes = folder(a) + folder(b) - 1;
  EXPECT_FALSE(store_->FitImage("p", b.id, 0));
}

TEST_F(LimitTest, TooBigWhenOnlyTheLiveIsLeft) {
  Release live = sized("a", 40000);
  ASSERT_TRUE(store_->Switch("p", live.id));
  store_->max_bytes = 100000;
  auto r = store_->Stage("p", source("n", {{"blob", std::string(70000, 'n')}}),
                         source("n", {{"blob", std::string(70000, 'n')}}), "image");
  ASSERT_FALSE(r);
  const auto* big = base::As<TooBigError>(r.error());
  ASSERT_NE(big, nullptr);
  EXPECT_EQ(big->Size(), 70000 + folder(live));
  EXPECT_EQ(big->Limit(), 100000);
  EXPECT_EQ(r.error().Message(), "releases: " + std::to_string(70000 + folder(live)) +
                                     " bytes with the live release, over the 100000 byte limit");
  EXPECT_THAT(seqs(), ElementsAre(1));

  // The app's own limit wins when it gives one; 0 falls back.
  store_->limit_for = [](const std::string&) { return int64_t{200000}; };
  EXPECT_TRUE(store_->Stage("p", source("n", {{"blob", std::string(70000, 'n')}}),
                            source("n", {{"blob", std::string(70000, 'n')}}), "image"));
  store_->limit_for = [](const std::string&) { return int64_t{0}; };
  EXPECT_FALSE(store_->Stage("p", source("m", {{"blob", std::string(70000, 'm')}}),
                             source("m", {{"blob", std::string(70000, 'm')}}), "image"));
  store_->max_bytes = 0;
  EXPECT_TRUE(store_->Stage("p", source("m", {{"blob", std::string(70000, 'm')}}),
                            source("m", {{"blob", std::string(70000, 'm')}}), "image"));
}

TEST_F(LimitTest, FitImageCountsImagesButNotItsOwn) {
  Release old = sized("a", 40000);
  Release live = sized("b", 40000);
  fs::create_symlink("releases/" + live.id, root_ + "/p/current");
  Release next = sized("c", 40000);
  Image im;
  im.size = 999999;  // the staged release's earlier image is not counted
  ASSERT_TRUE(store_->SetImage("p", next.id, im));
  store_->max_bytes = 100000 + folder(next) + folder(live);
  // Room for 100000 bytes of image once the old release is gone.
  ASSERT_TRUE(store_->FitImage("p", next.id, 100000));
  EXPECT_THAT(ids(), ElementsAre(live.id, next.id));
  // The live release's image counts: with it there is no room.
  Image live_im;
  live_im.size = 10;
  ASSERT_TRUE(store_->SetImage("p", live.id, live_im));
  store_->max_bytes = 100000 + folder(next) + folder(live) + 5;
  auto s = store_->FitImage("p", next.id, 100000);
  ASSERT_FALSE(s);
  EXPECT_NE(base::As<TooBigError>(s.error()), nullptr);
}

// A switch killed between any two of its steps leaves "current" a valid
// link to the old or the new release, and a later switch still works.
TEST_F(StoreTest, KilledSwitchLeavesAValidLink) {
  struct Case {
    std::string step;
    bool new_live;
  } cases[] = {{"", false}, {"link", false}, {"renamed", true}, {"pruned", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.step);
    fs::remove_all(root_ + "/p");
    std::vector<std::string> rel;
    for (int i = 1; i <= 4; i++) rel.push_back(stage(site("k" + std::to_string(i))).id);
    ASSERT_TRUE(store_->Switch("p", rel[1]));
    EXPECT_THAT(seqs(), ElementsAre(2, 3, 4));

    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      testing::SetSwitchHook([&](std::string_view step) {
        if (step == c.step) ::kill(::getpid(), SIGKILL);
      });
      if (c.step.empty()) ::kill(::getpid(), SIGKILL);  // before anything
      (void)store_->Switch("p", rel[3]);
      ::_exit(3);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the child was meant to die at " << c.step;

    std::string want = c.new_live ? rel[3] : rel[1];
    EXPECT_EQ(linkTarget(), "releases/" + want);
    auto cur = store_->Current("p");
    ASSERT_TRUE(IsOk(cur));
    EXPECT_TRUE(fs::exists(*cur + "/release.json"));
    EXPECT_TRUE(fs::exists(store_->Dir("p", rel[1])));  // the previous live release is never lost

    ASSERT_TRUE(store_->Switch("p", rel[1]));
    EXPECT_EQ(store_->CurrentID("p"), rel[1]);
  }
}

// What a crash in the middle of a stage or a switch leaves goes at the
// next start; releases, the live link and anything else stay.
TEST_F(StoreTest, SweepRemovesWhatAnInterruptedStageOrSwitchLeft) {
  Release live = stage(site("live"));
  ASSERT_TRUE(store_->Switch("p", live.id));
  const std::string app = root_ + "/p", rels = app + "/releases";
  fs::create_directories(rels + "/.new-123/source");
  std::ofstream(rels + "/.new-123/source/.env") << "SECRET=1";
  fs::create_symlink("/etc", rels + "/.new-123/source/etc");
  fs::create_directories(rels + "/.new-9");
  // A pruned release whose removal a crash cut short.
  fs::create_directories(rels + "/.old-42/output");
  std::ofstream(rels + "/.old-42/output/index.html") << "old";
  fs::create_symlink("releases/" + live.id, app + "/.current-0123456789ab");
  // Not the store's leftovers by their names.
  fs::create_directories(rels + "/.new-mine");
  fs::create_directories(rels + "/.old-mine");
  fs::create_directories(app + "/.current-notes");
  std::ofstream(app + "/notes");
  // Another app's staging folder reached through a link is not entered.
  fs::create_directories(tmp_ + "/elsewhere/releases/.new-5");
  fs::create_symlink(tmp_ + "/elsewhere", root_ + "/linked");

  ASSERT_TRUE(store_->Sweep());
  EXPECT_FALSE(fs::exists(rels + "/.new-123"));
  EXPECT_FALSE(fs::exists(rels + "/.new-9"));
  EXPECT_FALSE(fs::exists(rels + "/.old-42"));
  EXPECT_FALSE(fs::is_symlink(app + "/.current-0123456789ab"));
  EXPECT_TRUE(fs::exists("/etc/passwd"));
  EXPECT_TRUE(fs::exists(rels + "/.new-mine"));
  EXPECT_TRUE(fs::exists(rels + "/.old-mine"));
  EXPECT_TRUE(fs::exists(app + "/.current-notes"));
  EXPECT_TRUE(fs::exists(app + "/notes"));
  EXPECT_TRUE(fs::exists(tmp_ + "/elsewhere/releases/.new-5"));
  EXPECT_EQ(store_->CurrentID("p"), live.id);
  EXPECT_EQ(ids(), std::vector<std::string>{live.id});

  Store empty(tmp_ + "/no-projects-yet");
  EXPECT_TRUE(empty.Sweep());
}

TEST_F(StoreTest, PublishStagesAndSwitches) {
  auto r = store_->Publish("p", site("pub"));
  ASSERT_TRUE(IsOk(r));
  EXPECT_EQ(store_->CurrentID("p"), r->id);
  EXPECT_EQ(r->kind, "static");
  auto bad = store_->Publish("p", tmp_ + "/missing");
  ASSERT_FALSE(bad);
  EXPECT_EQ(store_->CurrentID("p"), r->id);
  std::string src = site("built");
  std::string out = source("built-out", {{"server.js", "x"}, {".next/BUILD_ID", "1"}});
  auto node = store_->PublishBuilt("p", src, out, "node");
  ASSERT_TRUE(IsOk(node));
  EXPECT_TRUE(fs::is_directory(store_->Dir("p", node->id) + "/output/.next/cache"));
  EXPECT_FALSE(node->safety);
  EXPECT_EQ(store_->CurrentID("p"), node->id);
}

}  // namespace
}  // namespace qv::releases
