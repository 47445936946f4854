// The image documents as an image may carry them: every shape is read or
// refused with an error, never thrown out.
#include "qvd/runtime/image.h"

#include <gtest/gtest.h>

#include "base/arch.h"

#include "testing/status.h"

namespace qv::runtime {
namespace {

// Members such as history, ExposedPorts and a null Labels go unchecked below; they are here
// because their presence must not turn the read into an error.
TEST(RuntimeImageConfig, ReadsWhatShapesTheProcess) {
  auto c = ParseImageConfig(R"({"architecture":"amd64","os":"linux","history":[{"created_by":"x"}],
      "config":{"Env":["PATH=/bin","A=1"],"Entrypoint":["/init"],"Cmd":["sh","-c","x"],"WorkingDir":"/app",
                "User":"1000:1000","ExposedPorts":{"80/tcp":{}},"Labels":null},
      "rootfs":{"type":"layers","diff_ids":["sha256:aa","sha256:bb"]}})",
                            "img");
  ASSERT_TRUE(IsOk(c));
  EXPECT_EQ(c->Config.Env, (std::vector<std::string>{"PATH=/bin", "A=1"}));
  EXPECT_EQ(c->Config.Entrypoint, std::vector<std::string>{"/init"});
  EXPECT_EQ(c->Config.Cmd, (std::vector<std::string>{"sh", "-c", "x"}));
  EXPECT_EQ(c->Config.WorkingDir, "/app");
  EXPECT_EQ(c->Config.User, "1000:1000");
  EXPECT_EQ(c->DiffIDs, (std::vector<std::string>{"sha256:aa", "sha256:bb"}));

  // Members that are missing or null are empty, as an image without a
  // process description has.
  for (const char* text : {R"({})", R"({"config":null,"rootfs":null})", R"({"config":{"Env":null,"Cmd":null}})",
                           R"({"config":{"Env":[null]}})", R"(null)"}) {
    auto e = ParseImageConfig(text, "img");
    ASSERT_TRUE(IsOk(e)) << text;
    // Two outcomes pass for the sake of the text whose Env is [null]: the null entry may be
    // dropped or become one empty string.
    EXPECT_TRUE(e->Config.Env.empty() || e->Config.Env == std::vector<std::string>{""}) << text;
    EXPECT_TRUE(e->Config.Cmd.empty() && e->DiffIDs.empty()) << text;
  }
}

TEST(RuntimeImageConfig, ADocumentOfTheWrongShapeIsAnError) {
  // The first group puts a string, number, list or object where another kind belongs, down to
  // single list entries. Then come whole documents that aren't objects (unlike the bare null that
  // the test above reads as empty), an empty text, a missing closing brace and a second document
  // after a complete one. The last is an ordinary literal, not a raw one, so that its escape
  // becomes the single byte 0xFF, which can't occur in UTF-8.
  const char* cases[] = {
      R"({"config":"sh"})",
      R"({"config":["sh"]})",
      R"({"config":{"Env":7}})",
      R"({"config":{"Env":"PATH=/bin"}})",
      R"({"config":{"Env":["PATH=/bin",7]}})",
      R"({"config":{"Entrypoint":{"0":"/init"}}})",
      R"({"config":{"Cmd":[["sh"]]}})",
      R"({"config":{"WorkingDir":7}})",
      R"({"config":{"WorkingDir":["/"]}})",
      R"({"config":{"User":1000}})",
      R"({"rootfs":"layers"})",
      R"({"rootfs":{"diff_ids":"sha256:aa"}})",
      R"({"rootfs":{"diff_ids":[1,2]}})",
      R"("config")",
      R"([{"config":{}}])",
      R"(7)",
      R"()",
      R"({"config":{})",
      R"({"config":{}} {"config":{}})",
      "{\"config\":{\"Env\":[\"\xff\"]}}",
  };
  for (const char* text : cases) {
    auto c = ParseImageConfig(text, "img");
    ASSERT_FALSE(c) << text;
    // Only the prefix is pinned: it names the image, given as the second argument, and the part
    // that was refused. What follows differs from case to case.
    EXPECT_TRUE(c.error().Message().starts_with("runtime: image img config: json: ")) << text << ": "
                                                                                      << c.error().Message();
  }
}

