// The engine's leftover removal and image store against a real containerd
// of its own (private config, root, state and socket, in a network
// namespace of its own, stopped by its process id), with images packed
// here from the static busybox. The masquerade sweep runs the real iptables
// inside a network namespace the test pins, so the host's tables are never
// touched.
#include <sys/mount.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>
#include <tuple>

#include "base/random.h"
#include "gtest/gtest.h"
#include "qvd/net/leftover_masq.h"
#include "qvd/runtime/containerd.h"
#include "qvd/runtime/harden.h"
#include "qvd/runtime/private_containerd_test.h"
#include "testing/status.h"

namespace qv::runtime {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;
using livetest::PrivateContainerd;

using livetest::ReadAll;
using livetest::RunTool;
using livetest::WriteAll;

TEST(RuntimeImageNames, KeptImageDigestKnowsBothLocalForms) {
  const std::string d = "sha256:" + std::string(64, 'a');
  const std::string p = std::string(kLocalImagePrefix);
  const struct {
    std::string ref;
    bool kept;
  } cases[] = {
      {p + "/app/abcdef@" + d, true},
      {p + "/app/abcdefghijklmnopqrstuvwxyz234567@" + d, true},
      {p + "/app/abcde@" + d, false},       // project name too short
      {p + "/app/abcde8@" + d, false},      // 8 is not in the project alphabet
      {p + "/app/abcdef@" + d.substr(0, 70), false},  // 63 digits
      {p + "/app/abcdef@sha256:" + std::string(64, 'A'), false},
      {p + "/service/postgres@" + d, true},
      {p + "/service/postgrest@" + d, true},
      {p + "/service/postgis@" + d, true},
      {p + "/service/rest@" + d, false},    // the service, not its image key
      {p + "/service/nginx@" + d, false},
      {p + "/build/abc@" + d, false},
      {"docker.io/library/node@" + d, false},
  };
  for (const auto& c : cases) {
    auto got = KeptImageDigest(c.ref);
    EXPECT_EQ(got.has_value(), c.kept) << c.ref;
    if (got) {
      EXPECT_EQ(*got, d) << c.ref;
    }
  }
}

TEST(RuntimeLeftoverRules, ServicesStopInRankOrderWithTheirGraces) {
  EXPECT_EQ(StopRank("quorvane-svc-p1-postgres"), 10);
  EXPECT_EQ(StopRank("quorvane-svc-p1-redis"), 9);
  EXPECT_EQ(StopRank("quorvane-svc-p1-rest"), 8);
  EXPECT_EQ(StopRank("quorvane-svc-p1-studio"), 1);
  EXPECT_EQ(StopRank("quorvane-app-p1-3"), 0);
  EXPECT_EQ(StopRank("quorvane-svc-postgres"), 0);  // no project
  EXPECT_EQ(stopGroup("quorvane-svc-my-proj-auth"), "my-proj");
  EXPECT_EQ(stopGroup("quorvane-app-x-1"), "quorvane-app-x-1");
  EXPECT_EQ(LeftoverGrace("quorvane-svc-p-auth"), 1s);
  EXPECT_EQ(LeftoverGrace("quorvane-svc-p-studio"), 1s);
  EXPECT_EQ(LeftoverGrace("quorvane-svc-p-postgres"), 0s);
  EXPECT_EQ(LeftoverGrace("quorvane-svc-p-storage"), 0s);
  EXPECT_EQ(LeftoverGrace("quorvane-app-p-1"), 0s);
}

class RuntimeStore : public ::testing::Test {
 protected:
  static inline PrivateContainerd cd_;
  static inline std::string dir_, sock_, skip_;
  static inline std::string tag_ = base::RandomHex(3);
  static inline std::vector<std::string> ids_;

  static void SetUpTestSuite() {
    skip_ = PrivateContainerd::Missing({"/usr/bin/nsenter", "/usr/sbin/iptables"});
    if (!skip_.empty()) return;
    ASSERT_NO_FATAL_FAILURE(cd_.Start("/tmp/qv-store-XXXXXX"));
    dir_ = cd_.dir;
    sock_ = cd_.sock;
    cd_.UseRunc("runsc-root");
    ASSERT_NO_FATAL_FAILURE(cd_.MakeLayer({"sh", "echo", "sleep", "cat", "date"}));
    fs::create_directories(dir_ + "/builds/shared");
    ::chmod((dir_ + "/builds/shared").c_str(), 0777);
  }

