// The client against a real docker-registry on loopback, with images made
// here from the static busybox.
#include "qvd/registry/client.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>

#include "base/arch.h"
#include "qvd/registry/testing/local_registry.h"
#include "testing/status.h"
#include "testing/temp_dir.h"

namespace qv::registry {
namespace {

namespace fs = std::filesystem;
using testing::Blob;
using testing::LocalRegistry;
using testing::TestImage;

// This computer's platform and another one, as an index names them.
const bool kOnArm = base::BuildArch() == "arm64";
// These four constants turn together on kOnArm: an arm64 build owns linux/arm64/v8 and calls
// linux/amd64 the other, and any other build has it the other way round. A platform string and its
// configuration have to keep naming the same architecture, or the index would describe an image it
// doesn't hold.
const std::string kOwnPlatform = kOnArm ? "linux/arm64/v8" : "linux/amd64";
const std::string kOtherPlatform = kOnArm ? "linux/amd64" : "linux/arm64/v8";
const std::string kOwn = kOnArm ? R"({"architecture":"arm64","variant":"v8","os":"linux","config":{"Cmd":["sh"]}})"
                                : R"({"architecture":"amd64","os":"linux","config":{"Cmd":["sh"],"Env":["PATH=/bin"]}})";
const std::string kOther = kOnArm
                               ? R"({"architecture":"amd64","os":"linux","config":{"Cmd":["sh"],"Env":["PATH=/bin"]}})"
                               : R"({"architecture":"arm64","variant":"v8","os":"linux","config":{"Cmd":["sh"]}})";

// Loopback is no public address: the tests' rules let exactly the test
// registry's address through and refuse everything else, counting asks.
struct Rules {
  // Both fields grow with each ask and are never reset, so they cover every client a test makes
  // through For.
  int asked = 0;
  std::vector<std::string> hosts;
  Options For(const LocalRegistry& r) {
    Options o;
    o.ca_file = r.CAFile();
    // The function keeps a pointer to this Rules, so the Rules must outlive each client made from
    // the returned options and must not be moved meanwhile.
    o.addrs = [this](const base::Context&, std::string_view host) -> base::Result<std::vector<std::string>> {
      ++asked;
      hosts.emplace_back(host);
      if (host.starts_with("127.0.0.1:")) return std::vector<std::string>{"127.0.0.1"};
      return base::New("refused " + std::string(host));
    };
    return o;
  }
};

// One registry and its images serve the whole suite, while each test gets its own directory and
// its own rules. Tests that need other registry settings start a second one, and what a test
// pushes to the shared one must not disturb the tags and blobs the others read.
class RegistryClient : public ::testing::Test {
 protected:
  static inline std::unique_ptr<LocalRegistry> reg_;
  static inline std::string skip_;
  static inline TestImage own_, other_;
  static inline Blob index_;

  static void SetUpTestSuite() {
    // A non-empty text is the reason the registry can't run here. Nothing is started then, and
    // SetUp skips each test with that text before it can touch the null reg_.
    skip_ = LocalRegistry::Missing();
    if (!skip_.empty()) return;
    auto r = LocalRegistry::Start({});
    ASSERT_TRUE(IsOk(r));
    reg_ = std::move(*r);
    auto a = testing::BusyboxImage(kOwn);
    auto b = testing::BusyboxImage(kOther);
    ASSERT_TRUE(a && b);
    own_ = *a;
    other_ = *b;
    // Both platform images go into test/multi before the index that names their manifests by
    // digest. No test pulls by the tags arm and amd.
    ASSERT_TRUE(reg_->PushImage("test/busybox", "1", own_));
    ASSERT_TRUE(reg_->PushImage("test/multi", "arm", other_));
    ASSERT_TRUE(reg_->PushImage("test/multi", "amd", own_));
    // The other platform's entry comes first, so a client that takes the
    // first entry (or every entry) is caught.
    index_ = testing::MakeIndex({{other_.manifest, kOtherPlatform}, {own_.manifest, kOwnPlatform}});
    ASSERT_TRUE(reg_->PushManifest("test/multi", "1", index_));
  }
  static void TearDownTestSuite() { reg_.reset(); }
  void SetUp() override {
    if (!skip_.empty()) GTEST_SKIP() << skip_;
  }

