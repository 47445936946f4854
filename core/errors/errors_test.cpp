/*
 * Pins the catalogue's contents and the behaviour of the errors made from it. The first tests walk
 * All() and compare exact counts, so adding or moving an entry means editing the expected maps
 * too. The later ones take an Error from New, fill it, and check its sentence, its JSON or its
 * place in an Err chain. Expected sentences are written out in full, so rewording an entry used
 * here breaks its test as well.
 */
#include "core/errors/errors.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <map>
#include <set>

#include <re2/re2.h>

#include "base/json.h"
#include "base/json_value.h"
#include "base/text.h"

namespace qv::errors {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

TEST(Catalogue, HoldsEveryFamilyWithItsCount) {
  // These counts add up to the 302 checked below. The total alone would miss an entry that moves
  // from one family to another; the map shows which family gained or lost one.
  const std::map<std::string, int> want = {
      {"ACCOUNT", 6},    {"APPROVAL", 7}, {"BACKUP", 19}, {"BUILD", 28},    {"DATA", 1},
      {"DATABASE", 31},  {"DETECT", 5},   {"DOMAIN", 20}, {"EDGE", 3},      {"EMAIL", 19},
      {"FRONTDOOR", 32}, {"GIT", 10},     {"HEALTH", 1},  {"KEYS", 8},      {"MACHINE", 22},
      {"NETWORK", 3},    {"OAUTH", 7},    {"PAIR", 14},   {"REMOTE", 4},    {"RESOURCES", 10},
      {"SHIELD", 2},     {"START", 9},    {"TOKENS", 22}, {"UPDATE", 9},    {"WATCH", 10},
  };
  std::map<std::string, int> got;
  std::set<std::string> ids;
  for (const Entry& e : All()) {
    std::string family, number;
    // FullMatch writes the two groups into family and number. ASSERT stops the test on a malformed
    // id, since family would then be no valid key to count under.
    ASSERT_TRUE(re2::RE2::FullMatch(e.id, IDPattern(), &family, &number)) << e.id;
    ++got[family];
    EXPECT_TRUE(ids.insert(e.id).second) << e.id << " occurs twice";
  }
  EXPECT_EQ(All().size(), 302u);
  EXPECT_EQ(got, want);
}

TEST(Catalogue, StepsAreValidAndCountedAsWritten) {
  // These counts also sum to 302. Step and family are separate groupings: QV-BUILD-016, for one,
  // has the step installing, so neither map follows from the other.
  const std::map<std::string, int> want = {
      {"machine", 149}, {"frontdoor", 32}, {"database", 24}, {"domain", 20},
      {"getting_files", 19}, {"building", 16}, {"starting", 13}, {"edge", 10},
      {"keys", 8}, {"detecting", 7}, {"checking", 2}, {"installing", 2},
  };
  std::map<std::string, int> got;
  std::set<std::string> phase_b;
  for (const Entry& e : All()) {
    EXPECT_TRUE(ValidStep(e.step)) << e.id << ": " << e.step;
    ++got[e.step];
    if (e.phase_b) phase_b.insert(e.id);
  }
  EXPECT_EQ(got, want);
  EXPECT_EQ(phase_b, (std::set<std::string>{"QV-KEYS-003", "QV-DATABASE-002", "QV-DATABASE-003",
                                            "QV-DATABASE-004"}));
  EXPECT_FALSE(ValidStep("Machine"));
  EXPECT_FALSE(ValidStep(""));
}

TEST(Catalogue, SentencesAreBrandedOnceAtStart) {
  for (const Entry& e : All()) {
    EXPECT_THAT(e.sentence, Not(HasSubstr("{name}"))) << e.id;
    EXPECT_THAT(e.sentence, Not(HasSubstr("{slug}"))) << e.id;
  }
  const Entry* e = Lookup("QV-MACHINE-002");
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->sentence,
            "Quorvane isn't running on this computer. Start it with `sudo systemctl start "
            "quorvane.service`.");
  auto made = New("QV-DETECT-005");
  ASSERT_TRUE(made);
  EXPECT_EQ(made->sentence, "quorvane.json's job <what> isn't valid: <why>. Nothing was published.");
  EXPECT_EQ(made->step, "detecting");
}