  static void TearDownTestSuite() {
    cd_.Stop(ids_);
    if (!dir_.empty()) ::umount2((dir_ + "/netns").c_str(), MNT_DETACH);
    cd_.Remove();
  }

  void SetUp() override {
    if (!skip_.empty()) GTEST_SKIP() << skip_;
    ASSERT_TRUE(cd_.daemon) << "containerd did not start";
  }

  static base::RunResult Ctr(std::vector<std::string> args, std::string ns = paths.Namespace) {
    return cd_.Ctr(std::move(args), std::move(ns));
  }

  static std::string ImportImage(const std::string& ns, const std::string& name, const json& config) {
    return cd_.ImportImage(ns, name, config.dump());
  }

  static json Config(json extra = json::object()) { return cd_.Config(extra); }

  static std::string Tagged(const std::string& id) { return id + tag_; }

  // What a container of image (id id + the suite's tag) prints running
  // `echo word`; its exit must be 0.
  static std::string Echo(ContainerdEngine& engine, const std::string& id, const std::string& image,
                          const std::string& word) {
    Spec s;
    s.ID = Tagged(id);
    ids_.push_back(s.ID);
    s.Image = image;
    s.Args = {"sh", "-c", "echo " + word};
    s.UID = s.GID = 200123;
    livetest::Sandboxed(s, 32, 0.2, 64);
    std::string out;
    auto r = engine.Run(base::Context::Background(), s, [&](std::string_view b) { out += b; });
    EXPECT_EQ(r.Code, 0) << r.Error.Message();
    return out;
  }

