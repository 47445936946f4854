// Base images pinned and pulled through the real registry client, from a
// docker-registry on loopback with images made here.
#include "qvd/build/base_image.h"

#include <gtest/gtest.h>

#include <fstream>

#include "qvd/registry/testing/local_registry.h"
#include "testing/status.h"
#include "testing/temp_dir.h"

namespace qv::build {
namespace {

using registry::testing::LocalRegistry;
using registry::testing::TestImage;

// The config of an image that should pass: the builder's platform and no OnBuild list, unlike the
// two other images the suite pushes.
const char* kPlain = R"({"architecture":"amd64","os":"linux","config":{"Cmd":["sh"]}})";

// Counts what reaches the registry, so that pins that need no call are
// seen to make none.
struct Counting : registry::ImageRegistry {
  // Borrowed, not owned: the wrapped client must outlive this counter, so the tests declare the
  // client first.
  registry::ImageRegistry& inner;
  int digests = 0, pulls = 0;
  explicit Counting(registry::ImageRegistry& r) : inner(r) {}
  base::Result<std::string> Digest(const base::Context& ctx, const std::string& ref) override {
    // Counted before the call is passed on, so a request that fails counts too.
    ++digests;
    return inner.Digest(ctx, ref);
  }
  base::Result<registry::Pulled> Pull(const base::Context& ctx, const std::string& ref,
                                      const registry::Store& store) override {
    ++pulls;
    return inner.Pull(ctx, ref, store);
  }
};

// The builds' rules as production has them, but with loopback allowed (the
// test registry's address) and a resolver of our own.
BaseRules Rules(const LocalRegistry& reg) {
  BaseRules r;
  r.net.ca_file = reg.CAFile();
  // Only this exact address is added to what PublicAddr accepts. Other private addresses stay
  // refused, which the redirect case below depends on.
  r.net.addr_ok = [](std::string_view a) { return a == "127.0.0.1" || PublicAddr(a); };
  r.net.resolve = [](const base::Context&, const std::string& host) -> base::Result<std::vector<std::string>> {
    // One public and one private answer for the same name: the private_address case passes only if
    // the second address is looked at too, not just the first.
    if (host == "blobs.internal.test") return std::vector<std::string>{"93.184.216.34", "10.1.2.3"};
    return base::New("no such host");
  };
  return r;
}

BaseImage Base(const LocalRegistry& reg, const std::string& path, int line = 3) {
  BaseImage b;
  b.key = reg.Host() + "/" + path;
  auto ref = registry::ParseReference(b.key);
  // EXPECT rather than ASSERT, because gtest's ASSERT macros return without a value and this
  // function returns a BaseImage.
  EXPECT_TRUE(ref.has_value());
  b.ref = *ref;
  b.line = line;
  return b;
}

// Null both for a success and for an error of another kind, so a caller that needs an ImageError
// checks for null before reading its fields.
const ImageError* AsImageError(const base::Result<std::string>& r) {
  if (r) return nullptr;
  return base::As<ImageError>(r.error());
}

class BuildBaseImage : public ::testing::Test {
 protected:
  // Static, so one registry and its images serve the whole suite; tests that need other contents
  // push under names of their own.
  static inline std::unique_ptr<LocalRegistry> reg_;
  static inline std::string skip_;
  static inline TestImage img_, onbuild_, arm_;

  static void SetUpTestSuite() {
    skip_ = LocalRegistry::Missing();
    // Leaves reg_ null. SetUp skips each test on the same skip_, so no test body reaches the null
    // pointer.
    if (!skip_.empty()) return;
    auto r = LocalRegistry::Start({});
    ASSERT_TRUE(IsOk(r));
    reg_ = std::move(*r);
    auto a = registry::testing::BusyboxImage(kPlain);
    auto o = registry::testing::BusyboxImage(
        R"({"architecture":"amd64","os":"linux","config":{"OnBuild":["RUN id","COPY . /x"]}})");
    auto m = registry::testing::BusyboxImage(R"({"architecture":"arm64","os":"linux"})");
    ASSERT_TRUE(a && o && m);
    img_ = *a;
    onbuild_ = *o;
    arm_ = *m;
    ASSERT_TRUE(reg_->PushImage("base/plain", "1", img_));
    ASSERT_TRUE(reg_->PushImage("base/onbuild", "1", onbuild_));
    ASSERT_TRUE(reg_->PushImage("base/armonly", "arm", arm_));
    // The arm image was pushed under its own tag first, so this index names a manifest the
    // registry already holds. Tag 1 then offers linux/arm64 and nothing else.
    ASSERT_TRUE(reg_->PushManifest("base/armonly", "1", registry::testing::MakeIndex({{arm_.manifest, "linux/arm64"}})));
  }
  static void TearDownTestSuite() { reg_.reset(); }
  void SetUp() override {
    if (!skip_.empty()) GTEST_SKIP() << skip_;
    // A new folder for each test, so a blob found in the store was pulled by that test. dir_ is
    // declared before store_ and so is destroyed after it.
    auto s = registry::Store::Open(dir_ / "bases");
    ASSERT_TRUE(s.has_value());
    store_.emplace(*s);
  }

