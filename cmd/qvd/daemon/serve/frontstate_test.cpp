/*
 * Runs both directions of the state copy on real files in temporary folders and checks contents,
 * modes, owners and what is left after a failure. Places builds the daemon's side for the seeding
 * tests, which need root because they give files away; the take-over and hash tests do without it.
 * The copy hook and the mark writer serve to record steps or force a failure, and each test that
 * sets one resets it before its checks.
 */
#include "cmd/qvd/daemon/serve/frontstate.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "qvd/safefs/safefs.h"
#include "testing/status.h"
#include "testing/temp_dir.h"

namespace qv::daemon {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Unlike root's ids, so a file that was never given away shows up in the owner checks.
constexpr int64_t kUID = 4242, kGID = 4343;

// The modes differ from file to file, so a copy that fell back to one fixed mode is noticed. The
// link is there to be left out.
struct Places {
  testing::TempDir dir{"qv-frontstate"};
  std::string ts = dir / "data/frontdoor/tailscale";
  std::string cf = dir / "data/frontdoor/cloudflare/bin";
  std::string front = dir / "front";
  Places() {
    dir.Write("data/frontdoor/tailscale/state.json", "{\"nodes\":1}", 0600);
    dir.Write("data/frontdoor/tailscale/nodes/app1/node.key", "key one", 0640);
    ::chmod((dir / "data/frontdoor/tailscale/nodes").c_str(), 0750);
    dir.Symlink("data/frontdoor/tailscale/nodes/app1/link", "/etc/passwd");
    dir.Write("data/frontdoor/cloudflare/bin/" + std::string(kCloudflaredProgram), "#!/bin/true\n", 0755);
  }
  FrontCopy Copy() { return CopyFrontState(ts, cf, front, kUID, kGID); }
};

// Looks at a link itself. When the path is missing the check fails and the caller gets a zeroed
// struct.
struct stat Stat(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st;
}

// A missing file reads as an empty string, so comparing with real contents also proves that the
// file is there.
std::string Read(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(FrontState, SeedsTheFrontsFolderOnceAsTheFrontsUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving files to the front's user needs root";
  Places p;
  std::vector<std::string> steps;
  FrontStateTestSeams().copy_hook = [&](const std::string& s) { steps.push_back(s); };
  FrontCopy c = p.Copy();
  // Reset before the first ASSERT, which could leave the test while the hook still refers to the
  // local steps.
  FrontStateTestSeams() = {};
  ASSERT_FALSE(c.err) << c.err.Message();
  EXPECT_THAT(c.copied, ElementsAre("tailscale", "cloudflared"));
  const std::string prog = std::string(kCloudflaredProgram);
  // The link gives no step, and neither do the connector's folders, since SeedConnector calls the
  // hook just before its rename.
  EXPECT_THAT(steps, ElementsAre("dir .tailscale.copy", "dir .tailscale.copy/nodes", "dir .tailscale.copy/nodes/app1",
                                 "file .tailscale.copy/nodes/app1/node.key", "file .tailscale.copy/state.json",
                                 "rename .tailscale.copy", "rename ." + prog + ".copy"));

  struct Want {
    std::string rel;
    mode_t mode;
  } wants[] = {{"", 0700},
               {"tailscale", 0755},
               {"tailscale/nodes", 0750},
               {"tailscale/nodes/app1/node.key", 0640},
               {"tailscale/state.json", 0600},
               {"cloudflare", 0700},
               {"cloudflare/bin", 0700},
               {"cloudflare/bin/" + prog, 0755}};
  for (const Want& w : wants) {
    struct stat st = Stat(p.front + "/" + w.rel);
    EXPECT_EQ(st.st_mode & 07777, w.mode) << w.rel;
    EXPECT_EQ(st.st_uid, uid_t(kUID)) << w.rel;
    EXPECT_EQ(st.st_gid, gid_t(kGID)) << w.rel;
  }
  EXPECT_EQ(Read(p.front + "/tailscale/nodes/app1/node.key"), "key one");
  // symlink_status looks at the link itself; a plain exists would follow it and miss a dangling
  // one.
  EXPECT_FALSE(fs::exists(fs::symlink_status(p.front + "/tailscale/nodes/app1/link")));

  // The front has both now: nothing is copied again, even from a newer
  // tree, and the folder keeps its owner and mode.
  p.dir.Write("data/frontdoor/tailscale/state.json", "{\"nodes\":2}", 0600);
  ::chmod(p.front.c_str(), 0750);
  // The source now says 2 and the front 1; the front's must win because its tailscale folder
  // exists.
  c = p.Copy();
  ASSERT_FALSE(c.err) << c.err.Message();
  EXPECT_TRUE(c.copied.empty());
  EXPECT_EQ(Read(p.front + "/tailscale/state.json"), "{\"nodes\":1}");
  EXPECT_EQ(Stat(p.front).st_mode & 07777, 0750u);
}

TEST(FrontState, WhatIsMissingOrALinkIsLeftAndBadFoldersAreRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving files to the front's user needs root";
  {
    // No Tailscale folder on the daemon's side; a front with a link named
    // tailscale counts as having one anyway.
    Places p;
    fs::remove_all(p.ts);
    FrontCopy c = p.Copy();
    ASSERT_FALSE(c.err) << c.err.Message();
    EXPECT_THAT(c.copied, ElementsAre("cloudflared"));
  }
  {
    Places p;
    fs::create_directories(p.front);
    // The link counts as the front's tree without being followed, so nothing is written into /tmp.
    fs::create_directory_symlink("/tmp", p.front + "/tailscale");
    fs::remove(p.cf + "/" + std::string(kCloudflaredProgram));
    // A link in place of the program is no regular file, so SeedConnector returns before it makes
    // its folders.
    fs::create_symlink("/bin/true", p.cf + "/" + std::string(kCloudflaredProgram));
    FrontCopy c = p.Copy();
    ASSERT_FALSE(c.err) << c.err.Message();
    EXPECT_TRUE(c.copied.empty());
    EXPECT_FALSE(fs::exists(p.front + "/cloudflare"));
  }
  {
    Places p;
    p.dir.Write("front", "a file");
    EXPECT_EQ(p.Copy().err.Message(), "front state: " + p.front + " is not a directory");
  }
  {
    // The Tailscale tree goes in, then the connector's folder is a file.
    Places p;
    // Writing this file also makes the front's folder, which FrontDir then takes as it is.
    p.dir.Write("front/cloudflare", "a file");
    FrontCopy c = p.Copy();
    EXPECT_EQ(c.err.Message(), "front state: " + p.front + "/cloudflare is not a directory");
    EXPECT_THAT(c.copied, ElementsAre("tailscale"));
  }
}

TEST(FrontState, AFailurePartWayLeavesNoTreeAndTheNextStartCopiesAgain) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving files to the front's user needs root";
  Places p;
  // Something takes the name of a file just before it is made.
  FrontStateTestSeams().copy_hook = [&](const std::string& s) {
    // The hook runs before CopyFile opens the name with O_EXCL, so the open finds a file and
    // fails.
    if (s == "file .tailscale.copy/state.json") p.dir.Write("front/.tailscale.copy/state.json", "in the way");
  };
  FrontCopy c = p.Copy();
  FrontStateTestSeams() = {};
  ASSERT_TRUE(c.err);
  EXPECT_THAT(c.err.Message(), HasSubstr("state.json"));
  EXPECT_TRUE(c.copied.empty());
  EXPECT_FALSE(fs::exists(p.front + "/tailscale"));
  // The broken copy still lies there with "in the way" in it; this run has to remove it before it
  // starts over.
  c = p.Copy();
  ASSERT_FALSE(c.err) << c.err.Message();
  EXPECT_THAT(c.copied, ElementsAre("tailscale", "cloudflared"));
  EXPECT_EQ(Read(p.front + "/tailscale/state.json"), "{\"nodes\":1}");
  EXPECT_FALSE(fs::exists(p.front + "/.tailscale.copy"));
}

TEST(FrontState, TheDaemonTakesTheFrontsNodesOnceAndKeepsItsOwnBeside) {
  testing::TempDir dir{"qv-frontnodes"};
  const std::string front = dir / "front", ts = dir / "data/frontdoor/tailscale";
  const std::string before = dir / "data/frontdoor/.tailscale.before-fallback";

  // No front folder, then a front that never set Tailscale up.
  EXPECT_FALSE(*UseFrontNodes(front, ts));
  // A key but no state.json: the state file alone decides whether the front set Tailscale up.
  dir.Write("front/tailscale/nodes/a/key", "k");
  EXPECT_FALSE(*UseFrontNodes(front, ts));

  dir.Write("front/tailscale/state.json", "front state", 0600);
  dir.Symlink("front/tailscale/nodes/a/out", "/etc/shadow");
  dir.Write("data/frontdoor/tailscale/state.json", "daemon state");
  auto took = UseFrontNodes(front, ts);
  // Checked before the value is read, as a failed result has none.
  ASSERT_TRUE(IsOk(took));
  EXPECT_TRUE(*took);
  EXPECT_EQ(Read(ts + "/state.json"), "front state");
  EXPECT_EQ(Stat(ts + "/state.json").st_mode & 07777, 0600u);
  EXPECT_EQ(Read(ts + "/nodes/a/key"), "k");
  EXPECT_FALSE(fs::exists(fs::symlink_status(ts + "/nodes/a/out")));
  // The daemon's earlier tree was moved aside, not deleted.
  EXPECT_EQ(Read(before + "/state.json"), "daemon state");
  const std::string mark = Read(ts + "/.tailscale.from-front");
  // 64 hex digits and the newline.
  ASSERT_EQ(mark.size(), 65u);
  EXPECT_EQ(Stat(ts + "/.tailscale.from-front").st_mode & 07777, 0600u);

  // The same tree is not taken twice, also with blank lines after the mark.
  std::ofstream(ts + "/.tailscale.from-front") << mark << "\n\n";
  EXPECT_FALSE(*UseFrontNodes(front, ts));

  // One file changed: taken again, and the earlier folder kept replaces
  // the one kept before.
  dir.Write("front/tailscale/nodes/a/key", "k2");
  // The key grew from "k" to "k2", so the hash no longer matches the mark.
  EXPECT_TRUE(*UseFrontNodes(front, ts));
  EXPECT_EQ(Read(ts + "/nodes/a/key"), "k2");
  // "daemon state", kept by the first take-over, is gone: one earlier tree is kept, not a row of
  // them.
  EXPECT_EQ(Read(before + "/state.json"), "front state");
  EXPECT_NE(Read(ts + "/.tailscale.from-front"), mark);

  // A failed mark leaves the daemon's folder as it was and no copy behind.
  dir.Write("front/tailscale/nodes/a/key", "k3");
  // Fails once the copy is complete but before the daemon's folder is moved, so the clean-up has a
  // full tree to remove.
  FrontStateTestSeams().write_mark = [](const std::string&, std::string_view, mode_t) -> base::Status {
    return base::New("disk full");
  };
  took = UseFrontNodes(front, ts);
  FrontStateTestSeams() = {};
  ASSERT_FALSE(took);
  // The clean-up worked, so Both added nothing to the message.
  EXPECT_EQ(took.error().Message(), "disk full");
  EXPECT_EQ(Read(ts + "/nodes/a/key"), "k2");
  EXPECT_FALSE(fs::exists(dir / "data/frontdoor/.tailscale.from-front.copy"));
}

TEST(FrontState, TheTreeHashSeesModesAndBytesButNotTheMark) {
  testing::TempDir dir{"qv-treehash"};
  dir.Write("t/a", "one", 0600);
  // Opens the folder anew for each hash, so that every call sees the files as they are now.
  auto hash = [&] { return *TreeHash(*safefs::Open(dir / "t")); };
  const std::string first = hash();
  EXPECT_EQ(first.size(), 64u);
  dir.Write("t/.tailscale.from-front", "anything");
  // A new file at the top would change the hash under any other name.
  EXPECT_EQ(hash(), first);
  ::chmod((dir / "t/a").c_str(), 0644);
  // The entry's line goes from "f a 600 3" to "f a 644 3" while the bytes stay the same.
  EXPECT_NE(hash(), first);
  ::chmod((dir / "t/a").c_str(), 0600);
  // The mode is back at 0600 and "two" is as long as "one", so only the bytes can make the
  // difference.
  dir.Write("t/a", "two", 0600);
  EXPECT_NE(hash(), first);
}

}  // namespace
}  // namespace qv::daemon