  Spec LongRunning(const std::string& id, const std::string& image, const std::string& script, int signal,
                   std::chrono::seconds grace) {
    ids_.push_back(id);
    Spec s;
    s.ID = id;
    s.Image = image;
    s.Args = {"sh", "-c", script};
    s.UID = s.GID = 200123;
    livetest::Sandboxed(s, 32, 0.2, 64);
    s.StopSignal = signal;
    s.StopGrace = grace;
    s.LogPath = dir_ + "/" + id + ".log";
    s.Mounts = {{dir_ + "/builds/shared", "/shared", false}};
    return s;
  }
};

// A container that notes the signal it gets in the shared log and goes on
// until it is killed, so each stop waits out its whole grace.
std::string Noter(const std::string& name, const std::string& sig) {
  return "trap 'echo " + name + " $(cat /proc/uptime) >> /shared/order' " + sig + "; echo up > /shared/up-" + name +
         "; while :; do sleep 0.1; done";
}

TEST_F(RuntimeStore, LeftoversAreStoppedByGroupThenOrphanChainsGo) {
  const auto bg = base::Context::Background();
  const std::string image = std::string(kLocalImagePrefix) + "/app/leftovers@" +
                            ImportImage(paths.Namespace, std::string(kLocalImagePrefix) + "/app/leftovers@DIGEST",
                                        Config());

  // The network namespace the sweep's iptables runs in.
  const std::string ns = dir_ + "/netns";
  WriteAll(ns, "");
  ASSERT_TRUE(RunTool({"/usr/bin/unshare", "--net=" + ns, "/bin/true"}).exit.Success());
  const std::string ipt = dir_ + "/iptables";
  WriteAll(ipt, "#!/bin/sh\nexec /usr/bin/nsenter --net=" + ns + " /usr/sbin/iptables \"$@\"\n", 0755);
  const std::string net = "quorvane-app-abcdefg";
  const std::string gone = Tagged("quorvane-app-gone-");
  const std::string foreign = Tagged("quorvane-app-foreign-");
  for (const std::string& id : {gone, foreign}) {
    std::string chain = net::MasqChain(net, id);
    std::string comment = "name: \"" + net + "\" id: \"" + id + "\"";
    for (std::vector<std::string> rule : {std::vector<std::string>{"-N", chain},
                                          {"-A", chain, "-d", "10.92.1.0/24", "-j", "ACCEPT", "-m", "comment",
                                           "--comment", comment},
                                          {"-A", "POSTROUTING", "-s", "10.92.1.9", "-j", chain, "-m", "comment",
                                           "--comment", comment}}) {
      rule.insert(rule.begin(), {"-t", "nat"});
      rule.insert(rule.begin(), ipt);
      auto r = RunTool(rule);
      ASSERT_TRUE(r.exit.Success()) << r.err;
    }
  }

  HostSeams seams;
  net::Paths np;
  np.nat = [ipt](const base::Context& ctx) { return net::IptablesNAT(ctx, ipt); };
  seams.masq = net::MasqSeam(np);
  auto e = ContainerdEngine::Connect(sock_, {dir_ + "/builds"}, seams);
  ASSERT_TRUE(IsOk(e));
  auto& engine = **e;

  const std::string p1 = Tagged("p1"), p2 = Tagged("p2");
  const std::string copyA = Tagged("quorvane-app-a-1-"), copyB = Tagged("quorvane-app-a-2-");
  const std::string pg1 = "quorvane-svc-" + p1 + "-postgres", auth1 = "quorvane-svc-" + p1 + "-auth",
                    studio1 = "quorvane-svc-" + p1 + "-studio", pg2 = "quorvane-svc-" + p2 + "-postgres";
  const std::string other = Tagged("quorvane-other-");
  struct Made {
    std::string id, name;
    int sig;
    std::chrono::seconds grace;
  };
  const std::vector<Made> made = {
      {studio1, "studio1", 15, 10s}, {pg1, "pg1", 2, 2s}, {auth1, "auth1", 15, 10s}, {pg2, "pg2", 2, 2s},
      {copyA, "copyA", 15, 2s},      {copyB, "copyB", 15, 2s}, {other, "other", 15, 1s},
  };
  for (const Made& m : made) {
    auto inst = engine.Start(bg, LongRunning(m.id, image, Noter(m.name, m.sig == 2 ? "INT" : "TERM"), m.sig, m.grace));
    ASSERT_TRUE(IsOk(inst)) << m.id;
  }
  for (const Made& m : made) {
    for (int i = 0; i < 100 && !fs::exists(dir_ + "/builds/shared/up-" + m.name); ++i) std::this_thread::sleep_for(50ms);
  }
  // Not ours: a container without the managed label under a prefix we sweep.
  ids_.push_back(foreign);
  ASSERT_TRUE(Ctr({"container", "create", image, foreign}).exit.Success());

  auto listed = engine.ListManaged(bg, {"quorvane-app-", "quorvane-app-a-"});
  ASSERT_TRUE(IsOk(listed));
  std::vector<std::string> apps = *listed;
  std::sort(apps.begin(), apps.end());
  EXPECT_EQ(apps, (std::vector<std::string>{copyA, copyB}));

  // As the daemon asks: builds, self-tests and app copies first.
  auto start = std::chrono::steady_clock::now();
  LeftoverResult first = engine.RemoveLeftovers(bg, {"quorvane-build-", "quorvane-selftest-", "quorvane-app-"});
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(first.Error.IsNil()) << first.Error.Message();
  EXPECT_EQ(first.Removed, (std::vector<std::string>{copyA, copyB, "nat chain " + net::MasqChain(net, gone) + " (" + gone + ")"}));
  EXPECT_LT(took, 20s);
  // The two copies are groups of their own: their stop signals come at
  // once, not one grace (2 s) apart.
  std::map<std::string, double> at;
  {
    std::istringstream in(ReadAll(dir_ + "/builds/shared/order"));
    for (std::string name, up, idle; in >> name >> up >> idle;) at[name] = std::stod(up);
  }
  ASSERT_TRUE(at.contains("copyA") && at.contains("copyB")) << ReadAll(dir_ + "/builds/shared/order");
  EXPECT_LT(std::abs(at["copyA"] - at["copyB"]), 1.0);
  auto chains = RunTool({ipt, "-t", "nat", "-S"});
  EXPECT_EQ(chains.out.find(net::MasqChain(net, gone)), std::string::npos) << chains.out;
  EXPECT_NE(chains.out.find(net::MasqChain(net, foreign)), std::string::npos) << "a live container's chain went";

  // Then the services: each project's in rank order, postgres last.
  std::remove((dir_ + "/builds/shared/order").c_str());
  start = std::chrono::steady_clock::now();
  LeftoverResult second = engine.RemoveLeftovers(bg, {"quorvane-svc-"});
  took = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(second.Error.IsNil()) << second.Error.Message();
  std::vector<std::string> want = {auth1, pg1, pg2, studio1};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(second.Removed, want);
  std::string order = ReadAll(dir_ + "/builds/shared/order");
  std::string p1order;
  std::istringstream in(order);
  for (std::string name, up, idle; in >> name >> up >> idle;) {
    if (name != "pg2") p1order += name + " ";
  }
  EXPECT_EQ(p1order, "studio1 auth1 pg1 ") << order;
  // studio and auth are capped at 1 s (their labels say 10 s), postgres
  // keeps its own 2 s; the other project's postgres stops beside them.
  // Uncapped, the two would take 20 s by themselves; the bound leaves room
  // for the deletes on a machine that runs other sandboxes meanwhile (9.5
  // to 10 s were seen there).
  EXPECT_GE(took, 3800ms);
  EXPECT_LT(took, 15s);

  auto left = engine.ListManaged(bg, {"quorvane-"});
  ASSERT_TRUE(left.has_value());
  EXPECT_EQ(*left, (std::vector<std::string>{other}));
  EXPECT_TRUE(Ctr({"container", "info", foreign}).exit.Success()) << "the unmanaged container was removed";
  EXPECT_TRUE(engine.StopWithGraceCap(bg, other, 1s).has_value());
  Ctr({"container", "rm", foreign});
}

TEST_F(RuntimeStore, CopyImageMovesABuiltImageUnderItsPinnedName) {
  const auto bg = base::Context::Background();
  auto e = ContainerdEngine::Connect(sock_, {dir_ + "/builds"});
  ASSERT_TRUE(IsOk(e));
  auto& engine = **e;
  const std::string bk(kBuildkitNamespace);
  const std::string built = std::string(kLocalImagePrefix) + "/build/" + Tagged("b");
  const std::string digest = ImportImage(bk, built, Config({{"ExposedPorts", {{"8080/tcp", json::object()}}}}));
  const std::string to = std::string(kLocalImagePrefix) + "/app/copytest@" + digest;

  auto bad = engine.CopyImage(bg, bk, built, "quorvane.local/app/x@" + digest);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message(), "runtime: bad image name \"quorvane.local/app/x@" + digest + "\"");