  qv::testing::TempDir dir_{"qv-bases"};
  std::optional<registry::Store> store_;
  // recorded_ holds the pins a build starts from, pins_ receives those it makes; both are keyed by
  // BaseImage::key.
  std::map<std::string, std::string> recorded_, pins_;
};

TEST_F(BuildBaseImage, PinsByDigestAndRecordsThePin) {
  BaseRules rules = Rules(*reg_);
  registry::Client client(RegistryOptions(rules));
  Counting reg(client);
  BaseImage b = Base(*reg_, "base/plain:1");
  auto got = PullBase(base::Context::Background(), rules, reg, *store_, recorded_, pins_, b);
  ASSERT_TRUE(IsOk(got));
  // The form BuildahSolver::solve takes for a named context: the part before the @ is looked up
  // among the solve's stores, the digest picks the image in it.
  EXPECT_EQ(*got, "oci-layout://bases@" + img_.manifest.digest);
  // The pin drops the tag: host/base/plain:1 becomes host/base/plain@ and the digest.
  EXPECT_EQ(pins_[b.key], reg_->Host() + "/base/plain@" + img_.manifest.digest);
  EXPECT_EQ(reg.digests, 1);
  EXPECT_TRUE(store_->Has({img_.layer.media_type, img_.layer.digest, static_cast<int64_t>(img_.layer.data.size())}));

  // A recorded pin is used as it is; an empty one counts as none.
  recorded_[b.key] = pins_[b.key];
  reg.digests = 0;
  ASSERT_TRUE(PinBase(base::Context::Background(), rules, reg, recorded_, b).has_value());
  EXPECT_EQ(reg.digests, 0);
  recorded_[b.key] = "";
  auto again = PinBase(base::Context::Background(), rules, reg, recorded_, b);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(reg.digests, 1);

  // A digest named in the Dockerfile wins over the tag, without a call.
  BaseImage named = b;
  // Another image's digest, so the expected pin can't come from looking up the tag, which would
  // give img_'s.
  named.pinned = onbuild_.manifest.digest;
  reg.digests = 0;
  auto pinned = PinBase(base::Context::Background(), rules, reg, {}, named);
  ASSERT_TRUE(pinned.has_value());
  EXPECT_EQ(*pinned, reg_->Host() + "/base/plain@" + onbuild_.manifest.digest);
  EXPECT_EQ(reg.digests, 0);
}

TEST_F(BuildBaseImage, EachFailureNamesItsProblem) {
  BaseRules rules = Rules(*reg_);
  // A different Cmd gives this image a manifest digest of its own, so spoiling its blob leaves
  // base/plain intact.
  auto tampered = registry::testing::BusyboxImage(R"({"architecture":"amd64","os":"linux","config":{"Cmd":["ls"]}})");
  ASSERT_TRUE(tampered);
  ASSERT_TRUE(reg_->PushImage("base/tampered", "1", *tampered));
  std::string data = tampered->manifest.data;
  // One letter changes case and the length stays the same, so a size check alone would not notice;
  // only the digest differs.
  data[data.find("schemaVersion")] = 'S';
  // Written straight into the registry's storage after the push. The temporary stream closes at
  // the end of the statement, so the bytes are on file before the pull below.
  std::ofstream(reg_->BlobFile(tampered->manifest.digest), std::ios::binary | std::ios::trunc) << data;

  auto locked = LocalRegistry::Start({.logins = true, .redirect_blobs_to = "", .tokens = false});
  ASSERT_TRUE(IsOk(locked));
  ASSERT_TRUE((*locked)->PushImage("base/plain", "1", img_));
  auto redirecting = LocalRegistry::Start({.logins = false, .redirect_blobs_to = "http://blobs.internal.test", .tokens = false});
  ASSERT_TRUE(IsOk(redirecting));
  ASSERT_TRUE((*redirecting)->PushImage("base/plain", "1", img_));

  struct Case {
    const LocalRegistry* reg;
    std::string path;
    std::string failure, problem;
  };
  std::vector<Case> cases = {
      {reg_.get(), "base/tampered@" + tampered->manifest.digest, "base_image", "digest_mismatch"},
      {reg_.get(), "base/nothing:1", "base_image", "not_found"},
      {reg_.get(), "base/plain:2", "base_image", "not_found"},
      {locked->get(), "base/plain:1", "base_image", "login"},
      {redirecting->get(), "base/plain:1", "base_image", "private_address"},
      {reg_.get(), "base/armonly:1", "base_image", "unreadable"},
      {reg_.get(), "base/onbuild:1", "dockerfile", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    BaseRules r = Rules(*c.reg);
    registry::Client client(RegistryOptions(r));
    BaseImage b = Base(*c.reg, c.path, 7);
    // For base/tampered@sha256:… this sets pinned to the part from sha256: on; the cases with a
    // tag skip it.
    if (c.path.find('@') != std::string::npos) b.pinned = c.path.substr(c.path.find('@') + 1);
    std::map<std::string, std::string> pins;
    auto got = PullBase(base::Context::Background(), r, client, *store_, {}, pins, b);
    const ImageError* e = AsImageError(got);
    ASSERT_NE(e, nullptr) << (got ? *got : got.error().Message());
    EXPECT_EQ(e->failure, c.failure);
    EXPECT_EQ(e->base, c.problem) << got.error().Message();
    EXPECT_EQ(e->line, 7);
    // A base that fails must leave no pin behind, even when its digest was already known.
    EXPECT_TRUE(pins.empty());
    if (c.failure == "dockerfile") {
      EXPECT_EQ(e->reason, "its image `" + b.key + "` has ONBUILD steps, which Quorvane doesn't run");
      // The two are RUN id and COPY . /x from the suite's onbuild image.
      EXPECT_EQ(e->err.Message(), "2 ONBUILD steps");
    } else {
      EXPECT_EQ(e->image, b.key);
    }
  }
}

TEST_F(BuildBaseImage, APrivateRegistryIsRefusedBeforeAnyCall) {
  // The production rules: loopback is not public, so the test registry
  // itself is refused, even for a base pinned in the Dockerfile.
  BaseRules rules;
  registry::Client client(RegistryOptions(rules));
  Counting reg(client);
  BaseImage b = Base(*reg_, "base/plain:1");
  b.pinned = img_.manifest.digest;
  auto got = PullBase(base::Context::Background(), rules, reg, *store_, {}, pins_, b);
  const ImageError* e = AsImageError(got);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->base, "private_address");
  EXPECT_EQ(got.error().Message(), "image build: base_image (line 3): " + b.key +
                                       ": private_address: git fetch: private_address: 127.0.0.1 resolves to 127.0.0.1");
  // Neither count ever goes down, so a sum of zero means both are zero.
  EXPECT_EQ(reg.digests + reg.pulls, 0);

  // The configured mirror is the one host the rules are not asked about.
  rules.mirror = reg_->Host();
  // addr_ok keeps its default here, so the pull can succeed only through the mirror exemption; the
  // CA file is for the test registry's own certificate.
  rules.net.ca_file = reg_->CAFile();
  registry::Client mirrored(RegistryOptions(rules));
  auto ok = PullBase(base::Context::Background(), rules, mirrored, *store_, {}, pins_, b);
  EXPECT_TRUE(IsOk(ok));
}

TEST(BuildBaseImageText, LongKeysAreShortened) {
  // The host and slash are 17 bytes, the a's 101 and the next slash 1, which makes 119: the first
  // é takes bytes 120 and 121.
  std::string key = "registry.example/" + std::string(101, 'a') + "/\xc3\xa9t\xc3\xa9:1";
  // 120 bytes end inside the two-byte é; its half is dropped.
  EXPECT_EQ(Shorten(key), "registry.example/" + std::string(101, 'a') + "/…");
  EXPECT_EQ(Shorten("node:22"), "node:22");
}

}  // namespace
}  // namespace qv::build
