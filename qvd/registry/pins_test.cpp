/*
 * Writes pin tables into a temporary folder and loads them with LoadPins, expecting either the
 * whole table or an error. Two good tables run first, one on a single registry and one on two, and
 * then a loop overwrites one file with each text that must be refused.
 */
#include "qvd/registry/pins.h"

#include <gtest/gtest.h>

#include "testing/status.h"
#include "testing/temp_dir.h"

namespace qv::registry {
namespace {

TEST(RegistryPins, TablesAreTakenWholeOrRefused) {
  qv::testing::TempDir t("qv-pins");
  const std::string d = "@sha256:" + std::string(64, 'c');
  // The raw strings are broken off to splice in d, so each reference ends in "@sha256:" and 64
  // times "c".
  t.Write("good.json", R"({"node:22": "127.0.0.1:5043/library/node:22)" + d + R"(",
      "postgres": "127.0.0.1:5043/library/postgres:16)" + d + R"("})");
  auto good = LoadPins(t / "good.json");
  ASSERT_TRUE(IsOk(good));
  EXPECT_EQ(good->mirror, "127.0.0.1:5043");
  EXPECT_EQ(good->pins.at("node:22"), "127.0.0.1:5043/library/node:22" + d);
  EXPECT_EQ(good->pins.size(), 2u);

  // The official images live on more than one registry: such a table is
  // read, and none of its registries is a mirror.
  t.Write("two.json", R"({"a": "127.0.0.1:5043/a)" + d + R"(", "b": "gcr.io/distroless/b:x)" + d + R"("})");
  auto two = LoadPins(t / "two.json");
  ASSERT_TRUE(IsOk(two));
  EXPECT_EQ(two->pins.size(), 2u);
  EXPECT_EQ(two->mirror, "");

  struct Case {
    std::string text, error;
  };
  std::vector<Case> cases = {
      {R"({"node:22": "127.0.0.1:5043/library/node:22"})", "the entry \"node:22\" is not pinned by digest"},
      {R"({"a": 1})", "the entry \"a\" is not a text"},
      {R"(["x"])", "not a JSON object"},
  };
  for (const Case& c : cases) {
    t.Write("bad.json", c.text);
    auto got = LoadPins(t / "bad.json");
    ASSERT_FALSE(got.has_value()) << c.text;
    // The full message is compared, path and entry name included, so rewording an error in
    // LoadPins means changing this test.
    EXPECT_EQ(got.error().Message(), "registry: pin table " + (t / "bad.json") + ": " + c.error);
  }
}

}  // namespace
}  // namespace qv::registry