  const std::string other = std::string(kLocalImagePrefix) + "/app/copytest@sha256:" + std::string(64, '0');
  auto mismatch = engine.CopyImage(bg, bk, built, other);
  ASSERT_FALSE(mismatch.has_value());
  EXPECT_EQ(mismatch.error().Message(), "runtime: image " + built + " is " + digest + ", not sha256:" + std::string(64, '0'));
  EXPECT_EQ(*engine.ListImages(bg, bk, built), (std::vector<std::string>{built})) << "the source must stay";
  const std::string mine = std::string(kLocalImagePrefix) + "/app/copytest";
  const std::string builds = std::string(kLocalImagePrefix) + "/build/";
  EXPECT_TRUE(engine.ListImages(bg, paths.Namespace, mine)->empty()) << "nothing may be imported";

  auto missing = engine.CopyImage(bg, bk, built + "-none", to);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().Message().starts_with("runtime: image " + built + "-none: ")) << missing.error().Message();

  // A second name for the same content in BuildKit's namespace, removed with
  // a collection after the copy: what the copy brought over must survive it.
  ASSERT_TRUE(Ctr({"image", "tag", built, built + "-keep"}, bk).exit.Success());
  auto copied = engine.CopyImage(bg, bk, built, to);
  ASSERT_TRUE(IsOk(copied));
  EXPECT_TRUE(copied->SourceLeft.IsNil()) << copied->SourceLeft.Message();
  EXPECT_EQ(copied->Facts.Exposed, (std::vector<std::string>{"8080/tcp"}));
  EXPECT_GT(copied->Facts.Size, static_cast<int64_t>(cd_.layer.size()));
  EXPECT_EQ(*engine.ListImages(bg, paths.Namespace, mine), (std::vector<std::string>{to}));
  EXPECT_TRUE(engine.ListImages(bg, paths.Namespace, builds)->empty()) << "the import's own name stayed";
  EXPECT_EQ(*engine.ListImages(bg, bk, std::string(kLocalImagePrefix) + "/build/"),
            (std::vector<std::string>{built + "-keep"}));
  ASSERT_TRUE(Ctr({"image", "rm", "--sync", built + "-keep"}, bk).exit.Success());
  EXPECT_TRUE(engine.ListImages(bg, bk, "")->empty());

  EXPECT_EQ(Echo(engine, "quorvane-test-copied-", to, "from-the-copy"), "from-the-copy\n");

  auto facts = engine.ImageInfo(bg, to);
  ASSERT_TRUE(IsOk(facts));
  EXPECT_EQ(facts->Size, copied->Facts.Size);
  EXPECT_TRUE(engine.RemoveImage(bg, paths.Namespace, to).has_value());
  EXPECT_TRUE(engine.RemoveImage(bg, paths.Namespace, to).has_value()) << "a missing name is success";
  EXPECT_TRUE(engine.ListImages(bg, paths.Namespace, mine)->empty());
}

