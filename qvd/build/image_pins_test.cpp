#include "qvd/build/image_pins.h"

#include <gtest/gtest.h>

#include <set>

#include "qvd/build/dockerfile.h"
#include "qvd/registry/reference.h"
#include "testing/status.h"
#include "testing/temp_dir.h"

namespace qv::build {
namespace {

// Every row names one image with a tag for people, on a registry of its
// own, by a well-formed digest; a key is there once.
TEST(BuiltinPins, EveryRowIsWellFormed) {
  std::set<std::string_view> keys, registries;
  for (const PinRow& row : BuiltinPinRows()) {
    SCOPED_TRACE(std::string(row.key));
    EXPECT_FALSE(row.key.empty());
    EXPECT_TRUE(keys.insert(row.key).second) << "the key is there twice";
    EXPECT_TRUE(registry::DigestOK(row.digest)) << row.digest;
    auto ref = registry::ParseReference(row.reference);
    ASSERT_TRUE(IsOk(ref));
    EXPECT_FALSE(ref->tag.empty()) << "no tag for people";
    EXPECT_TRUE(ref->digest.empty()) << "the digest belongs in its own column";
    // Written out in full: the registry is part of the pin.
    EXPECT_TRUE(row.reference.starts_with(ref->domain + "/")) << row.reference;
    registries.insert(row.reference.substr(0, row.reference.find('/')));
  }
  EXPECT_EQ(registries, (std::set<std::string_view>{"docker.io", "gcr.io"}));
}

// Every image the code looks up is pinned: the build image, the bases of
// the generated Dockerfiles and all twelve service kinds.
TEST(BuiltinPins, PinEveryImageTheCodeAsksFor) {
  registry::PinTable pins = BuiltinPins();
  EXPECT_EQ(pins.mirror, "");
  EXPECT_EQ(pins.pins.at("node:22"),
            "docker.io/library/node:22-bookworm@sha256:e13726ca604184d7a91fcacab1fc09eefd642dc28e79ac34e85540dd93b78cfb");
  EXPECT_EQ(ServicePins(pins).size(), 12u);
  detect::Plan go;
  go.kind = "image";
  go.framework = "go";
  go.output = ".";
  go.build = {"go", "build", "-o", "/server", "."};
  go.start = {"/server"};
  detect::Plan py;
  py.kind = "image";
  py.framework = "python";
  py.install = {"pip", "install", "-r", "requirements.txt"};
  py.start = {"python", "app.py"};
  for (const detect::Plan& plan : {go, py}) {
    auto text = GenerateDockerfile(plan, pins);
    ASSERT_TRUE(IsOk(text)) << plan.framework;
  }
  auto go_file = GenerateDockerfile(go, pins);
  EXPECT_NE(go_file->find("\nFROM gcr.io/distroless/static-debian13@sha256:aafe"), std::string::npos) << *go_file;
}

// The configuration's table replaces the built-in one whole; a table that
// can't be read is an error, never the built-in pins.
TEST(BuiltinPins, TheConfiguredTableReplacesThemWhole) {
  auto builtin = ImagePins("");
  ASSERT_TRUE(IsOk(builtin));
  EXPECT_EQ(builtin->pins, BuiltinPins().pins);
  qv::testing::TempDir t("qv-image-pins");
  t.Write("pins.json", R"({"postgres": "127.0.0.1:5043/library/postgres:16@sha256:)" + std::string(64, 'c') + R"("})");
  auto mirror = ImagePins(t / "pins.json");
  ASSERT_TRUE(IsOk(mirror));
  EXPECT_EQ(mirror->mirror, "127.0.0.1:5043");
  EXPECT_EQ(mirror->pins.size(), 1u);
  EXPECT_FALSE(ImagePins(t / "missing.json").has_value());
}

}  // namespace
}  // namespace qv::build