TEST(Catalogue, GapsInTheNumbersAreNotCatalogued) {
  // The last two are QV-MACHINE-004, which exists, written in lower case and without its leading
  // zeros: the lookup does no normalising. The others are well formed but unused, so an id that
  // matches IDPattern is not thereby catalogued.
  for (const char* id : {"QV-APPROVAL-006", "QV-BUILD-004", "QV-BUILD-025", "QV-DETECT-001",
                         "QV-FRONTDOOR-008", "QV-FRONTDOOR-010", "QV-FRONTDOOR-013", "QV-GIT-010",
                         "QV-MACHINE-006", "QV-MACHINE-010", "QV-MACHINE-014", "QV-MACHINE-016",
                         "QV-START-005", "qv-machine-004", "QV-MACHINE-4"}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(Lookup(id), nullptr);
    auto made = New(id);
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().Message(), std::string("errors: unknown catalog id \"") + id + "\"");
  }
  // The id is quoted with escapes, so a hostile id can't fake the message.
  auto made = New("QV-\"X\n");
  ASSERT_FALSE(made);
  // In the raw literal the backslashes are real characters: the quote and the line break inside
  // the id arrive as visible escapes, and the message stays on one line.
  EXPECT_EQ(made.error().Message(), R"(errors: unknown catalog id "QV-\"X\n")");
}

TEST(IDPatternTest, AcceptsOnlyTheCatalogueForm) {
  struct Case {
    const char* id;
    bool ok;
  };
  // In RE2, $ without multi-line mode matches at the very end of the text, so a trailing newline
  // is refused, and \d takes ASCII digits, so the Arabic-Indic 001 fails.
  for (const Case& c : std::initializer_list<Case>{
           {"QV-KEYS-001", true}, {"QV-X-999", true}, {"QV-KEYS-01", false},
           {"QV-KEYS-0001", false}, {"QV-keys-001", false}, {"XQV-KEYS-001", false},
           {"QV-KEYS-001\n", false}, {"QV--001", false}, {"QV-KEYS-٠٠١", false}}) {
    EXPECT_EQ(re2::RE2::FullMatch(c.id, IDPattern()), c.ok) << c.id;
    // PartialMatch would find a valid id inside XQV-KEYS-001 if the pattern lost its ^, so this
    // shows that the anchors are its own and not supplied by FullMatch.
    EXPECT_EQ(re2::RE2::PartialMatch(c.id, IDPattern()), c.ok) << c.id;
  }
}

TEST(ErrorTest, MachineFourWithoutEvidence) {
  auto made = New("QV-MACHINE-004");
  ASSERT_TRUE(made);
  Error e = *made;
  // The wire form goes through the shared writer, which escapes angle
  // brackets the way peers expect.
  EXPECT_THAT(Marshal(e), HasSubstr(R"(while doing \u003caction\u003e. Show)"));
  EXPECT_EQ(e.category, "MACHINE");
  EXPECT_EQ(e.step, "machine");
  e.Fill({{"action", "that"}});
  EXPECT_EQ(e.sentence, "Something went wrong inside Quorvane while doing that. Show logs has the details.");
  EXPECT_EQ(e.Message(),
            "QV-MACHINE-004: Something went wrong inside Quorvane while doing that. Show logs has the details.");

  nlohmann::ordered_json j = ToJSON(e);
  j.erase("time");
  // ordered_json keeps insertion order, so this checks the key order as well as the values. Unset
  // fields differ by kind: release_id, file, line, command, exit_code and last_good_release are
  // left out, project_id and framework stay as empty strings, and versions and settings are null.
  EXPECT_EQ(j.dump(),
            R"({"id":"QV-MACHINE-004","project_id":"","category":"MACHINE","step":"machine",)"
            R"("sentence":"Something went wrong inside Quorvane while doing that. Show logs has the details.",)"
            R"("evidence":{"log_lines":[]},"context":{"framework":"","versions":null,"settings":null}})");
}

