// An app's size: the bounds of this computer, the copies rules, what a
// token may change, and that a refusal leaves the record as it was.
#include "cmd/qvd/daemon/apps/resources.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/files.h"
#include "cmd/qvd/daemon/model/app_env.h"
#include "cmd/qvd/daemon/testing/fixture_test.h"
#include "cmd/qvd/daemon/model/host.h"
#include "cmd/qvd/daemon/model/live_releases.h"
#include "core/api/grants.h"
#include "core/api/identity.h"
#include "qvd/releases/store.h"
#include "testing/status.h"

namespace qv::daemon {
namespace {

// The catalogue id of a refusal with its values, "" for a success.
std::string Said(const base::Status& st) {
  // A catalogue error becomes its id, a colon and its sentence; the tests below cut at the colon
  // when the id is enough. Other errors give their plain message.
  if (st) return "";
  if (const auto* e = base::As<errors::Error>(st.error())) return e->id + ": " + e->sentence;
  return st.error().Message();
}

TEST(CheckResources, RefusesWhatThisComputerCannotGiveInOrder) {
  // 4 CPUs, 8 GB of memory and 10 GB of free disk; rows with zeros in place of this stand for a
  // computer whose figures are unknown.
  const HostSize host{4, 8192, 10240};
  struct Case {
    const char* name;
    api::Resources r;
    int64_t used_mb;
    HostSize host;
    std::string want;
  } cases[] = {
      {"half a CPU on any computer", {0.5, 512, 1024}, 0, {0, 0, 0}, ""},
      {"whole computer", {4, 8192, 10240}, 0, host, ""},
      {"not a step of 0.5", {0.75, 512, 1024}, 0, host, "QV-RESOURCES-003: CPU must be between 0.5 and 4 (in steps of 0.5) on this computer."},
      {"above the CPUs", {4.5, 512, 1024}, 0, host, "QV-RESOURCES-003: CPU must be between 0.5 and 4 (in steps of 0.5) on this computer."},
      {"no CPUs known allows 1", {1.5, 512, 1024}, 0, {0, 0, 0},
       "QV-RESOURCES-003: CPU must be between 0.5 and 1 (in steps of 0.5) on this computer."},
      {"not a number", {std::nan(""), 512, 1024}, 0, host,
       "QV-RESOURCES-003: CPU must be between 0.5 and 4 (in steps of 0.5) on this computer."},
      {"below 512 MB", {1, 511, 1024}, 0, host, "QV-RESOURCES-003: Memory must be between 512 MB and 8 GB on this computer."},
      {"above the memory", {1, 8193, 1024}, 0, host, "QV-RESOURCES-003: Memory must be between 512 MB and 8 GB on this computer."},
      {"memory unknown has no top", {1, 1 << 20, 1024}, 0, {4, 0, 10240}, ""},
      {"below 1 GB of disk", {1, 512, 1023}, 0, host, "QV-RESOURCES-003: Disk must be between 1 GB and 10 GB on this computer."},
      {"above free disk", {1, 512, 10241}, 0, host, "QV-RESOURCES-003: Disk must be between 1 GB and 10 GB on this computer."},
      {"what the app uses counts as free", {1, 512, 12288}, 2048, host, ""},
      {"free disk unknown has no top", {1, 512, 1 << 20}, 0, {4, 8192, 0}, ""},
      // The floor and the top come before the app's own use.
      {"below the use", {1, 512, 1536}, 2048, host, "QV-RESOURCES-004: This app already uses 2 GB of disk. Choose at least that much."},
      {"below the use and the floor", {1, 512, 1000}, 2048, host, "QV-RESOURCES-003: Disk must be between 1 GB and 12 GB on this computer."},
      {"CPU before memory", {3.3, 100, 100}, 0, host, "QV-RESOURCES-003: CPU must be between 0.5 and 4 (in steps of 0.5) on this computer."},
  };
  // The whole sentence is compared, so a row also fixes the bounds that the refusal names. Rows
  // that break several rules show which one is told first: 3.3 CPUs with 100 MB of memory is
  // refused for the CPU.
  for (const Case& c : cases) EXPECT_EQ(Said(CheckResources(c.r, c.used_mb, c.host)), c.want) << c.name;
}

// The count is left out below 2, so 0 and 1 read the same. 1536 MB comes out as 1.5 GB, and a
// whole number of CPUs has no decimals.
TEST(CheckResources, SizeLineAndItsNumbers) {
  EXPECT_EQ(SizeLine(api::SizeStandard, 1), "2 CPU, 2 GB memory, 4 GB disk");
  EXPECT_EQ(SizeLine(api::SizeStandard, 3), "2 CPU, 2 GB memory, 4 GB disk, 3 copies");
  EXPECT_EQ(SizeLine({0.5, 512, 1536}, 0), "0.5 CPU, 512 MB memory, 1.5 GB disk");
  EXPECT_EQ(FmtCPUs(16), "16");
}

// One app for each situation the rules tell apart, so a row picks its starting state by id.
constexpr char kSite[] = "aaaaaaaaaaaa";
constexpr char kNode[] = "bbbbbbbbbbbb";
constexpr char kFiles[] = "cccccccccccc";  // a web app that keeps files
constexpr char kCodev[] = "dddddddddddd";  // made by a co-developer
constexpr char kRange[] = "eeeeeeeeeeee";  // 1 to 3 copies

// Starts a daemon over five prepared records, so that the cases go through the real registry,
// environment and release store.
class SizesTest : public fixture::DaemonFixture {
 protected:
  void SetUp() override {
    WriteRecord(App(kSite, "blog"));
    Project node = App(kNode, "shop");
    node.kind = "node";
    WriteRecord(node);
    Project files = App(kFiles, "notes");
    files.kind = "node";
    WriteRecord(files);
    Project codev = App(kCodev, "side");
    codev.kind = "node";
    // The same cd1 as in the co-developer grants below, which ties this app to their memory limit.
    codev.made_by = MadeBy{"cd1", "Sam"};
    WriteRecord(codev);
    Project range = App(kRange, "wide");
    range.kind = "node";
    // In order: CPUs, memory, disk, copies and top. It is the one record here with a size of its
    // own; the others begin without one and get the standard size.
    range.resources = api::Resources{1, 1024, 2048, 1, 3};
    WriteRecord(range);
    Start();
    // One file serves two refusals: the directory is no longer empty, which rules out a second
    // copy, and its 2048 MB are more than a limit of 1024 allows.
    std::string data = d->env().DataDir(kFiles);
    ASSERT_TRUE(base::MkdirAll(data, 0700));
    // Counted at its apparent size: 2 GB the disk does not have to hold.
    int fd = ::open((data + "/big").c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, int64_t{2048} << 20), 0);
    ::close(fd);
  }
  // The raw text of the record on disk, so a refusal can be shown to have changed no byte of it. A
  // file that can't be read gives an empty string.
  std::string Record(const std::string& id) {
    auto text = base::ReadFile(RecordPath(id), 1 << 20);
    return text ? *text : "";
  }
};

// The rows run in order on the same records, and later ones build on earlier ones. The fixed count
// of 2 stored for shop is why the token's refusal further down says 2 copies now, so moving or
// adding a successful row can change what follows.
TEST_F(SizesTest, CopiesAndTokenRulesAndARefusalChangesNothing) {
  api::Grant app_token;
  app_token.kind = std::string(api::kKindApp);
  app_token.apps = {kNode, kRange};
  api::Grant codev;
  codev.kind = std::string(api::kKindCodev);
  codev.codev = "cd1";
  // Enough for one copy of 4096 MB, the row that passes. The next row leaves the memory out, gets
  // the standard 2048, and its 3 copies need 6144, which is refused.
  codev.max_memory_mb = 4096;
  const base::Context owner = fixture::As(0);
  const base::Context app = api::WithGrant(owner, app_token);
  const base::Context co = api::WithGrant(owner, codev);
  struct Case {
    const char* name;
    base::Context ctx;
    std::string id;
    api::Resources req;
    // With a colon it is the full sentence to match, without one just the id.
    std::string want;        // the refusal, "" for a success
    api::Resources stored{};  // after a success
  } cases[] = {
      {"a website takes a size", owner, kSite, {1, 0, 0}, "", {1, 2048, 4096}},
      {"a website runs no copies", owner, kSite, {1, 0, 0, 1}, "QV-RESOURCES-006"},
      // The app runs 1 copy; a top alone makes a range from there.
      {"only a top makes a range", owner, kNode, {0, 0, 0, 0, 3}, "", {2, 2048, 4096, 1, 3}},
      {"top below copies", owner, kNode, {0, 0, 0, 3, 2}, "QV-RESOURCES-003: Copies must be between 1 and 4 on this computer."},
      {"a fixed count", owner, kNode, {0, 0, 0, 2, 2}, "", {2, 2048, 4096, 2, 0}},
      // The owner's zero is the standard size, a token's what the app has.
      {"an app token keeps what it leaves out", app, kRange, {0.5, 0, 0}, "", {0.5, 1024, 2048, 1, 3}},
      {"no copies given keeps them", owner, kRange, {1.5, 0, 0}, "", {1.5, 2048, 4096, 1, 3}},
      {"copies of an app that keeps files", owner, kFiles, {0, 0, 0, 2}, "QV-RESOURCES-005"},
      {"less disk than its files", owner, kFiles, {1, 512, 1024}, "QV-RESOURCES-004: This app already uses 2 GB of disk. Choose at least that much."},
      {"not a step of 0.5", owner, kNode, {0.75, 0, 0}, "QV-RESOURCES-003"},
      {"an app token can't grow memory", app, kNode, {0, 4096, 0},
       "QV-TOKENS-016: This token can make shop smaller, not bigger: it has 2 CPU, 2 GB memory, 4 GB disk, 2 copies now. Nothing changed."},
      {"an app token can't add copies", app, kNode, {0, 0, 0, 3}, "QV-TOKENS-016"},
      {"an app token can't raise the top", app, kRange, {0, 0, 0, 1, 4}, "QV-TOKENS-016"},
      {"a co-dev token within its memory", co, kCodev, {0, 4096, 0}, "", {2, 4096, 4096}},
      {"a co-dev token over its memory", co, kCodev, {0, 0, 0, 3}, "QV-TOKENS-015"},
  };
  for (const Case& c : cases) {
    const std::string before = Record(c.id);
    auto got = d->sizes().SetResources(c.ctx, c.id, c.req);
    std::string said = got ? "" : Said(got.error());
    // Cuts the answer to its id when the row names no sentence. A success stays empty, as there is
    // no colon to find.
    if (c.want.find(':') == std::string::npos) said = said.substr(0, said.find(':'));
    EXPECT_EQ(said, c.want) << c.name;
    auto rec = d->apps().Get(c.id);
    ASSERT_TRUE(rec);
    // A refused row ends here, after its record was found unchanged; the stored size is looked at
    // for successes alone.
    if (!c.want.empty()) {
      EXPECT_EQ(Record(c.id), before) << c.name;
      continue;
    }
    // Stops the test when no size was stored, since the next line reads through the optional.
    ASSERT_TRUE(rec->resources) << c.name;
    EXPECT_EQ(*rec->resources, c.stored) << c.name;
    if (got) {
      EXPECT_EQ(got->id, c.id) << c.name;
    }
  }
}

// A co-developer's app runs its live release's workers beside its copy, each
// at the app's size: a resize counts them against the token's memory.
TEST_F(SizesTest, ACoDevelopersResizeCountsTheLiveReleasesWorkers) {
  releases::Store* store = d->releases().store();
  ASSERT_NE(store, nullptr);
  // The release needs real content to stage; the script is never meant to do anything but exist.
  dir.Write("side/server.js", "// side");
  auto rel = store->Stage(kCodev, dir / "side", dir / "side", "node");
  ASSERT_TRUE(IsOk(rel));
  // The worker is set before the switch, so the release is live with one worker from the start.
  // The resize then counts two processes at the app's size, its copy and this worker.
  ASSERT_TRUE(store->SetWorkers(kCodev, rel->id, {{"queue", std::vector<std::string>{"node", "queue.js"}, false}}));
  ASSERT_TRUE(store->Switch(kCodev, rel->id));
  api::Grant codev;
  codev.kind = std::string(api::kKindCodev);
  codev.codev = "cd1";
  // Exactly two times 2048, so the first row fits to the last megabyte and the second, at twice
  // the size, can't.
  codev.max_memory_mb = 4096;
  const base::Context co = api::WithGrant(fixture::As(0), codev);
  struct Case {
    int64_t ram_mb;
    std::string want;
  } cases[] = {
      {2048, ""},                // a copy and a worker of 2 GB: 4 GB
      {4096, "QV-TOKENS-015"},  // of 4 GB each: 8 GB
  };
  for (const Case& c : cases) {
    // The zeros for CPUs and disk become the standard size; memory alone differs between the rows.
    auto got = d->sizes().SetResources(co, kCodev, {0, c.ram_mb, 0});
    std::string said = got ? "" : Said(got.error());
    EXPECT_EQ(said.substr(0, said.find(':')), c.want) << c.ram_mb;
  }
  // The refused second row left the size that the first one stored.
  EXPECT_EQ(d->apps().Get(kCodev)->resources->ram_mb, 2048);
}

TEST_F(SizesTest, DefaultSizeNeverKeepsCopiesAndIsChecked) {
  // The memory of 0 is filled in as 2048, and the copies of 3 and 4 are dropped without a refusal.
  auto got = d->sizes().SetDefaultResources(fixture::As(0), {1, 0, 2048, 3, 4});
  ASSERT_TRUE(IsOk(got));
  EXPECT_EQ(*got, (api::Resources{1, 2048, 2048, 0, 0}));
  // The value that new apps will get must be the one that was answered, not the one that was asked
  // for.
  EXPECT_EQ(d->host().DefaultSize(), *got);
  auto text = base::ReadFile(cfg.data_root + "/host.json", 1 << 20);
  ASSERT_TRUE(text);
  EXPECT_NE(text->find("\"default_resources\""), std::string::npos);
  // Looked for in the file and with both quotes, so the test sees that counts of 0 aren't written
  // at all.
  EXPECT_EQ(text->find("\"copies\""), std::string::npos);

  // 0.75 is no half step and fails on any computer, so the test doesn't depend on the machine it
  // runs on. The top named in the sentence does, and is therefore taken from Host.
  auto bad = d->sizes().SetDefaultResources(fixture::As(0), {0.75, 0, 0});
  ASSERT_FALSE(bad);
  EXPECT_EQ(Said(bad.error()), "QV-RESOURCES-003: CPU must be between 0.5 and " + FmtCPUs(double(d->sizes().Host().cpus)) + " (in steps of 0.5) on this computer.");
  // The default saved earlier is still in force after the refusal.
  EXPECT_EQ(d->host().DefaultSize(), *got);
}

}  // namespace
}  // namespace qv::daemon