// A built image whose configuration is gone from BuildKit's namespace: the
// copy finds it missing after the manifest went in, so it fails part way. The error says what was missing, and our namespace keeps
// nothing of it: no image, no blob, no ingest, no lease; a name that was
// there before the copy stays as it was.
TEST_F(RuntimeStore, ACopyWhoseImportFailsLeavesNothingHalfMade) {
  const auto bg = base::Context::Background();
  auto e = ContainerdEngine::Connect(sock_, {dir_ + "/builds"});
  ASSERT_TRUE(IsOk(e));
  auto& engine = **e;
  const std::string bk(kBuildkitNamespace), ours(paths.Namespace);
  const std::string mine = std::string(kLocalImagePrefix) + "/app/brokencopy";

  for (bool had : {false, true}) {
    SCOPED_TRACE(had ? "the name was there" : "a new name");
    // A configuration of this case alone, so no other image shares it.
    const std::string config = Config({{"Labels", {{"case", Tagged(had ? "had" : "new")}}}}).dump();
    const std::string config_digest = "sha256:" + livetest::Sha256Hex(config);
    const std::string built = std::string(kLocalImagePrefix) + "/build/" + Tagged(had ? "broken-had" : "broken");
    const std::string digest = cd_.ImportImage(bk, built, config);
    const std::string to = mine + "@" + digest;
    if (had) {
      ASSERT_EQ(cd_.ImportImage(ours, to, config), digest);
    }
    auto rm = Ctr({"content", "rm", config_digest}, bk);
    ASSERT_TRUE(rm.exit.Success()) << rm.out << rm.err;

    auto copied = engine.CopyImage(bg, bk, built, to);
    ASSERT_FALSE(copied.has_value());
    const std::string msg = copied.error().Message();
    EXPECT_TRUE(msg.starts_with("runtime: copy image " + built + ": ")) << msg;
    EXPECT_NE(msg.find(config_digest), std::string::npos) << msg;
    EXPECT_NE(msg.find("not found"), std::string::npos) << msg;

    auto names = engine.ListImages(bg, ours, mine);
    ASSERT_TRUE(IsOk(names));
    EXPECT_EQ(*names, had ? std::vector<std::string>{to} : std::vector<std::string>{});
    EXPECT_TRUE(engine.ListImages(bg, ours, std::string(kLocalImagePrefix) + "/build/")->empty())
        << "the import's own name stayed";
    const std::string blobs = Ctr({"content", "ls", "-q"}).out;
    if (had) {
      EXPECT_NE(blobs.find(digest), std::string::npos) << "the name that was there lost its manifest\n" << blobs;
      // ... and still names an image that runs.
      EXPECT_EQ(Echo(engine, "quorvane-test-kept-", to, "kept"), "kept\n");
      EXPECT_TRUE(engine.RemoveImage(bg, ours, to).has_value());
    } else {
      EXPECT_EQ(blobs.find(digest), std::string::npos) << "the half-imported manifest stayed\n" << blobs;
    }
    EXPECT_EQ(Ctr({"content", "active"}).out.find("qv-import-"), std::string::npos) << Ctr({"content", "active"}).out;
    EXPECT_EQ(Ctr({"leases", "ls"}).out.find("qv-import-"), std::string::npos) << Ctr({"leases", "ls"}).out;
    EXPECT_EQ(*engine.ListImages(bg, bk, built), (std::vector<std::string>{built})) << "the source must stay";
    ASSERT_TRUE(Ctr({"image", "rm", "--sync", built}, bk).exit.Success());
  }
}