TEST(RuntimeImageManifest, ReadsAManifestOrPicksFromAnIndex) {
  // The second layer has a digest alone, so a missing mediaType or size must not refuse the
  // manifest.
  auto m = ParseManifest(R"({"schemaVersion":2,"config":{"mediaType":"c","digest":"sha256:cc","size":3},
      "layers":[{"mediaType":"l","digest":"sha256:l1","size":10},{"digest":"sha256:l2"}],"annotations":{}})",
                         "img", "m");
  ASSERT_TRUE(IsOk(m));
  // Next tells the two results apart: unset for a manifest, set to the chosen entry for an index.
  EXPECT_FALSE(m->Next);
  EXPECT_EQ(m->Config.Digest, "sha256:cc");
  ASSERT_EQ(m->Layers.size(), 2u);
  EXPECT_EQ(m->Layers[0].MediaType, "l");
  EXPECT_EQ(m->Layers[0].Size, 10);
  EXPECT_EQ(m->Layers[1].Digest, "sha256:l2");

  // The first entry of this computer's platform (Linux on its own
  // processor, no variant but arm64's "v8"), the one a pull fetched; a
  // platform that names neither counting as both.
  const std::string own(base::BuildArch()), other = own == "arm64" ? "amd64" : "arm64";
  // One index entry as text. With variant "v3" it ends in "variant":"v3"}}; with none the member
  // is left out rather than written empty.
  const auto entry = [](const std::string& digest, const std::string& arch, const std::string& variant = "") {
    return R"({"digest":")" + digest + R"(","platform":{"os":"linux","architecture":")" + arch + R"(")" +
           (variant.empty() ? "" : R"(,"variant":")" + variant + R"(")") + "}}";
  };
  // In the first two texts the fitting entry stands second, so taking the first entry unseen would
  // fail. The v3 entry has the right processor and is passed over for its variant alone.
  const struct {
    std::string text;
    const char* next;  // nullptr: no entry fits
  } indexes[] = {
      {R"({"manifests":[)" + entry("sha256:other", other) + "," + entry("sha256:own", own) + "]}", "sha256:own"},
      {R"({"manifests":[)" + entry("sha256:level", own, "v3") + "," + entry("sha256:own", own) + "]}", "sha256:own"},
      {R"({"manifests":[{"digest":"sha256:any"}]})", "sha256:any"},
      {R"({"manifests":[)" + entry("sha256:other", other) + "]}", nullptr},
      {R"({"manifests":[{"digest":"sha256:win","platform":{"os":"windows"}}]})", nullptr},
      {R"({"manifests":[]})", nullptr},
  };
  for (const auto& c : indexes) {
    auto i = ParseManifest(c.text, "img", "i");
    if (!c.next) {
      ASSERT_FALSE(i) << c.text;
      // An index without entries and one whose entries all miss give the same message, which names
      // the platform looked for.
      EXPECT_EQ(i.error().Message(), "runtime: image img has no linux/" + own + " manifest");
      continue;
    }
    ASSERT_TRUE(IsOk(i)) << c.text;
    ASSERT_TRUE(i->Next) << c.text;
    EXPECT_EQ(i->Next->Digest, c.next);
  }
}

TEST(RuntimeImageManifest, ADocumentOfTheWrongShapeIsAnError) {
  // A nullptr message means that only the JSON prefix is checked. The first two texts are
  // well-formed, but one has config without layers and the other layers without config, so neither
  // counts as a manifest; their error ends in the third argument, m. Sizes "3" and 1.5 are both
  // refused: a size is a whole number.
  const struct {
    const char* text;
    const char* message;
  } cases[] = {
      {R"({"config":{"digest":"sha256:cc"}})", "runtime: image img: unknown manifest type m"},
      {R"({"layers":[]})", "runtime: image img: unknown manifest type m"},
      {R"({"config":"sha256:cc","layers":[]})", nullptr},
      {R"({"config":{"digest":7},"layers":[]})", nullptr},
      {R"({"config":{"digest":"d","size":"3"},"layers":[]})", nullptr},
      {R"({"config":{"digest":"d","size":1.5},"layers":[]})", nullptr},
      {R"({"config":{"digest":"d"},"layers":{"0":{}}})", nullptr},
      {R"({"config":{"digest":"d"},"layers":["sha256:l1"]})", nullptr},
      {R"({"manifests":"sha256:x"})", nullptr},
      {R"({"manifests":[7]})", nullptr},
      {R"({"manifests":[{"platform":"linux/amd64"}]})", nullptr},
      {R"({"manifests":[{"platform":{"os":["linux"]}}]})", nullptr},
      {R"([])", nullptr},
      {R"("manifest")", nullptr},
      {R"({"config":)", nullptr},
  };
  for (const auto& c : cases) {
    auto m = ParseManifest(c.text, "img", "m");
    ASSERT_FALSE(m) << c.text;
    if (c.message) {
      EXPECT_EQ(m.error().Message(), c.message) << c.text;
    } else {
      EXPECT_TRUE(m.error().Message().starts_with("runtime: image img manifest: json: ")) << c.text << ": "
                                                                                          << m.error().Message();
    }
  }
}

}  // namespace
}  // namespace qv::runtime