  qv::testing::TempDir dir_{"qv-pull"};
  Rules rules_;
};

// Follows one index from its tag to the store: the tag gives a digest, the pull by that digest
// picks one entry, and the store must then hold the index and that entry's blobs.
TEST_F(RegistryClient, PullsOnlyThisComputersImageOfAnIndex) {
  Client c(rules_.For(*reg_));
  std::string name = reg_->Host() + "/test/multi";
  auto digest = c.Digest(base::Context::Background(), name + ":1");
  ASSERT_TRUE(IsOk(digest));
  // The digest of a multi-platform tag is the index's own, not that of the manifest chosen for
  // this computer.
  EXPECT_EQ(*digest, index_.digest);

  auto store = Store::Open(dir_ / "store");
  ASSERT_TRUE(store.has_value());
  auto got = c.Pull(base::Context::Background(), name + "@" + *digest, *store);
  ASSERT_TRUE(IsOk(got));
  EXPECT_EQ(got->top.digest, index_.digest);
  EXPECT_EQ(got->manifest.digest, own_.manifest.digest);
  EXPECT_EQ(got->config, own_.config.data);
  for (const Blob* b : {&index_, &own_.manifest, &own_.config, &own_.layer}) {
    EXPECT_TRUE(store->Has({b->media_type, b->digest, static_cast<int64_t>(b->data.size())})) << b->digest;
  }
  // The other image's layer isn't looked at here, so this loop speaks only for its manifest and
  // configuration.
  for (const Blob* b : {&other_.manifest, &other_.config}) {
    EXPECT_FALSE(fs::exists(store->BlobPath(b->digest))) << "fetched another platform's " << b->digest;
  }
  // The layout names what was pulled, for whoever reads it next.
  std::ifstream idx(dir_ / "store/index.json");
  auto index = nlohmann::json::parse(idx);
  ASSERT_EQ(index["manifests"].size(), 1u);
  EXPECT_EQ(index["manifests"][0]["digest"], index_.digest);
  EXPECT_EQ(index["manifests"][0]["annotations"]["org.opencontainers.image.ref.name"], name + "@" + index_.digest);
  // The number of asks is left open because the rules are consulted before each connection; what
  // is fixed is that each ask names the registry's host with its port.
  EXPECT_GE(rules_.asked, 1);
  for (const auto& h : rules_.hosts) EXPECT_EQ(h, reg_->Host());
}

// An index made here that holds only another platform's image: the pull
// says this computer's platform is missing, and fetches nothing of it.
TEST_F(RegistryClient, AnIndexWithoutThisComputersPlatformSaysSo) {
  const Blob only_other = testing::MakeIndex({{other_.manifest, kOtherPlatform}});
  // A tag of its own keeps test/multi:1 as the suite set it up, whatever order the tests run in.
  ASSERT_TRUE(reg_->PushManifest("test/multi", "other-only", only_other));
  Client c(rules_.For(*reg_));
  auto store = Store::Open(dir_ / "store");
  ASSERT_TRUE(store.has_value());
  auto got = c.Pull(base::Context::Background(), reg_->Host() + "/test/multi:other-only", *store);
  ASSERT_FALSE(got);
  const std::string msg = got.error().Message();
  EXPECT_TRUE(msg.starts_with("registry: ")) << msg;
  // The message names the architecture without a variant, so an arm64 build expects linux/arm64
  // here although its index entry would read linux/arm64/v8.
  EXPECT_TRUE(msg.ends_with(" has no linux/" + std::string(base::BuildArch()) + " image, the platform of this computer"))
      << msg;
  EXPECT_FALSE(fs::exists(store->BlobPath(other_.manifest.digest)));
  EXPECT_FALSE(fs::exists(store->BlobPath(other_.config.digest)));
}

TEST_F(RegistryClient, ATamperedManifestIsADigestMismatch) {
  // The command id sets this configuration apart from the suite's two images, so the manifest
  // spoiled below belongs to this test alone. Its fixed amd64 doesn't matter, since the pull names
  // the manifest directly and fails on its digest.
  auto img = testing::BusyboxImage(R"({"architecture":"amd64","os":"linux","config":{"Cmd":["id"]}})");
  ASSERT_TRUE(img);
  ASSERT_TRUE(reg_->PushImage("test/tampered", "1", *img));
  // Same length, one byte changed: only the digest can tell.
  std::string file = reg_->BlobFile(img->manifest.digest);
  std::string data = img->manifest.data;
  size_t at = data.find("\"schemaVersion\":2");
  ASSERT_NE(at, std::string::npos);
  // The match starts at the opening quote, so the next byte is the s: schemaVersion becomes
  // SchemaVersion and the text is still valid JSON.
  data[at + 1] = 'S';
  // The unnamed stream is closed at the end of this statement, so the changed bytes are in the
  // file before the pull reads them.
  std::ofstream(file, std::ios::binary | std::ios::trunc) << data;

  Client c(rules_.For(*reg_));
  auto store = Store::Open(dir_ / "store");
  ASSERT_TRUE(store.has_value());
  auto got = c.Pull(base::Context::Background(), reg_->Host() + "/test/tampered@" + img->manifest.digest, *store);
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(base::Is(got.error(), ErrDigestMismatch)) << got.error().Message();
  EXPECT_FALSE(fs::exists(store->BlobPath(img->manifest.digest)));
  // A failed pull must leave no partial file behind. The call throws when the directory doesn't
  // exist, so this also needs ingest to be there.
  EXPECT_TRUE(fs::is_empty(dir_ / "store/ingest"));
}

TEST_F(RegistryClient, AMissingImageIsNotFound) {
  Client c(rules_.For(*reg_));
  auto store = Store::Open(dir_ / "store");
  ASSERT_TRUE(store.has_value());
  // Three ways to be absent: an unknown tag in a known repository, an unknown repository, and a
  // well-formed digest the registry doesn't hold. Pull and Digest must give the same error for
  // each.
  for (const std::string& ref : std::vector<std::string>{reg_->Host() + "/test/busybox:nope", reg_->Host() + "/test/none:1",
                                reg_->Host() + "/test/busybox@sha256:" + std::string(64, '0')}) {
    auto got = c.Pull(base::Context::Background(), ref, *store);
    ASSERT_FALSE(got.has_value()) << ref;
    EXPECT_TRUE(base::Is(got.error(), ErrImageNotFound)) << got.error().Message();
    auto d = c.Digest(base::Context::Background(), ref);
    ASSERT_FALSE(d.has_value());
    EXPECT_TRUE(base::Is(d.error(), ErrImageNotFound)) << d.error().Message();
  }
}

TEST_F(RegistryClient, ARegistryThatWantsALoginIsLogin) {
  auto locked = LocalRegistry::Start({.logins = true, .redirect_blobs_to = "", .tokens = false});
  ASSERT_TRUE(IsOk(locked));
  ASSERT_TRUE((*locked)->PushImage("test/busybox", "1", own_));
  Client c(rules_.For(**locked));
  auto store = Store::Open(dir_ / "store");
  ASSERT_TRUE(store.has_value());
  auto got = c.Pull(base::Context::Background(), (*locked)->Host() + "/test/busybox:1", *store);
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(base::Is(got.error(), ErrImageLogin)) << got.error().Message();
  // The registry's HTTP status has to survive the wrapping, next to the error that callers match
  // by identity.
  EXPECT_NE(got.error().Message().find("401 Unauthorized"), std::string::npos) << got.error().Message();
}

TEST_F(RegistryClient, ATokenRegistryGivesAnonymousPullsATokenFromItsRealm) {
  auto guarded = LocalRegistry::Start({.logins = false, .redirect_blobs_to = "", .tokens = true});
  ASSERT_TRUE(IsOk(guarded));
  ASSERT_TRUE((*guarded)->PushImage("test/busybox", "1", own_));
  Client c(rules_.For(**guarded));
  auto store = Store::Open(dir_ / "store");
  ASSERT_TRUE(store.has_value());
  auto got = c.Pull(base::Context::Background(), (*guarded)->Host() + "/test/busybox:1", *store);
  ASSERT_TRUE(IsOk(got));
  EXPECT_EQ(got->config, own_.config.data);
  // One anonymous ask for the repository's pull scope serves the whole
  // pull; the realm's host passed the rules like the registry's.
  auto asks = (*guarded)->TokenAsks();
  ASSERT_EQ(asks.size(), 1u);
  // The scope is repository:test/busybox:pull with its colons sent as %3A and its slash as %2F.
  EXPECT_EQ(asks[0], "service=qv-test-registry&scope=repository%3Atest%2Fbusybox%3Apull");
  EXPECT_FALSE((*guarded)->TokenAskedWithCredentials());
  // The set folds repeated asks, so two entries mean two distinct host and port pairs, however
  // often each was checked.
  std::set<std::string> hosts(rules_.hosts.begin(), rules_.hosts.end());
  EXPECT_EQ(hosts.size(), 2u) << "the registry and the token realm, each checked";
  EXPECT_TRUE(hosts.count((*guarded)->Host()));
}

TEST_F(RegistryClient, AnswersOverTheirLimitsAreCut) {
  auto store = Store::Open(dir_ / "store");
  ASSERT_TRUE(store.has_value());
  std::string ref = reg_->Host() + "/test/busybox@" + own_.manifest.digest;
  struct Case {
    const char* what;
    void (*limit)(Options&);
  };
  // Each case lowers a single limit and leaves the others at their defaults, so the pull gets as
  // far as the part being tested. The lambdas capture nothing, which lets them convert to the
  // plain function pointer in Case.
  for (Case c : {Case{"manifest", [](Options& o) { o.max_manifest = 64; }},
                 Case{"config", [](Options& o) { o.max_config = 16; }},
                 Case{"layer", [](Options& o) { o.max_layer = 4096; }}}) {
    SCOPED_TRACE(c.what);
    Options o = rules_.For(*reg_);
    c.limit(o);
    auto got = Client(o).Pull(base::Context::Background(), ref, *store);
    ASSERT_FALSE(got.has_value());
    EXPECT_NE(got.error().Message().find("over"), std::string::npos) << got.error().Message();
  }
  EXPECT_FALSE(fs::exists(store->BlobPath(own_.layer.digest)));

  // A body longer than it was declared is cut at the declared size.
  Blob b = testing::MakeBlob("application/octet-stream", "twelve bytes");
  // Twelve bytes are offered against a declared six. The digest is the right one for the data, so
  // only the size can be the reason for refusal.
  auto w = store->Begin({b.media_type, b.digest, 6});
  ASSERT_TRUE(w.has_value());
  EXPECT_FALSE((*w)->Write(b.data).has_value());
  // The write is refused whole: not even the first six bytes are counted.
  EXPECT_EQ((*w)->Written(), 0);
}

TEST_F(RegistryClient, RefusedHostsAndRedirectsAreNeverDialled) {
  // A registry whose blobs are handed out by redirect to another host: the
  // manifest comes, the blob's redirect target is asked about and refused.
  auto redirecting = LocalRegistry::Start({.logins = false, .redirect_blobs_to = "http://blobs.internal.test", .tokens = false});
  ASSERT_TRUE(IsOk(redirecting));
  ASSERT_TRUE((*redirecting)->PushImage("test/busybox", "1", own_));
  Client c(rules_.For(**redirecting));
  auto store = Store::Open(dir_ / "store");
  ASSERT_TRUE(store.has_value());
  auto got = c.Pull(base::Context::Background(), (*redirecting)->Host() + "/test/busybox:1", *store);
  ASSERT_FALSE(got.has_value());
  // The text after the first colon is the rules' own error. Port 80 comes from the http scheme, as
  // the redirect names none.
  EXPECT_EQ(got.error().Message(), "redirect refused: refused blobs.internal.test:80");
  EXPECT_EQ(rules_.hosts.back(), "blobs.internal.test:80");
  // The manifest arrived whole before the blob was refused, and it stays in the store though the
  // pull failed.
  EXPECT_TRUE(store->Has({own_.manifest.media_type, own_.manifest.digest,
                          static_cast<int64_t>(own_.manifest.data.size())}));

  // A host the rules refuse is never dialled at all.
  Options o = rules_.For(*reg_);
  base::Err refusal = base::New("not public");
  int dialled = 0;
  o.addrs = [&](const base::Context&, std::string_view) -> base::Result<std::vector<std::string>> {
    // This counts asks of the rules, not connections. Exactly one is expected below, so a refusal
    // ends the pull without another try.
    ++dialled;
    return refusal;
  };
  // The store already holds this image's manifest from the pull above, but a tag still has to be
  // resolved at the registry, so the rules are asked all the same.
  auto refused = Client(o).Pull(base::Context::Background(), reg_->Host() + "/test/busybox:1", *store);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(base::Is(refused.error(), refusal));
  EXPECT_EQ(dialled, 1);
}

}  // namespace
}  // namespace qv::registry
