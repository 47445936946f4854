/*
 * Pins down what the shared patterns accept and capture, how the two pages escape their values,
 * and the contents of some tables and numbers. The first test runs whole-text patterns against
 * accepted and refused inputs, many of them right at a length limit. The second runs the search
 * patterns on sample names and tool output and checks the captured groups. The last two cover the
 * HTML templates and the fixed values.
 */
#include "cmd/qvd/daemon/model/patterns.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <cmath>
#include <cstring>
#include <string>

namespace qv::daemon {
namespace {

// Repeats one character, to build texts of an exact length such as 63 against 64.
std::string N(char c, size_t n) { return std::string(n, c); }

TEST(SharedPatterns, GuardsOfInput) {
  // Builds everything first, so a pattern that does not compile aborts here with its name.
  InitShared();
  // 20 + 2 + 21 = 43 characters, with both "-" and "_" among them, the two symbols that set
  // URL-safe Base64 apart.
  const std::string b43 = N('a', 20) + "-_" + N('Z', 21);
  struct {
    const char* pattern;
    // A reference is enough, since the accessors return objects that live as long as the process.
    const re2::RE2& re;
    std::string text;
    bool match;
  } cases[] = {
      {"hostnameRE", hostnameRE(), "shop.example.com", true},
      {"hostnameRE", hostnameRE(), "my-shop.example.co", true},
      {"hostnameRE", hostnameRE(), "a.b1", true},
      {"hostnameRE", hostnameRE(), "1.2.3.io", true},
      {"hostnameRE", hostnameRE(), N('a', 63) + ".com", true},
      {"hostnameRE", hostnameRE(), "Shop.example.com", false},
      {"hostnameRE", hostnameRE(), "-shop.example.com", false},
      {"hostnameRE", hostnameRE(), "shop-.example.com", false},
      {"hostnameRE", hostnameRE(), "example.-com", false},
      {"hostnameRE", hostnameRE(), "localhost", false},
      {"hostnameRE", hostnameRE(), N('a', 64) + ".com", false},
      {"hostnameRE", hostnameRE(), "example.1com", false},
      {"hostnameRE", hostnameRE(), "1.2.3.4", false},
      {"hostnameRE", hostnameRE(), "example.com.", false},
      {"hostnameRE", hostnameRE(), "example..com", false},
      {"hostnameRE", hostnameRE(), "example.com\n", false},
      {"hostnameRE", hostnameRE(), "evil.com/x.example.com", false},
      {"functionName", functionName(), N('f', 64), true},
      {"functionName", functionName(), "0hello_world-2", true},
      {"functionName", functionName(), N('f', 65), false},
      {"functionName", functionName(), "-lead", false},
      {"functionName", functionName(), "_lead", false},
      {"functionName", functionName(), "", false},
      {"functionName", functionName(), "../x", false},
      {"siteURL", siteURL(), "https://releases.example.com", true},
      {"siteURL", siteURL(), "https://releases.example.com:8443/qv/stable", true},
      {"siteURL", siteURL(), "http://releases.example.com", false},
      {"siteURL", siteURL(), "https://releases.example.com/", false},
      {"siteURL", siteURL(), "https://releases.example.com:123456", false},
      {"siteURL", siteURL(), "https://user@releases.example.com", false},
      {"siteURL", siteURL(), "https://releases.example.com/a?b", false},
      {"verifierRE", verifierRE(), N('v', 43), true},
      {"verifierRE", verifierRE(), N('v', 128), true},
      {"verifierRE", verifierRE(), "a.b_c~d-" + N('e', 35), true},
      {"verifierRE", verifierRE(), N('v', 42), false},
      {"verifierRE", verifierRE(), N('v', 129), false},
      {"verifierRE", verifierRE(), N('v', 42) + "+", false},
      {"challengeRE", challengeRE(), b43, true},
      {"challengeRE", challengeRE(), N('c', 42), false},
      {"challengeRE", challengeRE(), N('c', 44), false},
      {"challengeRE", challengeRE(), N('c', 42) + "=", false},
      {"challengeRE", challengeRE(), N('c', 42) + "/", false},
      {"dcrIDRE", dcrIDRE(), "qvc_" + N('k', 22), true},
      {"dcrIDRE", dcrIDRE(), "qvc_" + N('k', 21), false},
      {"accessRE", accessRE(), "qvo_" + b43, true},
      {"accessRE", accessRE(), "qvr_" + b43, false},
      {"refreshRE", refreshRE(), "qvr_" + b43, true},
      {"tokenRE", tokenRE(), "qvt_" + b43, true},
      {"tokenRE", tokenRE(), "qvt_" + b43 + "x", false},
      {"keyNameRE", keyNameRE(), "_DATABASE_URL2", true},
      {"keyNameRE", keyNameRE(), "2FA", false},
      {"keyNameRE", keyNameRE(), "A-B", false},
      {"importRef", importRef(), "abcdefgh", true},
      {"importRef", importRef(), N('z', 40), true},
      {"importRef", importRef(), "abcdefg", false},
      {"importRef", importRef(), "ABCDEFGH", false},
      {"remoteUserRE", remoteUserRE(), "ann.lee@example.com", true},
      {"remoteUserRE", remoteUserRE(), N('u', 65), false},
      {"remoteUserRE", remoteUserRE(), "ann lee", false},
      {"shellSafeName", shellSafeName(), "my-app.v2_1", true},
      {"shellSafeName", shellSafeName(), "-rf", false},
      {"shellSafeName", shellSafeName(), "a;b", false},
      {"shellSafePath", shellSafePath(), "/srv/apps/my-app@2+x", true},
      {"shellSafePath", shellSafePath(), "srv/apps", false},
      {"shellSafePath", shellSafePath(), "/srv/$(id)", false},
      {"shellSafePath", shellSafePath(), "/srv/a b", false},
      {"shellSafeLink", shellSafeLink(), "https://git.example.com:443/~me/repo.git", true},
      {"shellSafeLink", shellSafeLink(), "https://example.com/a&b", false},
      {"shellSafeLink", shellSafeLink(), "http://example.com", false},
      {"selftestLogName", selftestLogName(), "selftest-2026-12-15T12.00.00Z.log", true},
      {"selftestLogName", selftestLogName(), "selftest-../../etc/passwd.log", false},
      {"selftestLogName", selftestLogName(), "selftest-.log", false},
      {"gwHeaderList", gwHeaderList(), "content-type", true},
      {"gwHeaderList", gwHeaderList(), "Authorization, x-client-info ,apikey", true},
      {"gwHeaderList", gwHeaderList(), "content-type,", false},
      {"gwHeaderList", gwHeaderList(), "x-a\r\nx-b", false},
      {"gwHeaderList", gwHeaderList(), "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(re2::RE2::FullMatch(c.text, c.re), c.match) << c.pattern << " on \"" << c.text << "\"";
    // Must agree with FullMatch, which proves that both anchors are there. Without "^", a search
    // would accept "evil.com/x.example.com" for its ending; without "$", it would accept
    // "example.com" followed by a line break.
    EXPECT_EQ(re2::RE2::PartialMatch(c.text, c.re), c.match) << c.pattern << " (anchored) on \"" << c.text << "\"";
  }
}

TEST(SharedPatterns, SearchesAndTheirGroups) {
  std::string slug = "My Shop! 2";
  // Lower-casing has to come first: slugBad treats capitals as bad characters, so "My" would
  // otherwise turn into "-y". The cast to unsigned char is needed because tolower is undefined for
  // negative values.
  for (char& ch : slug) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  // A whole run becomes one "-": in "my shop! 2" the "! " is two characters but gives a single
  // dash, hence "my-shop-2".
  re2::RE2::GlobalReplace(&slug, slugBad(), "-");
  EXPECT_EQ(slug, "my-shop-2");
  std::string grant = "Claude Code (desktop)/x.y";
  // Capitals and dots are kept here, unlike in a slug; " (" and ")/" each shrink to one dash.
  re2::RE2::GlobalReplace(&grant, grantNameRE(), "-");
  EXPECT_EQ(grant, "Claude-Code-desktop-x.y");

  std::string count;
  // The text around the match shows that this is a search, and that the audited count, 1300, is
  // not picked up.
  EXPECT_TRUE(re2::RE2::PartialMatch("\nadded 1234 packages, and audited 1300 in 9s\n", addedRE(), &count));
  EXPECT_EQ(count, "1234");

  std::string pkg, pkg2, ver;
  // The part before the package name is greedy and runs to the last "/", so the registry host is
  // skipped and "left-pad" remains.
  ASSERT_TRUE(re2::RE2::PartialMatch("npm ERR! 404 Not Found - GET https://registry.example/left-pad - Not found",
                                     npmNotFound(), &pkg, &pkg2, &ver));
  EXPECT_EQ(pkg, "left-pad");
  ASSERT_TRUE(re2::RE2::PartialMatch("npm ERR! notarget No matching version found for react@99.0.0.", npmNotFound(),
                                     &pkg, &pkg2, &ver));
  // The second alternative matched, so group 1 took no part and RE2 clears pkg, which still held
  // "left-pad". Callers can tell the two messages apart by which group is empty.
  EXPECT_EQ(pkg, "");
  EXPECT_EQ(pkg2, "react");
  // The version group takes everything up to the next space, so the full stop ending the sentence
  // is captured too.
  EXPECT_EQ(ver, "99.0.0.");

  const auto& ie = importErrors();
  // An ASSERT, because the lines below index up to ie[2].
  ASSERT_EQ(ie.size(), 3u);
  std::string mod, from, line;
  ASSERT_TRUE(re2::RE2::PartialMatch(R"(error: Could not resolve "./Missing" from "src/App.jsx")", *ie[0], &mod, &from));
  EXPECT_EQ(mod, "./Missing");
  EXPECT_EQ(from, "src/App.jsx");
  ASSERT_TRUE(re2::RE2::PartialMatch("Error: Cannot find module 'lodash' imported from /app/src/a.mjs:12", *ie[1], &mod,
                                     &from, &line));
  EXPECT_EQ(mod, "lodash");
  EXPECT_EQ(from, "/app/src/a.mjs");
  EXPECT_EQ(line, "12");
  // Without a line number the optional group is unset, and line goes from "12" back to empty.
  ASSERT_TRUE(re2::RE2::PartialMatch("Error: Cannot find module 'x' imported from /app/b.js", *ie[1], &mod, &from, &line));
  EXPECT_EQ(from, "/app/b.js");
  EXPECT_EQ(line, "");
  std::string file, ln, m3;
  // The order differs from the other two patterns: file, line, module. The column, 7 here, is
  // matched but not captured.
  ASSERT_TRUE(re2::RE2::PartialMatch(R"(src/main.ts:3:7: ERROR: Could not resolve "vue-router")", *ie[2], &file, &ln, &m3));
  EXPECT_EQ(file, "src/main.ts");
  EXPECT_EQ(ln, "3");
  EXPECT_EQ(m3, "vue-router");
}

TEST(SharedPages, ValuesAreEscaped) {
  std::string p = plainPage("<script>alert(1)</script>", "Tom & \"Jerry\"", "QV-MACHINE-004");
  // plainPage has no script tag of its own, so any hit would have come from the inserted name.
  EXPECT_EQ(p.find("<script>"), std::string::npos);
  EXPECT_NE(p.find("<title>&lt;script&gt;alert(1)&lt;/script&gt;</title>"), std::string::npos);
  EXPECT_NE(p.find("<h1>&lt;script&gt;"), std::string::npos);
  // Quotes come out as the numeric entity &#34;, so a change of the escaper's spelling shows up
  // here.
  EXPECT_NE(p.find("<p>Tom &amp; &#34;Jerry&#34;</p>"), std::string::npos);
  EXPECT_NE(p.find("<small>QV-MACHINE-004</small>"), std::string::npos);
  EXPECT_NE(p.find("name=\"viewport\""), std::string::npos);

  // The quote and ">" in this value would end the content attribute and the tag if they were
  // inserted as they are.
  std::string s = uiSessionPage("abc\"><script src=//evil>");
  EXPECT_NE(s.find("<meta name=\"quorvane-session\" content=\"abc&#34;&gt;&lt;script src=//evil&gt;\">"),
            std::string::npos);
  EXPECT_NE(s.find("<meta name=\"referrer\" content=\"no-referrer\">"), std::string::npos);
  EXPECT_NE(s.find("<script src=\"/session.js\"></script>"), std::string::npos);
  EXPECT_NE(s.find("<body></body>"), std::string::npos);
}

TEST(SharedValues, TablesErrorsAndNumbers) {
  // 20000 x 1536 = 30,720,000, plus 2 GiB = 2,147,483,648, plus 1,024. The sum is above the signed
  // 32-bit maximum, which is why the constant is an int64_t.
  EXPECT_EQ(uploadMaxBody, 2'178'204'672);
  uint32_t bits = 0;
  // The bits are compared because a NaN is not equal even to itself; memcpy reads them without
  // breaking aliasing rules.
  std::memcpy(&bits, &noData, sizeof bits);
  EXPECT_EQ(bits, 0x7FC00000u);
  EXPECT_TRUE(std::isnan(noData));
  EXPECT_EQ(errDNSBlocked().Message(), "no public DNS answer for the address for 2m0s");
  EXPECT_TRUE(errDNSBlocked() == errDNSBlocked());  // one value, recognisable by identity
  // at throws for a missing key, so a removed or renamed entry fails the test instead of yielding
  // an empty value.
  EXPECT_EQ(authProviderSecrets().at("github").secret, "SERVICE_AUTH_GITHUB_SECRET");
  EXPECT_EQ(realtimePaths().at("/realtime/v1/websocket"), "/socket/websocket");
  EXPECT_EQ(baseReason().size(), 5u);
  // Checked with ASSERT before the entry at [1] is read; that entry also fixes the order, with the
  // delete route second.
  ASSERT_EQ(appGitAdmin().size(), 2u);
  EXPECT_EQ(appGitAdmin()[1].method, "DELETE");
}

}  // namespace
}  // namespace qv::daemon
