/*
 * Table-driven tests of the git checks: links that pass and the exact fields they give, links that
 * fail and their shared error, then hosts, refs and tokens at the edges of their limits. Each loop
 * prints the input beside a failure, so a broken row can be told from its neighbours.
 */
#include "core/api/git.h"

#include <string>

#include <gtest/gtest.h>

namespace qv::api {
namespace {

// Compares whole GitLink values through their defaulted equality, so a field added to the struct
// is compared here as well.
TEST(GitURL, GoodLinksInNormalForm) {
  struct Case {
    const char* raw;
    GitLink want;
  } cases[] = {
      {"HTTPS://Git.Example.COM:443/Team/App.git/",
       {"https://git.example.com/Team/App", "git.example.com", "git.example.com", 443, "App"}},
      {"https://git.example.com:8443/team/app",
       {"https://git.example.com:8443/team/app", "git.example.com:8443", "git.example.com", 8443, "app"}},
      {"https://git.example.com:08443/team/app.git",
       {"https://git.example.com:8443/team/app", "git.example.com:8443", "git.example.com", 8443, "app"}},
      {"https://example.org/a%20b", {"https://example.org/a%20b", "example.org", "example.org", 443, "a b"}},
      {"https://example.org/group/sub/repo//", {"https://example.org/group/sub/repo", "example.org", "example.org",
                                                443, "repo"}},
      // The link a fetch reads again is the kept one: it has no ".git" left.
      {"https://example.org/a/app.git.git/", {"https://example.org/a/app", "example.org", "example.org", 443, "app"}},
  };
  for (const auto& c : cases) {
    auto got = ParseGitURL(c.raw);
    // ASSERT rather than EXPECT, because the next line dereferences the result.
    ASSERT_TRUE(got) << c.raw;
    EXPECT_EQ(*got, c.want) << c.raw;
  }
}

// Each row is meant to break one rule or sit just past a limit, such as port 65536 or a path that
// is only ".git".
TEST(GitURL, BadLinksAllFailWithOneText) {
  // 20 characters of prefix and 2040 of path make 2060, over the 2048 allowed for the raw link.
  const std::string too_long = "https://example.org/" + std::string(2040, 'a');
  // Short as typed, too long once its "|"s are escaped as it is kept.
  const std::string too_long_escaped = "https://example.org/" + std::string(700, '|');
  const char* cases[] = {
      "https://user@example.org/a",
      "https://tok:x@example.org/a",
      "https://example.org/a?x=1",
      "https://example.org/a?",
      "https://example.org/a#top",
      "https://example.org/a b",
      "https://example.org/a\\b",
      "https://example.org/\xc3\xa9",
      "https://example.org/a%0a",
      "https://example.org/a%7F",
      "https://exa%6dple.org/a",
      "http://example.org/a",
      "ftp://example.org/a",
      "https://192.168.1.2/a",
      "https://[::1]/a",
      "https://localhost/a",
      "https://git.localhost/a",
      "https://intranet/a",
      "https://example.org",
      "https://example.org/",
      "https://example.org/.git",
      "https://example.org/.git/.git",
      "https://example.org:0/a",
      "https://example.org:65536/a",
      "https://example.org:123456/a",
      "https://example.org:/a",
      "https://example.org/a%zz",
      "https://-bad.example.org/a",
      "https://example.123/a",
      too_long.c_str(),
      too_long_escaped.c_str(),
      "",
  };
  for (const char* raw : cases) {
    auto got = ParseGitURL(raw);
    ASSERT_FALSE(got) << raw;
    // The text is spelled out again on purpose of comparison, so a change to the message of
    // ErrGitURL must be made here too.
    EXPECT_EQ(got.error().Message(), "not an https link to a git repository on a public host name") << raw;
    EXPECT_TRUE(base::Is(got.error(), ErrGitURL)) << raw;
  }
}

// Runs both host functions on each row. A host may be acceptable without being in normal form, as
// "git.example.com:0443" is.
TEST(GitHost, NormalFormAndAcceptance) {
  struct Case {
    const char* host;
    // Empty when the host is refused, which is a different result from an empty string.
    std::optional<std::string> normal;
    bool host_ok;
  } cases[] = {
      {"GitHub.com", "github.com", true},
      {"git.example.com:443", "git.example.com", true},
      {"git.example.com:0443", "git.example.com", true},
      {"git.example.com:8443", "git.example.com:8443", true},
      {"git.example.com:0", std::nullopt, false},
      {"git.example.com:65536", std::nullopt, false},
      {"git.example.com:", std::nullopt, false},
      {"git.example.com:80:81", std::nullopt, false},
      {"localhost", std::nullopt, false},
      {"10.0.0.1", std::nullopt, false},
      {"[::1]", std::nullopt, false},
      {"single", std::nullopt, false},
      {"a_b.example.com", std::nullopt, false},
      {"", std::nullopt, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(NormalizeGitHost(c.host), c.normal) << c.host;
    EXPECT_EQ(GitHostOK(c.host), c.host_ok) << c.host;
  }
  // 253 characters is the longest host name.
  std::string name;
  // 25 labels of ten characters with their dots make 250, so "com" reaches 253 exactly and "comm"
  // is one over.
  for (int i = 0; i < 25; ++i) name += "abcdefghi.";
  EXPECT_TRUE(GitHostnameOK(name + "com"));
  EXPECT_FALSE(GitHostnameOK(name + "comm"));
}

// The lengths are tried on both sides of each limit: 200 and 201 for refs, 512 and 513 for tokens.
TEST(GitRefAndToken, Acceptance) {
  struct Case {
    std::string ref;
    bool ok;
  } refs[] = {
      {"main", true},  {"v1.2.3", true}, {"feature/x", true}, {"-x", false},
      {"/x", false},   {"a..b", false},  {"a@{1}", false},    {"", false},
      {std::string(200, 'r'), true},     {std::string(201, 'r'), false}, {"a b", false},
  };
  for (const auto& c : refs) EXPECT_EQ(GitRefOK(c.ref), c.ok) << c.ref;

  struct TokenCase {
    // Held as std::string so that rows can be built by length.
    std::string token;
    bool ok;
  } tokens[] = {
      {"ghp_abc123", true}, {"a b", false}, {"", false}, {std::string(512, '!'), true},
      {std::string(513, 'x'), false}, {"tab\there", false}, {"caf\xc3\xa9", false},
  };
  for (const auto& c : tokens) EXPECT_EQ(GitTokenOK(c.token), c.ok) << c.token;
}

}  // namespace
}  // namespace qv::api