TEST(ErrorTest, OptionalFieldsAppearWhenSet) {
  Evidence ev;
  ev.log_lines = {"one", "two"};
  ev.file = "app.js";
  ev.line = 7;
  ev.command = "npm ci";
  // Zero counts as set and must reach the JSON; testing for non-zero instead of for presence would
  // lose it. Likewise the empty settings map below comes out as {} and not as null.
  ev.exit_code = 0;
  Context cx;
  cx.framework = "next";
  cx.versions = std::map<std::string, std::string>{{"node", "20"}, {"next", "14"}};
  cx.settings = std::map<std::string, std::string>{};
  cx.last_good_release = "r2";
  auto made = New("QV-BUILD-016", ev, cx);
  ASSERT_TRUE(made);
  made->project_id = "p1";
  made->release_id = "r3";
  nlohmann::ordered_json j = ToJSON(*made);
  j.erase("time");
  EXPECT_EQ(j.dump(),
            R"({"id":"QV-BUILD-016","project_id":"p1","release_id":"r3","category":"BUILD",)"
            R"("step":"installing","sentence":"Installing the app's packages failed. The last lines of its )"
            R"(log say why: run `quorvane logs <name>` or open Logs in the dashboard.",)"
            R"("evidence":{"log_lines":["one","two"],"file":"app.js","line":7,"command":"npm ci","exit_code":0},)"
            R"("context":{"framework":"next","versions":{"next":"14","node":"20"},"settings":{},)"
            R"("last_good_release":"r2"}})");

  ev.exit_code.reset();
  made = New("QV-BUILD-016", ev);
  ASSERT_TRUE(made);
  EXPECT_FALSE(ToJSON(*made)["evidence"].contains("exit_code"));
}

TEST(ErrorTest, DecodesItsOwnJSON) {
  Evidence ev;
  ev.log_lines = {"a"};
  ev.exit_code = 0;
  Context cx;
  cx.settings = std::map<std::string, std::string>{{"k", "v"}};
  auto made = New("QV-START-003", ev, cx);
  ASSERT_TRUE(made);
  made->project_id = "p";
  Error back;
  ASSERT_TRUE(base::json::Unmarshal(Marshal(*made), back, base::json::Mode::kStrict));
  EXPECT_EQ(Marshal(back), Marshal(*made));
  EXPECT_EQ(back.time, made->time);
  EXPECT_EQ(back.evidence.exit_code, 0);
  EXPECT_FALSE(back.context.versions.has_value());

  // A peer that writes null lists still gives an empty list, and an
  // unknown key is refused when the peer is read strictly.
  Error sparse;
  // Strict mode refuses unknown keys but not missing ones: apart from id and evidence the fields
  // are absent here, and decoding still succeeds.
  ASSERT_TRUE(base::json::Unmarshal(R"({"id":"QV-MACHINE-004","evidence":{"log_lines":null}})", sparse,
                                    base::json::Mode::kStrict));
  EXPECT_TRUE(sparse.evidence.log_lines.empty());
  EXPECT_EQ(ToJSON(sparse)["evidence"].dump(), R"({"log_lines":[]})");
  Error extra;
  EXPECT_FALSE(base::json::Unmarshal(R"({"id":"QV-MACHINE-004","evil":1})", extra, base::json::Mode::kStrict));
}

TEST(ErrorTest, TimeIsUTCWhateverTheZone) {
  const char* old = std::getenv("TZ");
  // getenv points into the environment, and setenv may invalidate that text, so it is copied
  // before the change.
  std::string saved = old ? old : "";
  setenv("TZ", "Asia/Kolkata", 1);
  tzset();
  auto before = std::chrono::system_clock::now();
  auto made = New("QV-MACHINE-005");
  auto after = std::chrono::system_clock::now();
  // The zone is put back before the first ASSERT, because a failing ASSERT leaves the function and
  // later tests would run in the wrong zone. A TZ that was not set is unset again, which differs
  // from setting it empty.
  if (old) setenv("TZ", saved.c_str(), 1); else unsetenv("TZ");
  tzset();
  ASSERT_TRUE(made);
  EXPECT_GE(made->time, before);
  EXPECT_LE(made->time, after);
  std::string t = ToJSON(*made)["time"];
  ASSERT_FALSE(t.empty());
  EXPECT_EQ(t.back(), 'Z') << t;
  auto parsed = base::ParseRFC3339(t);
  ASSERT_TRUE(parsed) << t;
  // Equality holds only if the text keeps the clock's full resolution, with no rounding to
  // seconds.
  EXPECT_EQ(*parsed, made->time);
}

