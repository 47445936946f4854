/*
 * Checks how app records are written, loaded, changed and shown to callers. The plain tests call
 * the encoding, slug, name and update helpers directly. The fixture tests write record files under
 * the data root, set up cfg, doors or releases, and only then call Start, because loading reads
 * what is on disk at that moment. After that they ask the daemon through d, and several read the
 * file back to see that disk and memory agree. The last test makes its requests over the daemon's
 * own socket, as different local users.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <type_traits>

#include "base/files.h"
#include "cmd/qvd/daemon/daemon.h"
#include "cmd/qvd/daemon/testing/fixture_test.h"
#include "cmd/qvd/daemon/apps/upload_intake.h"
#include "core/api/server.h"
#include "qvd/keys/keys.h"
#include "testing/status.h"

namespace qv::daemon {
namespace {

// A view of the records exists only while the registry's lock is held: it is
// made by AppRegistry::Lock alone, so a function that takes one can't be
// reached without the lock.
static_assert(!std::is_constructible_v<AppRegistry::Locked, AppRegistry&>);
// An empty view would have no registry and no lock behind it, so that way in is closed too.
static_assert(!std::is_default_constructible_v<AppRegistry::Locked>);

using fixture::LocalUser;
using fixture::LogLines;
using ::testing::HasSubstr;

using fixture::As;
using fixture::CatErr;

class RegistryTest : public fixture::DaemonFixture {};

// The whole text is compared, so key order, indentation and the choice of which empty fields
// appear are all part of the format. The five empty strings of the source and unset parts such as
// protection are left out, while empty lists stay as [] and an empty tailscale address stays as
// "".
TEST(Record, NewAppFileHasEveryKeyInItsPlace) {
  Project p;
  p.id = "abcdefgh2345";
  p.name = "Blog";
  p.slug = "blog";
  p.source = Source{"folder", "/home/ann/blog", "", "", "", "", "", 1000, true};
  p.kind = "website";
  p.visibility = "public";
  p.machine.device_id = "dev1";
  p.preview_port = 47000;
  p.resources = api::SizeStandard;
  // was_public is an optional, so false is a recorded answer and is written. The start-up test
  // further down clears it to get the unset state.
  p.was_public = false;
  EXPECT_EQ(EncodeProject(p), R"({
  "id": "abcdefgh2345",
  "name": "Blog",
  "slug": "blog",
  "source": {
    "kind": "folder",
    "path": "/home/ann/blog",
    "owner": 1000,
    "owner_recorded": true
  },
  "kind": "website",
  "visibility": "public",
  "updates": {
    "git_push": false,
    "set": false
  },
  "domains": [],
  "keys": [],
  "machine": {
    "device_id": "dev1",
    "start_on_boot": false
  },
  "frontdoor": {
    "tailscale": ""
  },
  "preview_port": 47000,
  "resources": {
    "cpus": 2,
    "ram_mb": 2048,
    "disk_mb": 4096
  },
  "was_public": false
})");
}

TEST(Record, ReadingPutsKeysInOrderAndDropsUnknownOnes) {
  struct Case {
    std::string places;
    std::string written;
  };
  // "all" and a list are two forms of the same key. Any other text seen here, such as "every
  // place", is read as "all", while an empty list stays an empty list and doesn't turn into "all".
  const Case cases[] = {
      {R"("all")", R"("all")"},
      {R"("every place")", R"("all")"},
      {"[]", "[]"},
      {R"(["p1","p2"])", "[\n      \"p1\",\n      \"p2\"\n    ]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.places);
    // The keys are shuffled on purpose, at the top and inside protection. net_index is 0 here and
    // must still be written, whereas a record that never had it leaves it out, so zero and absent
    // are different values.
    std::string in = R"({"net_index": 0, "zzz": {"a": 1}, "name": "Shop", "id": "aaaaaaaaaaaa",
      "protection": {"schedule": "nightly", "places": )" +
                     c.places + R"(, "level": "backed_up"},
      "job_runs": {"sync": {"started_at": "2026-12-15T10:00:00.5Z"}}, "offline": true,
      "keys_wait": {"missing": ["API_KEY"], "required": ["API_KEY"], "codev": {"Kind": "codev", "Apps": ["aaaaaaaaaaaa"]}}})";
    auto p = DecodeProject(in);
    ASSERT_TRUE(IsOk(p));
    std::string out = EncodeProject(*p);
    EXPECT_THAT(out, ::testing::Not(HasSubstr("zzz")));
    // Keys come in the record's own order, whatever order the file had.
    std::vector<std::string> order = {"\"id\"", "\"name\"", "\"slug\"", "\"source\"", "\"preview_port\"",
                                      "\"net_index\": 0", "\"offline\": true", "\"protection\"", "\"keys_wait\"",
                                      "\"job_runs\""};
    // Each search starts where the last key was found. A key that stands only earlier in the text
    // gives npos, so the loop proves order as well as presence.
    size_t at = 0;
    for (const auto& k : order) {
      size_t pos = out.find(k, at);
      ASSERT_NE(pos, std::string::npos) << k << " missing or out of order in\n" << out;
      at = pos;
    }
    // The input has schedule before places and the output has them the other way round, so the
    // fixed order holds inside nested objects too. A list is spread over lines, one entry each.
    EXPECT_THAT(out, HasSubstr("\"places\": " + c.written + ",\n    \"schedule\": \"nightly\""));
    // The newline right after the closing quote shows that no comma follows: the run has no
    // further keys, so its empty fields were left out. The half second keeps its one digit.
    EXPECT_THAT(out, HasSubstr("\"started_at\": \"2026-12-15T10:00:00.5Z\"\n"));
    // The input's codev part has no expiry. The missing time is written as year 1, not dropped.
    EXPECT_THAT(out, HasSubstr("\"Expires\": \"0001-01-01T00:00:00Z\""));
    // What is written reads back to the same text.
    auto again = DecodeProject(out);
    ASSERT_TRUE(again);
    // Compares text with text, so a second pass through decode and encode must change nothing.
    // Without that, a record could shift a little at each rewrite.
    EXPECT_EQ(EncodeProject(*again), out);
  }
}

TEST(Texts, SizesAndSlugs) {
  // Below 1024 the number stays in MB. From 1024 it is divided by 1024 and shown with a decimal
  // only when there is one: 1536 / 1024 gives 1.5, 1024 gives plain 1.
  EXPECT_EQ(MBText(1023), "1023 MB");
  EXPECT_EQ(MBText(1024), "1 GB");
  EXPECT_EQ(MBText(1536), "1.5 GB");
  EXPECT_EQ(MBText(2560), "2.5 GB");
  struct Case {
    std::string name;
    std::set<std::string> taken;
    std::string slug;
  };
  // Letters outside ASCII are dropped, a run of other characters becomes one dash, and dashes at
  // the ends go; a name with nothing left becomes "app". The dashboard's name counts as taken even
  // when the set is empty. The limit of 40 includes the suffix: 45 letters are cut to 40, and when
  // that is taken, to 38 plus "-2".
  const Case cases[] = {
      {"My Blog!", {}, "my-blog"},
      {"--Café  au lait--", {}, "caf-au-lait"},
      {"日本", {}, "app"},
      {"blog", {"blog"}, "blog-2"},
      {"blog", {"blog", "blog-2"}, "blog-3"},
      {"quorvane-dashboard", {}, "quorvane-dashboard-2"},
      {std::string(45, 'a'), {}, std::string(40, 'a')},
      {std::string(45, 'a'), {std::string(40, 'a')}, std::string(38, 'a') + "-2"},
  };
  for (const auto& c : cases) {
    // SlugFor learns what is taken only through this callback, so it can ask again for each
    // suffix: with "blog" and "blog-2" taken it ends at "blog-3".
    EXPECT_EQ(SlugFor(c.name, [&](const std::string& s) { return c.taken.count(s) > 0; }), c.slug) << c.name;
  }
}

TEST(Names, MatchUnderSimpleCaseFolding) {
  struct Case {
    std::string a, b;
    bool same;
  };
  // Simple folding maps one code point to one, so pairs that would need a longer text stay
  // different. Bytes that aren't valid UTF-8 are compared as they are: were they all read as one
  // replacement character, the last pair would match.
  const Case cases[] = {
      {"Blog", "BLOG", true},
      {"Blog", "Blog2", false},
      {"Ærøskøbing", "ÆRØSKØBING", true},
      {"ΣΑΣ", "σας", true},           // final sigma folds like sigma
      {"\u212A", "k", true},          // the Kelvin sign is a K
      {"ǅ", "ǆ", true},              // a title-case digraph
      {"Ａpp", "ａPP", true},         // full-width letters
      {"straße", "STRASSE", false},   // simple folding does not expand ß
      {"İstanbul", "istanbul", false},  // the dotted capital I has only a full folding
      {"caf\xc3", "caf\xc3", true},   // the same invalid byte
      {"caf\xc3", "caf\xc4", false},
  };
  for (const auto& c : cases) EXPECT_EQ(NameFold(c.a, c.b), c.same) << c.a << " / " << c.b;
}

TEST_F(RegistryTest, LoadFillsMissingSlugsAndKeepsBadFilesUntouched) {
  // This app has the lower id and no slug, and its name gives "my-blog", which the next app
  // already holds. Filling slugs while still reading the records in id order would give the same
  // slug to both.
  Project no_slug = App("aaaaaaaaaaaa", "My Blog");
  no_slug.slug.clear();
  WriteRecord(no_slug);
  Project taken = App("bbbbbbbbbbbb", "my blog");
  taken.slug = "my-blog";
  WriteRecord(taken);
  // Old enough that a rewrite would show.
  struct timespec old[2] = {{1000, 0}, {1000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, RecordPath(taken.id).c_str(), old, 0), 0);
  // Valid JSON, but the id inside differs from the folder it is stored in. Such a record is
  // refused as a whole.
  const std::string misnamed = EncodeProject(App("dddddddddddd", "Other"));
  WriteRecord("cccccccccccc", misnamed);
  WriteRecord("eeeeeeeeeeee", "{not json");
  ASSERT_TRUE(base::MkdirAll(RecordPath("ffffffffffff"), 0755));  // a folder where the file should be
  ASSERT_TRUE(base::MkdirAll(cfg.data_root + "/projects/gggggggggggg", 0755));  // no record at all

  Start();
  auto a = d->apps().Get("aaaaaaaaaaaa");
  ASSERT_TRUE(a);
  // The taken slug is avoided, and the record is written back with it.
  EXPECT_EQ(a->slug, "my-blog-2");
  // The filled slug must reach the disk, or the app could get another one at the next start.
  EXPECT_EQ(base::ReadFile(RecordPath("aaaaaaaaaaaa"), 1 << 20).value(), EncodeProject(*a));
  struct stat st{};
  ASSERT_EQ(::stat(RecordPath(taken.id).c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, 1000) << "a record with a slug was rewritten";
  EXPECT_TRUE(d->apps().Get("bbbbbbbbbbbb"));

  // dddddddddddd is in the list because the misnamed record must not turn up under the id it names
  // either. The other four are the folders themselves, and all answer not found.
  for (const std::string id : {"cccccccccccc", "dddddddddddd", "eeeeeeeeeeee", "ffffffffffff", "gggggggggggg"}) {
    auto got = d->apps().Get(id);
    ASSERT_FALSE(got) << id;
    EXPECT_TRUE(base::Is(got.error(), api::ErrNotFound));
  }
  // Skipped, said with the path, and left as they were.
  EXPECT_TRUE(log.Contains("qvd: app record " + RecordPath("cccccccccccc") + " skipped: it names the app \"dddddddddddd\""));
  EXPECT_TRUE(log.Contains("qvd: app record " + RecordPath("eeeeeeeeeeee") + " skipped: json: "));
  EXPECT_TRUE(log.Contains("qvd: app record " + RecordPath("ffffffffffff") + " skipped: "));
  // A project folder without a record is passed over in silence, unlike one whose record can't be
  // read.
  EXPECT_FALSE(log.Contains("gggggggggggg"));
  EXPECT_EQ(base::ReadFile(RecordPath("cccccccccccc"), 1 << 20).value(), misnamed);
  EXPECT_EQ(base::ReadFile(RecordPath("eeeeeeeeeeee"), 1 << 20).value(), "{not json");
}

TEST_F(RegistryTest, StartRecordsTheOwnersOfPathSources) {
  dir.Write("site/index.html", "x");
  // Handing a folder to another uid takes root's rights, so without them the test stops here.
  ASSERT_EQ(::chown((dir / "site").c_str(), 1234, 1234), 0);
  Project folder = App("aaaaaaaaaaaa", "Site");
  // The last two values are the owner and whether it was recorded. With 0 and false the start must
  // look at the folder itself, and finds 1234.
  folder.source = Source{"folder", dir / "site", "", "", "", "", "", 0, false};
  Project gone = App("bbbbbbbbbbbb", "Gone");
  // This path doesn't exist, so there is no owner to find. The record keeps owner 0 and is still
  // marked as recorded.
  gone.source = Source{"folder", dir / "gone", "", "", "", "", "", 0, false};
  Project known = App("cccccccccccc", "Known");
  // An owner other than 0 is kept although the path belongs to 1234; only the missing mark is
  // added.
  known.source = Source{"file", dir / "site", "", "", "", "", "", 77, false};
  for (const auto& p : {folder, gone, known}) WriteRecord(p);
  Start();
  EXPECT_EQ(d->apps().Get("aaaaaaaaaaaa")->source.owner, 1234);
  EXPECT_EQ(d->apps().Get("bbbbbbbbbbbb")->source.owner, 0);
  EXPECT_EQ(d->apps().Get("cccccccccccc")->source.owner, 77);
  for (const std::string id : {"aaaaaaaaaaaa", "bbbbbbbbbbbb", "cccccccccccc"}) {
    EXPECT_TRUE(d->apps().Get(id)->source.owner_recorded) << id;
    EXPECT_THAT(base::ReadFile(RecordPath(id), 1 << 20).value(), HasSubstr("\"owner_recorded\": true")) << id;
  }
}

TEST_F(RegistryTest, StartMarksWhichAppsWerePublicAndCaptionsTheirKind) {
  struct Case {
    std::string id, kind, release_json;  // no release when empty
    bool was_public;
    std::string caption_kind, label;
  };
  // What counts is that a release exists, not that it can be read. cccccccccccc has a broken
  // release.json and is still marked as public, with the caption falling back to Dockerfile
  // because no stack is known. Without a release the caption is empty, even though the record says
  // website.
  const Case cases[] = {
      {"aaaaaaaaaaaa", "website", "", false, "", ""},
      {"bbbbbbbbbbbb", "image", R"({"kind": "image", "image": {"ref": "x", "stack": "python"}})", true, "image",
       "Web app · Python"},
      {"cccccccccccc", "image", "{not json", true, "image", "Web app · Dockerfile"},
      {"dddddddddddd", "node", R"({"kind": "node"})", true, "node", "Web app · Node"},
      {"eeeeeeeeeeee", "static", R"({"kind": "static"})", true, "static", "Website · static"},
  };
  for (const auto& c : cases) {
    Project p = App(c.id, c.id);
    p.kind = c.kind;
    // Clears the answer so that Start has to work it out. A value left here would hide whether it
    // did.
    p.was_public.reset();
    WriteRecord(p);
    if (c.release_json.empty()) continue;
    MakeRelease(c.id);
    // Written after MakeRelease, so that the case's own text is what Start finds. The path under
    // dir must lead to the same place as cfg.data_root, which the check of the output folder
    // relies on as well.
    dir.Write("data/projects/" + c.id + "/releases/1-ab/release.json", c.release_json);
  }
  Start();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    auto p = d->apps().Get(c.id);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->was_public, std::optional<bool>(c.was_public));
    EXPECT_THAT(base::ReadFile(RecordPath(c.id), 1 << 20).value(),
                HasSubstr(c.was_public ? "\"was_public\": true" : "\"was_public\": false"));
    api::Project v = d->views().View(*p);
    EXPECT_EQ(v.kind, c.caption_kind);
    EXPECT_EQ(v.kind_label, c.label);
    auto out = d->releases().Output(c.id);
    EXPECT_EQ(out.has_value(), !c.release_json.empty());
    if (out) {
      EXPECT_EQ(*out, cfg.data_root + "/projects/" + c.id + "/releases/1-ab/output");
    }
  }
}

// updates.set says whether the owner chose. While it is false, git_push is ignored and a git app
// counts as on; once it is true, git_push decides. For a folder the answer is off even with both
// set to true, since the kind is a condition of its own.
TEST(Record, GitPushIsOnForGitAppsUnlessTheOwnerChose) {
  struct Case {
    std::string kind;
    bool set, git_push, on;
  };
  const Case cases[] = {
      {"git", false, false, true}, {"git", true, false, false}, {"git", true, true, true}, {"folder", true, true, false},
  };
  for (const auto& c : cases) {
    Project p;
    p.source.kind = c.kind;
    p.updates.set = c.set;
    p.updates.git_push = c.git_push;
    EXPECT_EQ(GitPushOn(p), c.on) << c.kind << " set=" << c.set << " git_push=" << c.git_push;
  }
}

TEST_F(RegistryTest, ManyWritersLoseNothing) {
  WriteRecord(App("aaaaaaaaaaaa", "Blog"));
  Start();
  // 8 threads with 40 changes each must leave 320 keys. Every key has its own name, such as K3_17,
  // so the count shows whether one change overwrote another.
  constexpr int kThreads = 8, kEach = 40;
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t) {
    // t is copied because the loop changes it while the thread runs. The other names are
    // references, which hold because the threads are joined before the test leaves this scope.
    ts.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // Update must keep reading, changing and saving together as one step. If two threads could
        // start from the same copy of the record, the later save would drop the other's key.
        base::Status st = d->apps().Update("aaaaaaaaaaaa", [&](Project& p) {
          p.keys.push_back({"K" + std::to_string(t) + "_" + std::to_string(i), "private"});
        });
        EXPECT_TRUE(st);
      }
    });
  }
  for (auto& t : ts) t.join();
  auto p = d->apps().Get("aaaaaaaaaaaa");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->keys.size(), size_t{kThreads * kEach});
  // Memory alone could be right while an older save landed last. Reading the file shows that the
  // final write holds all 320 keys.
  auto disk = DecodeProject(base::ReadFile(RecordPath("aaaaaaaaaaaa"), 1 << 20).value());
  ASSERT_TRUE(disk);
  EXPECT_EQ(disk->keys.size(), size_t{kThreads * kEach});
}

TEST_F(RegistryTest, UpdateIfWritesOnlyAChangeAndUnknownAppsRunNothing) {
  WriteRecord(App("aaaaaaaaaaaa", "Blog"));
  Start();
  struct timespec old[2] = {{1000, 0}, {1000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, RecordPath("aaaaaaaaaaaa").c_str(), old, 0), 0);
  // The function returns whether it changed anything. False still gives success but skips the
  // write, which the file's old time shows.
  ASSERT_TRUE(d->apps().UpdateIf("aaaaaaaaaaaa", [](Project&) { return false; }));
  struct stat st{};
  ASSERT_EQ(::stat(RecordPath("aaaaaaaaaaaa").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, 1000);
  ASSERT_TRUE(d->apps().UpdateIf("aaaaaaaaaaaa", [](Project& p) {
    p.priority = "high";
    return true;
  }));
  EXPECT_THAT(base::ReadFile(RecordPath("aaaaaaaaaaaa"), 1 << 20).value(), HasSubstr("\"priority\": \"high\""));
  // For an unknown id the function must not run at all, so a caller's side effects don't happen
  // for an app that isn't there.
  bool ran = false;
  base::Status st2 = d->apps().Update("zzzzzzzzzzzz", [&](Project&) { ran = true; });
  ASSERT_FALSE(st2);
  EXPECT_TRUE(base::Is(st2.error(), api::ErrNotFound));
  EXPECT_FALSE(ran);
}

TEST_F(RegistryTest, CoDeveloperRoomCountsItsAppsAndMemory) {
  // Three apps made by the same co-developer, 1024 MB each, give 3 apps and 3072 MB as the
  // starting point for all sums below.
  for (const std::string id : {"aaaaaaaaaaaa", "bbbbbbbbbbbb", "cccccccccccc"}) {
    Project p = App(id, id);
    p.made_by = MadeBy{"cd_1", "Sam"};
    p.resources = api::Resources{1, 1024, 0, 0, 0};
    WriteRecord(p);
  }
  Start();
  api::Grant g;
  g.kind = "codev";
  g.codev = "cd_1";
  g.max_apps = 4;
  // Holds the registry's lock until the test ends, so the checks below all go through this view.
  auto apps = d->apps().Lock();
  // The empty id stands for an app still to be made, and the 1 counts it: 3 + 1 fits a limit of 4.
  // With the limit at 3 the same call is refused.
  EXPECT_TRUE(CodevRoom(apps, "", 2048, 1, -1, g));
  g.max_apps = 3;
  base::Status full = CodevRoom(apps, "", 2048, 1, -1, g);
  ASSERT_FALSE(full);
  const auto* e = base::As<errors::Error>(full.error());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->id, "QV-TOKENS-015");
  EXPECT_EQ(e->sentence, "This co-dev token can have 3 apps; it has 3 apps. Nothing changed.");
  // A change of one app's size: it counts once, with its new memory.
  g.max_apps = 0;
  g.max_memory_mb = 3000;
  // Naming an existing app replaces its memory in the sum: 2 x 1024 + 512 = 2560, which fits 3000.
  // The next call makes it 2 x 1024 + 1024 = 3072, which doesn't. A max_apps of 0 sets no limit on
  // the count.
  EXPECT_TRUE(CodevRoom(apps, "aaaaaaaaaaaa", 512, 0, -1, g));
  base::Status mem = CodevRoom(apps, "aaaaaaaaaaaa", 1024, 0, -1, g);
  ASSERT_FALSE(mem);
  EXPECT_EQ(base::As<errors::Error>(mem.error())->sentence,
            "This co-dev token can have 2.9 GB of memory; it has 3 GB of memory. Nothing changed.");
}

TEST_F(RegistryTest, ViewRendersEachState) {
  struct Case {
    std::string name;
    std::function<void(Project&)> set;
    bool release;
    std::optional<DoorView> door;
    std::string state;
    std::string address;
    std::string error;  // the id of the error shown
  };
  const DoorView online{"online", "https://blog.tail.ts.net", std::nullopt, false};
  // The rows settle which fact wins. Without a release an app is "added" whatever else is set,
  // except that a failed publish makes it a "problem". With one, offline and paused both show as
  // offline and hide the address even when the door is open, while a crash changes the state but
  // keeps the address. A live domain makes an app public without any door.
  const Case cases[] = {
      {"no release", [](Project&) {}, false, online, "added", "", ""},
      {"no release, offline and crashed", [](Project& p) { p.offline = true; p.crash = CatErr("QV-START-001"); },
       false, std::nullopt, "added", "", ""},
      {"first publish failed", [](Project& p) { p.last_error = CatErr("QV-BUILD-001"); }, false, std::nullopt,
       "problem", "", "QV-BUILD-001"},
      {"released, no door", [](Project&) {}, true, std::nullopt, "preview", "", ""},
      {"online and public", [](Project&) {}, true, online, "public", "https://blog.tail.ts.net", ""},
      {"online behind the password", [](Project& p) { p.visibility = "password"; }, true, online, "password",
       "https://blog.tail.ts.net", ""},
      {"taken offline", [](Project& p) { p.offline = true; }, true, online, "offline", "", ""},
      {"crashed", [](Project& p) { p.crash = CatErr("QV-START-001"); }, true, online, "problem",
       "https://blog.tail.ts.net", "QV-START-001"},
      {"paused for another app", [](Project& p) { p.paused_by = api::PausedBy{"bbbbbbbbbbbb", "Shop"}; }, true,
       online, "offline", "", ""},
      {"live on its own domain", [](Project& p) { p.domains.push_back({"blog.example", true, false, "live", "", false}); },
       true, std::nullopt, "public", "https://blog.example", ""},
      {"a disk warning shows when nothing else does",
       [](Project& p) { p.disk_warning = CatErr("QV-RESOURCES-004"); }, true, std::nullopt, "preview", "",
       "QV-RESOURCES-004"},
  };
  int n = 0;
  std::vector<Project> apps;
  for (const auto& c : cases) {
    // Builds the id from one letter repeated twelve times, a different letter for each case. There
    // are sixteen letters, so the table can't grow past that without a longer string. The app
    // added at the end uses q, which is not among them.
    std::string id(12, "abcdefghijklmnop"[n++]);
    Project p = App(id, "Blog");
    c.set(p);
    WriteRecord(p);
    if (c.release) MakeRelease(id);
    if (c.door) doors->doors[id] = *c.door;
    apps.push_back(p);
  }
  doors->domain_address["blog.example"] = "https://blog.example";
  // The usage loop's first pass puts back a pause whose holder is not
  // making room, which would race the view of the paused app.
  parts.loops.usage = [](const base::Context&) {};
  Start();
  for (size_t i = 0; i < apps.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    auto v = d->views().One(apps[i].id);
    ASSERT_TRUE(v);
    EXPECT_EQ(v->state, c.state);
    EXPECT_EQ(v->address, c.address);
    // No error is compared as an empty id, so the rows that expect none also fail when one shows
    // up.
    EXPECT_EQ(v->error ? v->error->id : "", c.error);
    EXPECT_EQ(v->release.empty(), !c.release);
  }
  // Offline while waiting for keys is not the owner's doing.
  MakeRelease("qqqqqqqqqqqq");
  auto waiting = App("qqqqqqqqqqqq", "Keys");
  waiting.offline = true;
  waiting.keys_wait.emplace();
  waiting.keys_wait->required = {"API_KEY"};
  waiting.keys_wait->missing = {"API_KEY"};
  // This app has a release on disk but was never written as a record. View works from the Project
  // it is given, so the registry doesn't have to know it.
  api::Project v = d->views().View(waiting);
  EXPECT_EQ(v.state, "offline");
  EXPECT_EQ(v.waiting_for_keys, std::vector<std::string>{"API_KEY"});
  EXPECT_FALSE(v.taken_offline);
}

TEST_F(RegistryTest, ListSortsByNameThenIdAndPasswordComesFromTheSecrets) {
  WriteRecord(App("bbbbbbbbbbbb", "Blog"));
  // Name and id are sorted as one joined text with nothing between them. This app gives "Blog2"
  // and eleven a's, the next one "Blog2" and twelve, so this one comes first although its name is
  // shorter. A digit sorts before a letter, which puts the other Blog last.
  WriteRecord(App("2aaaaaaaaaaa", "Blog"));
  WriteRecord(App("aaaaaaaaaaaa", "Blog2"));
  WriteRecord(App("cccccccccccc", "Apple"));
  Start();
  std::vector<std::string> ids;
  for (const auto& p : d->views().All()) ids.push_back(p.id);
  // "Blog" + "2aa..." sorts before "Blog2" + "aaa...", which sorts before "Blog" + "bbb...".
  EXPECT_EQ(ids, (std::vector<std::string>{"cccccccccccc", "2aaaaaaaaaaa", "aaaaaaaaaaaa", "bbbbbbbbbbbb"}));
  ASSERT_TRUE(d->secrets().Set("bbbbbbbbbbbb", "GATE_PASSWORD", "private", "able-acid-aged-also"));
  EXPECT_EQ(d->views().Password("bbbbbbbbbbbb").value(), "able-acid-aged-also");
  // An app without a password answers with success and an empty text, while an unknown app is an
  // error.
  EXPECT_EQ(d->views().Password("cccccccccccc").value(), "");
  EXPECT_FALSE(d->views().Password("zzzzzzzzzzzz"));
}

TEST_F(RegistryTest, NamesFindTheEmptyAppFirstAndPassOverOthersApps) {
  Project blog = App("cccccccccccc", "Blog", 1001);
  // The same name in other letters, with a higher id than the app that has code. It can be found
  // first only because its source is empty.
  Project empty = App("dddddddddddd", "BLOG", 1001);
  empty.source = Source{"empty", "", "", "", "", "", "", 1001, false};
  Project other = App("aaaaaaaaaaaa", "blog", 1002);
  for (const auto& p : {blog, empty, other}) WriteRecord(p);
  Start();
  auto m = d->adding().NameMatch(As(1001), "bLoG");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->id, "dddddddddddd");
  // Another user's app is passed over; root may publish into any of them.
  ASSERT_TRUE(d->adding().NameMatch(As(1002), "BLOG"));
  EXPECT_EQ(d->adding().NameMatch(As(1002), "BLOG")->id, "aaaaaaaaaaaa");
  EXPECT_FALSE(d->adding().NameMatch(As(1003), "blog"));
  // Root's search covers all three apps, and the empty one still comes before aaaaaaaaaaaa, which
  // has the lowest id.
  EXPECT_EQ(d->adding().NameMatch(As(0), "blog")->id, "dddddddddddd");
  // An app token that does not list the app finds nothing.
  api::Grant g;
  g.kind = "app";
  g.apps = {"zzzzzzzzzzzz"};
  EXPECT_FALSE(d->adding().NameMatch(api::WithGrant(As(1001), g), "blog"));
  // A context without a caller must not be taken for root, who would find an app here.
  EXPECT_FALSE(d->adding().NameMatch(base::Context::Background(), "blog"));

  // By name: the empty app is filled with the new source...
  api::AddRequest req;
  Source src{"folder", "/home/u/blog", "", "", "", "", "", 1001, true};
  auto filled = d->adding().ByName(As(1001), "blog", req, src);
  ASSERT_TRUE(IsOk(filled));
  EXPECT_EQ(filled->id, "dddddddddddd");
  // ByName keeps the id and replaces the source in the record, so a second publish under this name
  // finds no empty app any more.
  EXPECT_EQ(d->apps().Get("dddddddddddd")->source, src);
  // ...and once it has code, the same name is the exists answer.
  auto exists = d->adding().ByName(As(1001), "BLOG", req, Source{"folder", "/home/u/b2", "", "", "", "", "", 1001, true});
  ASSERT_FALSE(exists);
  const auto* ex = base::As<api::ExistsError>(exists.error());
  ASSERT_NE(ex, nullptr);
  EXPECT_EQ(ex->error().id, "QV-BUILD-013");
  // Both of the user's apps now match and neither is empty. The one named is cccccccccccc, and its
  // source is put into the sentence so the user can tell which app is meant.
  EXPECT_EQ(ex->exists().project, "cccccccccccc");
  EXPECT_EQ(ex->exists().source, "/srv/Blog");
  EXPECT_THAT(ex->error().sentence, HasSubstr("called Blog (from /srv/Blog)"));
}

TEST_F(RegistryTest, PublishRightsAndReach) {
  Project mine = App("aaaaaaaaaaaa", "Mine", 1001);
  Project restored = App("bbbbbbbbbbbb", "Old", 0);
  // A restored app has no path and no owner of its own, so the usual question of who owns the
  // source can't be answered for it.
  restored.source = Source{"backup", "", "", "", "", "", "", 0, false};
  for (const auto& p : {mine, restored}) WriteRecord(p);
  // Has to be set before Start, since the daemon is started with this cfg.
  cfg.api_user_uid = 1005;
  Start();
  struct Case {
    std::string what;
    base::Context ctx;
    const Project* app;
    bool may;
    std::string reason;
  };
  api::Grant master;
  master.kind = "master";
  api::Grant machine;
  machine.kind = "machine";
  api::Grant app_token;
  app_token.kind = "app";
  app_token.apps = {"bbbbbbbbbbbb"};
  // A token can narrow or widen what its user may do. The app token keeps uid 1001 out of an app
  // that uid owns, while the master token lets the same uid into a restored app it doesn't own. A
  // machine token may publish to a restored app only when the call doesn't come in as "machine:x".
  // The reason is checked word for word, even where an empty source leaves a gap in it.
  const Case cases[] = {
      {"owner", As(1001), &mine, true, ""},
      {"root", As(0), &mine, true, ""},
      {"another user", As(1002), &mine, false, "uid 1002 doesn't own it (its source /srv/Mine)"},
      {"no caller", base::Context::Background(), &mine, false, "no caller"},
      {"app token elsewhere", api::WithGrant(As(1001), app_token), &mine, false, "the token doesn't reach it"},
      {"master token, restored, online", api::WithGrant(As(1001, 0, "remote:x"), master), &restored, true, ""},
      {"machine token, restored, online", api::WithGrant(As(1001, 0, "machine:x"), machine), &restored, false,
       "a restored app takes a source on the computer only"},
      {"machine token, restored, here", api::WithGrant(As(1001), machine), &restored, true, ""},
      {"API user, restored", As(1005), &restored, true, ""},
      {"other user, restored", As(1001), &restored, false, "uid 1001 doesn't own it (its source )"},
  };
  for (const auto& c : cases) {
    Verdict v = MayPublish(c.ctx, *c.app, d->uploads().owners());
    EXPECT_EQ(v.ok, c.may) << c.what;
    EXPECT_EQ(v.reason, c.reason) << c.what;
  }
  EXPECT_TRUE(ReachApp(As(1001), d->apps(), "aaaaaaaaaaaa", d->uploads().owners()));
  EXPECT_FALSE(ReachApp(As(1002), d->apps(), "aaaaaaaaaaaa", d->uploads().owners()));
  EXPECT_TRUE(ReachApp(As(1005, 0, "remote:s"), d->apps(), "bbbbbbbbbbbb", d->uploads().owners()));
  EXPECT_FALSE(ReachApp(As(1001), d->apps(), "bbbbbbbbbbbb", d->uploads().owners()));
  // Root reaches every app that exists, but an unknown id is still refused because there is no
  // record to judge.
  EXPECT_FALSE(ReachApp(As(0), d->apps(), "zzzzzzzzzzzz", d->uploads().owners()));
  EXPECT_TRUE(Admin(As(1005), d->cfg().api_user_uid));
  EXPECT_FALSE(Admin(base::Context::Background(), d->cfg().api_user_uid));
}

// The running daemon over its own socket: status, the list as each caller
// may see it, and the reach gate.
TEST_F(RegistryTest, SocketAnswersStatusAndListsAppsByReach) {
  if (!fixture::HaveCurl()) GTEST_SKIP() << "curl is not installed";
  // Real accounts are needed because Call takes a uid and gid, and the daemon answers each caller
  // by uid.
  LocalUser ann, admin;
  if (!ann.Valid() || !admin.Valid()) GTEST_SKIP() << "needs root and useradd to make local users";
  cfg.group_gid = ann.gid();
  cfg.api_user_uid = admin.uid();
  WriteRecord(App("aaaaaaaaaaaa", "Anns", ann.uid()));
  WriteRecord(App("bbbbbbbbbbbb", "Roots", 0));
  Start();
  const std::string sock = cfg.run_dir + "/daemon.sock";

  // Without a uid, Call runs as the test's own user. Making the accounts took root, so this is
  // root's view.
  auto st = fixture::Call(sock, "GET", "/v1/status");
  ASSERT_EQ(st.status, 200) << st.body.dump();
  EXPECT_EQ(st.body["version"], "1.0.15");
  EXPECT_EQ(st.body["projects"], 2);
  EXPECT_EQ(st.body["host"]["default"]["ram_mb"], 2048);

  auto all = fixture::Call(sock, "GET", "/v1/projects");
  ASSERT_EQ(all.status, 200);
  ASSERT_EQ(all.body["projects"].size(), 2u);
  EXPECT_EQ(all.body["projects"][0]["id"], "aaaaaaaaaaaa");
  EXPECT_EQ(all.body["projects"][1]["path"], "/srv/Roots");

  auto hers = fixture::Call(sock, "GET", "/v1/projects", "", ann.uid(), ann.gid());
  ASSERT_EQ(hers.status, 200) << hers.body.dump();
  ASSERT_EQ(hers.body["projects"].size(), 2u);
  EXPECT_EQ(hers.body["projects"][0]["id"], "aaaaaaaaaaaa");
  // The whole object is compared: for an app she doesn't reach, ann gets the name and state and
  // nothing more, so no id and no path.
  EXPECT_EQ(hers.body["projects"][1], (nlohmann::ordered_json{{"name", "Roots"}, {"state", "added"}}));

  // The API user is the computer's admin and sees every app in full (its
  // access to the socket comes by the socket's ACL).
  auto admins = fixture::Call(sock, "GET", "/v1/projects", "", admin.uid(), admin.gid());
  ASSERT_EQ(admins.status, 200) << admins.body.dump();
  EXPECT_EQ(admins.body["projects"][1]["path"], "/srv/Roots");
  EXPECT_EQ(fixture::Call(sock, "GET", "/v1/projects/aaaaaaaaaaaa", "", admin.uid(), admin.gid()).status, 200);

  auto refused = fixture::Call(sock, "GET", "/v1/projects/bbbbbbbbbbbb", "", ann.uid(), ann.gid());
  // An app out of reach is answered with 404, not as forbidden, so the reply doesn't confirm that
  // it exists. The true reason goes to the log, with the uid and the app.
  EXPECT_EQ(refused.status, 404);
  EXPECT_EQ(refused.body["id"], "QV-MACHINE-024");
  EXPECT_TRUE(log.Contains("api: GET /v1/projects/{id} refused: uid " + std::to_string(ann.uid()) +
                           " doesn't reach app \"bbbbbbbbbbbb\""));
  auto own = fixture::Call(sock, "GET", "/v1/projects/aaaaaaaaaaaa", "", ann.uid(), ann.gid());
  EXPECT_EQ(own.status, 200);
  EXPECT_EQ(own.body["state"], "added");
  auto roots = fixture::Call(sock, "GET", "/v1/projects/bbbbbbbbbbbb");
  EXPECT_EQ(roots.status, 200);

  // Set directly in the running daemon, then read over the socket by the app's owner, who is
  // neither root nor the API user.
  ASSERT_TRUE(d->secrets().Set("aaaaaaaaaaaa", "GATE_PASSWORD", "private", "able-acid-aged-also"));
  auto pw = fixture::Call(sock, "GET", "/v1/projects/aaaaaaaaaaaa/password", "", ann.uid(), ann.gid());
  EXPECT_EQ(pw.status, 200);
  EXPECT_EQ(pw.body["password"], "able-acid-aged-also");

  // Publishing waits for the sandbox check, which has not run here.
  auto publish = fixture::Call(sock, "POST", "/v1/projects/aaaaaaaaaaaa/publish");
  EXPECT_EQ(publish.body["id"], "QV-MACHINE-011");
  // An app nobody visited yet has an empty visitor list.
  auto visitors = fixture::Call(sock, "GET", "/v1/projects/aaaaaaaaaaaa/visitors");
  EXPECT_EQ(visitors.status, 200);
  EXPECT_TRUE(visitors.body["visitors"].empty());
}

}  // namespace
}  // namespace qv::daemon