// A builder's output folder: manifest.json and each blob a file named by
// its digest's hex, the layer uncompressed. What the store holds already is
// never read from the folder (a second image of the same layer imports
// with the layer's file gone), the image runs once copied, and a folder
// that lies about its blobs is refused with nothing left behind.
TEST_F(RuntimeStore, ImportDirReadsOnlyTheBlobsTheStoreLacks) {
  const auto bg = base::Context::Background();
  auto e = ContainerdEngine::Connect(sock_, {dir_ + "/builds"});
  ASSERT_TRUE(IsOk(e));
  auto& engine = **e;
  const std::string bk(kBuildkitNamespace);
  const std::string hex = cd_.layer_digest.substr(7);
  // The folder of an image of the layer, configuration labelled label; the
  // manifest's text and the configuration's.
  auto folder = [&](const std::string& label, const std::string& layer_digest, int64_t layer_size) {
    const std::string d = dir_ + "/out-" + base::RandomHex(4);
    fs::create_directories(d);
    const std::string config = Config({{"Labels", {{"case", Tagged(label)}}}}).dump();
    WriteAll(d + "/" + livetest::Sha256Hex(config), config);
    WriteAll(d + "/" + hex, cd_.layer);
    WriteAll(d + "/version", "Directory Transport Version: 1.1\n");
    const std::string man = json{{"schemaVersion", 2},
                                 {"mediaType", "application/vnd.oci.image.manifest.v1+json"},
                                 {"config",
                                  {{"mediaType", "application/vnd.oci.image.config.v1+json"},
                                   {"digest", "sha256:" + livetest::Sha256Hex(config)},
                                   {"size", config.size()}}},
                                 {"layers",
                                  {{{"mediaType", "application/vnd.oci.image.layer.v1.tar"},
                                    {"digest", layer_digest},
                                    {"size", layer_size}}}}}
                                .dump();
    WriteAll(d + "/manifest.json", man);
    return std::tuple{d, man, config};
  };
  const int64_t size = static_cast<int64_t>(cd_.layer.size());

  const std::string first = std::string(kLocalImagePrefix) + "/build/" + Tagged("dir-first");
  auto [d1, man1, c1] = folder("dir-first", cd_.layer_digest, size);
  auto got = engine.ImportDir(bg, bk, d1, first);
  ASSERT_TRUE(IsOk(got));
  EXPECT_EQ(*got, "sha256:" + livetest::Sha256Hex(man1));
  const std::string to = std::string(kLocalImagePrefix) + "/app/dirtest@" + *got;
  auto copied = engine.CopyImage(bg, bk, first, to);
  ASSERT_TRUE(IsOk(copied));
  EXPECT_EQ(Echo(engine, "quorvane-test-dir-", to, "from-the-folder"), "from-the-folder\n");

  // The layer is ours now, not the build namespace's: still not read.
  const std::string second = std::string(kLocalImagePrefix) + "/build/" + Tagged("dir-second");
  auto [d2, man2, c2] = folder("dir-second", cd_.layer_digest, size);
  fs::remove(d2 + "/" + hex);
  auto again = engine.ImportDir(bg, bk, d2, second);
  ASSERT_TRUE(IsOk(again));
  EXPECT_EQ(*again, "sha256:" + livetest::Sha256Hex(man2));
  EXPECT_EQ(*engine.ListImages(bg, bk, second), (std::vector<std::string>{second}));
  EXPECT_TRUE(engine.RemoveImage(bg, bk, second).has_value());

  const std::string unknown = "sha256:" + std::string(64, 'e');
  const struct {
    std::string what, layer_digest;
    int64_t layer_size;
    std::string error;
  } bad[] = {
      {"a layer file shorter than its size", unknown, size + 1, "ends before its size"},
      {"a layer missing from the folder", "sha256:" + std::string(64, 'f'), size, "runtime: open "},
      {"a name outside the folder", "sha256:../../" + std::string(58, 'a'), size, "names a bad blob"},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.what);
    const std::string name = std::string(kLocalImagePrefix) + "/build/" + Tagged("dir-bad");
    auto [d, man, config] = folder("dir-bad-" + c.what, c.layer_digest, c.layer_size);
    if (c.layer_digest == unknown) fs::rename(d + "/" + hex, d + "/" + unknown.substr(7));
    auto failed = engine.ImportDir(bg, bk, d, name);
    ASSERT_FALSE(failed.has_value());
    EXPECT_NE(failed.error().Message().find(c.error), std::string::npos) << failed.error().Message();
    EXPECT_TRUE(engine.ListImages(bg, bk, name)->empty());
    const std::string blobs = Ctr({"content", "ls", "-q"}, bk).out;
    EXPECT_EQ(blobs.find(livetest::Sha256Hex(config)), std::string::npos) << "the configuration stayed";
    EXPECT_EQ(blobs.find(livetest::Sha256Hex(man)), std::string::npos) << "the manifest stayed";
    EXPECT_EQ(Ctr({"content", "active"}, bk).out.find("qv-import-"), std::string::npos);
    EXPECT_EQ(Ctr({"leases", "ls"}, bk).out.find("qv-import-"), std::string::npos);
  }
  EXPECT_TRUE(engine.RemoveImage(bg, paths.Namespace, to).has_value());
}

}  // namespace
}  // namespace qv::runtime