std::string Repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(FillTest, CleansAndCutsValues) {
  struct Case {
    const char* name;
    std::string value;
    std::string want;
  };
  const std::string e199 = Repeat("é", 199);
  // A value over the limit keeps 199 code points and gets an ellipsis as the 200th. Cleaning comes
  // first: 200 letters plus an escape character are 201 code points, but 200 once cleaned, so
  // nothing is cut. Just the escape character itself goes, and [31m remains as plain text. The
  // bytes ff, e2 and 82 form no complete character and give three replacement characters. The nul
  // case passes a length, since the literal alone would end at the nul.
  const Case cases[] = {
      {"exactly 200 kept", Repeat("a", 200), Repeat("a", 200)},
      {"201 cut to 199 and an ellipsis", Repeat("a", 201), Repeat("a", 199) + "…"},
      {"counted in code points, not bytes", e199 + "ab", e199 + "…"},
      {"200 multibyte kept", e199 + "é", e199 + "é"},
      {"stripped before counting", Repeat("a", 200) + "\x1b", Repeat("a", 200)},
      {"carriage return, escape, C1 next-line", "a\rb\x1b[31mc\u0085d\x7f", "ab[31mcd"},
      {"direction overrides and isolates", "x\u202Ey\u202Az\u2066w\u2069", "xyzw"},
      {"newlines and tabs stay", "line 1\n\tline 2", "line 1\n\tline 2"},
      {"marks that are not embeddings stay", "a\u200Eb\u200Fc", "a\u200Eb\u200Fc"},
      {"nul", std::string("a\0b", 3), "ab"},
      {"invalid bytes become U+FFFD one each", "a\xff\xe2\x82z", "a\uFFFD\uFFFD\uFFFDz"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs a fresh error: once Fill has replaced the placeholder, the next value has
    // nowhere to go.
    auto made = New("QV-MACHINE-004");
    ASSERT_TRUE(made);
    made->Fill({{"action", c.value}});
    EXPECT_EQ(made->sentence, "Something went wrong inside Quorvane while doing " + c.want +
                                  ". Show logs has the details.");
  }
}

TEST(FillTest, PlaceholdersAndKeys) {
  auto made = New("QV-DATABASE-007");
  ASSERT_TRUE(made);
  Error e = *made;
  e.Fill({{"nothing", "x"}});
  EXPECT_EQ(e.sentence, Lookup("QV-DATABASE-007")->sentence);
  // Every occurrence is filled; a placeholder without a value stays visible.
  e.Fill({{"NAME", "DATABASE_URL"}});
  EXPECT_EQ(e.sentence,
            "You have a key named `DATABASE_URL`, and Quorvane sets `DATABASE_URL` for <service>. "
            "Remove your key first, then turn <service> on.");
  e.Fill({{"service", "Postgres"}});
  EXPECT_EQ(e.sentence,
            "You have a key named `DATABASE_URL`, and Quorvane sets `DATABASE_URL` for Postgres. "
            "Remove your key first, then turn Postgres on.");
  // Placeholders are case-sensitive words, and the entry is untouched.
  auto other = New("QV-DATABASE-007");
  ASSERT_TRUE(other);
  other->Fill({{"name", "x"}});
  EXPECT_EQ(other->sentence, Lookup("QV-DATABASE-007")->sentence);
  // A placeholder with spaces in its word fills like any other.
  auto reg = New("QV-DOMAIN-004");
  ASSERT_TRUE(reg);
  reg->Fill({{"registrar message", "bad key"}});
  EXPECT_EQ(reg->sentence, "Your registrar refused the API key: bad key.");
}

TEST(ErrorTest, TravelsInsideErrChains) {
  auto made = New("QV-KEYS-008");
  ASSERT_TRUE(made);
  made->Fill({{"app", "shop"}, {"NAME", "TOKEN"}});
  // Make puts a copy of the error into the chain under its own type, and Wrap adds a prefix. As
  // then finds it by that type, so a caller can reach the id without parsing the message.
  base::Err err = base::Wrap(base::Err::Make<Error>(*made), "api");
  const Error* found = base::As<Error>(err);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->id, "QV-KEYS-008");
  EXPECT_EQ(err.Message(), "api: QV-KEYS-008: shop has no key TOKEN. Nothing changed.");
}

}  // namespace
}  // namespace qv::errors
