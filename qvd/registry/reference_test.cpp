/*
 * Runs ParseReference over a table of references that must parse, comparing the fields and the
 * joined forms, and then over a list that must be refused.
 */
#include "qvd/registry/reference.h"

#include <gtest/gtest.h>

#include "testing/status.h"

namespace qv::registry {
namespace {

TEST(RegistryReference, Normalised) {
  const std::string d = "sha256:" + std::string(64, 'a');
  struct Case {
    std::string text, name, tag, digest, api, string;
  };
  // The row with both a tag and a digest shows that the tag stays in its field while String()
  // leaves it out. The localhost row shows a domain recognised without a dot or a port.
  std::vector<Case> cases = {
      {"node:22", "docker.io/library/node", "22", "", "registry-1.docker.io", "docker.io/library/node:22"},
      {"redis", "docker.io/library/redis", "", "", "registry-1.docker.io", "docker.io/library/redis:latest"},
      {"postgis/postgis:17", "docker.io/postgis/postgis", "17", "", "registry-1.docker.io",
       "docker.io/postgis/postgis:17"},
      {"index.docker.io/library/node:22", "docker.io/library/node", "22", "", "registry-1.docker.io",
       "docker.io/library/node:22"},
      {"127.0.0.1:5043/library/node:22@" + d, "127.0.0.1:5043/library/node", "22", d, "127.0.0.1:5043",
       "127.0.0.1:5043/library/node@" + d},
      {"localhost/app", "localhost/app", "", "", "localhost", "localhost/app:latest"},
      {"gcr.io/distroless/static-debian13@" + d, "gcr.io/distroless/static-debian13", "", d, "gcr.io",
       "gcr.io/distroless/static-debian13@" + d},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = ParseReference(c.text);
    ASSERT_TRUE(IsOk(r));
    EXPECT_EQ(r->Name(), c.name);
    EXPECT_EQ(r->tag, c.tag);
    EXPECT_EQ(r->digest, c.digest);
    EXPECT_EQ(r->ApiHost(), c.api);
    EXPECT_EQ(r->String(), c.string);
  }
  // These break one rule each, in order: empty text, upper case in the path, an empty tag, a short
  // digest, another algorithm, an empty component, upper-case hex and a leading "-".
  for (const std::string& bad : std::vector<std::string>{"", "Node:22", "node:", "node@sha256:abc", "node@md5:" + std::string(32, 'a'),
                                "a//b", "node:22@sha256:" + std::string(64, 'A'), "-x/y"}) {
    EXPECT_FALSE(ParseReference(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace qv::registry
