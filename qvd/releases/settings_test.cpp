/*
 * Checks the settings reader against real files and the route pattern checks directly. The
 * AppFileTest cases write quorvane.json into a temporary folder, call ReadAppFile on it and
 * compare either the resulting document or the complete error text. Because whole sentences are
 * compared, a change to a message, a limit or the order of checks shows up here. RewriteFiles is
 * run against a small website built in the same folder. The RoutePatternsTest cases need no files
 * and call ValidSource and ValidDestination on tables of strings.
 */
#include "qvd/releases/settings.h"

#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/errors/errors.h"
#include "testing/status.h"

namespace qv::releases {
namespace {

namespace fs = std::filesystem;

// Gives a test its own empty folder, which plays the part of the app's source. Cases that run in a
// loop share the folder, and put replaces the file's content from the case before.
class AppFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "appfile-XXXXXX").string();
    // mkdtemp writes the chosen name over the X's in the buffer it is given, so it needs a
    // writable string, and dir_ may be set only after the call.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  // remove_all deletes a symbolic link without following it, so the tests that create links leave
  // the targets outside the folder alone.
  void TearDown() override { fs::remove_all(dir_); }

  // The stream is a temporary that is closed at the end of the statement, so the text is on disk
  // before ReadAppFile opens it. Binary mode keeps the byte count exact, which the size test
  // relies on.
  void put(const std::string& text) { std::ofstream(dir_ + "/quorvane.json", std::ios::binary) << text; }

  // The file's outcome: "ok" or the error's full text.
  std::string outcome(const std::string& text) {
    // Reads the file back through the public function, so a row covers opening, parsing and
    // checking together.
    put(text);
    auto doc = ReadAppFile(dir_);
    if (doc) return "ok";
    return doc.error().Message();
  }

  std::string dir_;
};

// The sentence around the varying part is written out here instead of being fetched from the
// catalogue, so a change of wording there makes these tests fail. The backquotes around a quoted
// name belong to what the caller passes.
std::string keys(const std::string& what) {
  return "QV-KEYS-006: quorvane.json lists " + what +
         ", which isn't a key name (letters, digits and _). Nothing was published.";
}
// The first argument is "list", a position such as "number 2", or a quoted name, depending on how
// far the reader got with the job.
std::string job(const std::string& what, const std::string& why) {
  return "QV-DETECT-005: quorvane.json's job " + what + " isn't valid: " + why + ". Nothing was published.";
}
// Serves header rules and rewrites alike, as both are reported under the same id; the first
// argument says which one is meant.
std::string other(const std::string& what, const std::string& why) {
  return "QV-DETECT-006: quorvane.json's " + what + " isn't valid: " + why + ". Nothing was published.";
}

// The jobs are called j0, j1 and so on, so their names and keys differ and nothing but their
// number can be at fault. jobsOf(10) is accepted and jobsOf(11) is one too many.
std::string jobsOf(int n) {
  std::string s = "{\"jobs\": [";
  for (int i = 0; i < n; i++) {
    s += std::string(i ? "," : "") + "{\"name\":\"j" + std::to_string(i) + "\",\"schedule\":\"@daily\",\"command\":\"x\"}";
  }
  return s + "]}";
}

// A row is the text of one file and the outcome wanted for it. The rows follow the reader's own
// order: whole-file faults, keys, jobs, headers, rewrites, and last the files with two faults,
// which show the one that is reported first.
TEST_F(AppFileTest, Faults) {
  const std::string not_names = "something other than a list of names";
  const std::string safe_list =
      " isn't one a file can set: Cache-Control, CDN-Cache-Control, X-Robots-Tag or a browser safety header (the "
      "docs list them)";
  std::string many_names = "{\"required_keys\": [";
  // The names K0 to K100 must differ. Repeats are dropped before the limit is applied, so 101
  // copies of one name would be accepted.
  for (int i = 0; i < 101; i++) many_names += std::string(i ? "," : "") + "\"K" + std::to_string(i) + "\"";
  many_names += "]}";
  std::string many_rules = "{\"headers\": [";
  // An empty rule is faulty in itself, since it has no source. The wanted error still speaks of 51
  // rules, which shows that the length is checked before the elements.
  for (int i = 0; i < 51; i++) many_rules += std::string(i ? "," : "") + "{}";
  many_rules += "]}";

  // Several rows depend on how a value is shown in a message: a name of 46 characters appears as
  // its first 40 and an ellipsis, a backquote inside a name appears as an apostrophe, and an empty
  // name appears as two double quotes. In the rows that aren't valid JSON, the wanted error
  // depends on which quoted list names occur in the broken text, so a small change to such a text
  // can move the blame to another list.
  struct Case {
    // The name is used for the failure trace; want is "ok" or the full message.
    std::string name, text, want;
  } cases[] = {
      {"empty object", "{}", "ok"},
      {"only null", "null", "ok"},
      {"null lists", R"({"required_keys": null, "jobs": null, "headers": null, "rewrites": null})", "ok"},
      {"unknown keys ignored", R"({"name": "x", "extra": [1, 2]})", "ok"},
      {"not json, mentions jobs", R"({"jobs": [)", job("list", "the file isn't a JSON object")},
      {"not json, mentions headers", R"({"headers": )", other("header list", "the file isn't a JSON object")},
      {"not json, mentions rewrites", R"({"rewrites": )", other("rewrite list", "the file isn't a JSON object")},
      {"not json, rewrites and headers", R"({"rewrites": 1, "headers": )",
       other("header list", "the file isn't a JSON object")},
      {"not json, jobs and keys", R"({"jobs": 1, "required_keys": )", keys(not_names)},
      {"not json, nothing known", "nonsense", keys(not_names)},
      {"an array", "[1, 2]", keys(not_names)},
      {"trailing data", "{} {}", keys(not_names)},
      // Required keys.
      {"keys not a list", R"({"required_keys": "API_KEY"})", keys(not_names)},
      {"key starts with a digit", R"({"required_keys": ["API_KEY", "1ABC"]})", keys("`1ABC`")},
      {"key is a number", R"({"required_keys": [42]})", keys("`42`")},
      {"key empty", R"({"required_keys": [""]})", keys("`\"\"`")},
      {"key too long shown cut", R"({"required_keys": [")" + std::string(45, 'a') + "-\"]}",
       keys("`" + std::string(40, 'a') + "\u2026`")},
      {"key with backquote", R"({"required_keys": ["a`b"]})", keys("`a'b`")},
      {"101 names", many_names, keys("more than 100 names")},
      // Jobs.
      {"jobs not a list", R"({"jobs": {}})", job("list", "it isn't a list of {name, schedule, command}")},
      {"11 jobs", jobsOf(11), job("list", "it has 11 jobs, and 10 is the most")},
      {"10 jobs", jobsOf(10), "ok"},
      {"job extra key", R"({"jobs": [{"name":"a","schedule":"@daily","command":"x","timeout":5}]})",
       job("number 1", "it isn't {name, schedule, command}, each a string")},
      {"job not an object", R"({"jobs": [{"name":"a","schedule":"@daily","command":"x"}, 7]})",
       job("number 2", "it isn't {name, schedule, command}, each a string")},
      {"job number value", R"({"jobs": [{"name":"a","schedule":"@daily","command":1}]})",
       job("number 1", "it isn't {name, schedule, command}, each a string")},
      {"job name rule", R"({"jobs": [{"name":"a b","schedule":"@daily","command":"x"}]})",
       job("`a b`", "its name isn't 1 to 20 letters, digits, - and _")},
      {"job name missing", R"({"jobs": [{"schedule":"@daily","command":"x"}]})",
       job("`\"\"`", "its name isn't 1 to 20 letters, digits, - and _")},
      {"same name", R"({"jobs": [{"name":"a","schedule":"@daily","command":"x"},{"name":"a","schedule":"@daily","command":"y"}]})",
       job("`a`", "two jobs have that name")},
      {"same key", R"({"jobs": [{"name":"Nightly_Run","schedule":"@daily","command":"x"},{"name":"nightly-run","schedule":"@daily","command":"y"}]})",
       job("`nightly-run`", "its name and the job `Nightly_Run`'s are the same in small letters with _ as -")},
      {"blank command", R"({"jobs": [{"name":"a","schedule":"@daily","command":"  \t"}]})",
       job("`a`", "it has no command")},
      {"long command", R"({"jobs": [{"name":"a","schedule":"@daily","command":")" + std::string(2001, 'x') + "\"}]}",
       job("`a`", "its command is longer than 2000 characters")},
      {"command line break", R"({"jobs": [{"name":"a","schedule":"@daily","command":"x\ny"}]})",
       job("`a`", "its command has a line break or another control character")},
      {"command delete char", R"({"jobs": [{"name":"a","schedule":"@daily","command":"x\u007fy"}]})",
       job("`a`", "its command has a line break or another control character")},
      {"bad schedule", R"({"jobs": [{"name":"a","schedule":"0 0 30 2 *","command":"x"}]})",
       job("`a`", "its schedule `0 0 30 2 *`: it never comes round (no such date)")},
      // Header rules.
      {"headers not a list", R"({"headers": "x"})", other("header list", "it isn't a list of {source, headers}")},
      {"51 rules", many_rules, other("header list", "it has 51 rules, and 50 is the most")},
      {"rule extra key", R"({"headers": [{"source":"/a","headers":[],"x":1}]})",
       other("header rule number 1", "it isn't {source, headers}, with headers a list of {key, value}")},
      {"header extra key", R"({"headers": [{"source":"/a","headers":[{"key":"X-Frame-Options","value":"DENY","x":1}]}]})",
       other("header rule number 1", "it isn't {source, headers}, with headers a list of {key, value}")},
      {"rule source relative", R"({"headers": [{"source":"a","headers":[]}]})",
       other("header rule `a`", "its source isn't a path starting with / (at most 200 characters)")},
      {"rule source vercel", R"({"headers": [{"source":"/post/:id","headers":[]}]})",
       other("header rule `/post/:id`", "its source is a Vercel pattern; write it as a glob, such as /assets/**")},
      {"rule source two stars", R"({"headers": [{"source":"/a*b*","headers":[]}]})",
       other("header rule `/a*b*`", "its source isn't a valid glob (at most one ** and one * in each part)")},
      {"rule without headers", R"({"headers": [{"source":"/a"}]})", other("header rule `/a`", "it has no headers")},
      {"set-cookie", R"({"headers": [{"source":"/a","headers":[{"key":"Set-Cookie","value":"x=1"}]}]})",
       other("header rule `/a`", "its header `Set-Cookie`" + safe_list)},
      {"header no value", R"({"headers": [{"source":"/a","headers":[{"key":"X-Frame-Options","value":" "}]}]})",
       other("header rule `/a`", "its header `X-Frame-Options` has no value")},
      {"header value long", R"({"headers": [{"source":"/a","headers":[{"key":"X-Frame-Options","value":")" +
                                 std::string(1001, 'v') + "\"}]}]}",
       other("header rule `/a`", "its header `X-Frame-Options`'s value is longer than 1000 characters")},
      {"header value control", R"({"headers": [{"source":"/a","headers":[{"key":"X-Frame-Options","value":"a\rb"}]}]})",
       other("header rule `/a`", "its header `X-Frame-Options` has a line break or another control character")},
      // Rewrites.
      {"rewrites not a list", R"({"rewrites": 3})", other("rewrite list", "it isn't a list of {source, destination}")},
      {"rewrite extra key", R"({"rewrites": [{"source":"/a","destination":"/b.html","x":1}]})",
       other("rewrite number 1", "it isn't {source, destination}, each a string")},
      {"rewrite vercel", R"({"rewrites": [{"source":"/blog/:slug","destination":"/b.html"}]})",
       other("rewrite `/blog/:slug`", "its source is a Vercel pattern; write it as a glob, such as /app/**")},
      {"rewrite elsewhere", R"({"rewrites": [{"source":"/a","destination":"https://example.com/x"}]})",
       other("rewrite `/a`", "its destination `https://example.com/x` is another address; a website rewrites only to its own files")},
      {"rewrite percent", R"({"rewrites": [{"source":"/a","destination":"/my%20page.html"}]})",
       other("rewrite `/a`", "its destination `/my%20page.html` has a %; write the file's name as it is, such as /my page.html")},
      {"rewrite dot part", R"({"rewrites": [{"source":"/a","destination":"/../etc/passwd"}]})",
       other("rewrite `/a`", "its destination `/../etc/passwd` isn't one file's path in the website, such as /index.html")},
      // The first fault in the order keys, jobs, headers, rewrites.
      {"keys before jobs", R"({"jobs": 1, "required_keys": 1})", keys(not_names)},
      {"jobs before headers", R"({"headers": 1, "jobs": 1})", job("list", "it isn't a list of {name, schedule, command}")},
      {"headers before rewrites", R"({"rewrites": 1, "headers": 1})",
       other("header list", "it isn't a list of {source, headers}")},
  };
  // EXPECT_EQ lets the loop go on after a failure, and the trace tells which row it was.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(outcome(c.text), c.want);
  }
}

TEST_F(AppFileTest, SizeLimit) {
  // Exactly 65536 bytes is read; one more is refused and named after the
  // lists the text mentions.
  std::string body = R"({"required_keys": ["A"]})";
  // Spaces after the closing brace are allowed in JSON, so the padding brings the file to exactly
  // 65536 bytes without changing what it says.
  put(body + std::string(kAppFileMaxBytes - body.size(), ' '));
  ASSERT_TRUE(ReadAppFile(dir_));
  // These texts are cut-off JSON as well as too long. The wanted errors speak of the size, because
  // the size is checked before the text is parsed. The last one, a lone brace, mentions no list
  // and so falls to the key error.
  struct Case {
    std::string head, want;
  } cases[] = {
      {R"({"rewrites": [)", other("rewrite list", "the file is more than 64 KB")},
      {R"({"headers": [)", other("header list", "the file is more than 64 KB")},
      {R"({"jobs": [)", job("list", "the file is more than 64 KB")},
      {R"({"required_keys": [)", keys("more than 64 KB")},
      {"{", keys("more than 64 KB")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.head);
    // Adds up to 65537 bytes, the smallest size that is refused.
    EXPECT_EQ(outcome(c.head + std::string(kAppFileMaxBytes + 1 - c.head.size(), ' ')), c.want);
  }
}

// Covers what a successful reading returns: first with no file at all, then with a file that uses
// the freedoms the reader allows.
TEST_F(AppFileTest, WhatIsKept) {
  // Makes sure the folder really starts without the file, as the next call is meant to exercise
  // the ENOENT path.
  EXPECT_FALSE(fs::exists(dir_ + "/quorvane.json"));
  auto none = ReadAppFile(dir_);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->required.empty() && none->jobs.empty() && none->headers.empty() && none->rewrites.empty());

  // The text holds a top-level key and a job key in unusual case, a repeated key name and a header
  // name in small letters. All are accepted, and the checks below show what becomes of them.
  put(R"({
    "Required_Keys": ["API_KEY", "API_KEY", "db_url"],
    "jobs": [{"name": "Nightly_Run", "SCHEDULE": "*/5 * * * *", "command": "node cron.js"}],
    "headers": [{"source": "/assets/**", "headers": [{"key": "cache-control", "value": "max-age=60"}]}],
    "rewrites": [{"source": "/app/**", "destination": "/index.html"}]
  })");
  auto doc = ReadAppFile(dir_);
  // Has to be an ASSERT, since the lines below read through doc.
  ASSERT_TRUE(IsOk(doc));
  // The second "API_KEY" is dropped and the order of first appearance is kept.
  EXPECT_THAT(doc->required, ::testing::ElementsAre("API_KEY", "db_url"));
  // The job keeps its name as written, "Nightly_Run"; the key "nightly-run" is used for finding
  // clashes and isn't stored in the job.
  EXPECT_THAT(doc->jobs, ::testing::ElementsAre(Job{"Nightly_Run", "*/5 * * * *", "node cron.js"}));
  ASSERT_EQ(doc->headers.size(), 1u);
  // The header name comes back in the spelling of the permitted list, while the value is
  // unchanged.
  EXPECT_EQ(doc->headers[0].headers[0], (Header{"Cache-Control", "max-age=60"}));
  EXPECT_THAT(doc->rewrites, ::testing::ElementsAre(Rewrite{"/app/**", "/index.html"}));
}

// Two things other than a regular file under the expected name: a folder, then a symbolic link.
TEST_F(AppFileTest, NotARegularFile) {
  fs::create_directory(dir_ + "/quorvane.json");
  auto doc = ReadAppFile(dir_);
  ASSERT_FALSE(doc);
  EXPECT_EQ(doc.error().Message(), keys("something other than a list of names"));
  // catalogued doesn't set step itself, so finding "keys" here shows that the catalogue's entry
  // travels inside the returned error and can be recovered by type.
  const auto* e = base::As<errors::Error>(doc.error());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->step, "keys");
  // The name has to be free again, or create_symlink would fail.
  fs::remove(dir_ + "/quorvane.json");
  // The link leads to a regular file, so a check that followed links would accept its type.
  // ReadAppFile looks at the link itself and must refuse it.
  fs::create_symlink("/etc/passwd", dir_ + "/quorvane.json");
  ASSERT_FALSE(ReadAppFile(dir_));
}

// The website lies inside dir_, so TearDown removes it along with the rest.
TEST_F(AppFileTest, RewriteDestinationsMustBeFiles) {
  std::string out = dir_ + "/out";
  fs::create_directories(out + "/docs");
  std::ofstream(out + "/index.html") << "x";
  std::ofstream(out + "/docs/index.html") << "x";
  // A folder without an index.html: "/empty/" is completed to "empty/index.html", which doesn't
  // exist.
  fs::create_directories(out + "/empty");
  // The target is a real file of the same website, yet "/link.html" must be refused, since a link
  // doesn't count as a regular file.
  fs::create_symlink(out + "/index.html", out + "/link.html");
  // "/docs/" and "/docs" differ on purpose: the slash asks for the folder's index.html, while
  // without it the path names the folder itself and fails.
  struct Case {
    std::string dest;
    bool ok;
  } cases[] = {
      {"/", true}, {"/index.html", true}, {"/docs/", true}, {"/docs", false},
      {"/empty/", false}, {"/link.html", false}, {"/missing.html", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dest);
    auto s = RewriteFiles(out, {{"/x/**", c.dest}});
    EXPECT_EQ(bool(s), c.ok);
    if (!c.ok) {
      // The message shows the destination as it was written, "/empty/", and not the completed path
      // that was looked up.
      EXPECT_EQ(s.error().Message(),
                other("rewrite `/x/**`", "its destination `" + c.dest + "` isn't a file of the website"));
    }
  }
}

// Calls ValidSource without the earlier tests of SourceWhy, so the empty and the relative source
// are shown to be refused here too.
TEST(RoutePatternsTest, Sources) {
  struct Case {
    std::string source;
    bool ok;
  } cases[] = {
      {"/", true},           {"/assets/**", true},     {"/**/x/*.js", true},   {"/a/**/**/b", true},
      {"/[abc]/?.png", true}, {"/[^a-c]x", true},       {"/\\*literal*", true}, {"/a*", true},
      {"/a*b*", false},      {"/**/a/**", false},      {"/[abc", false},       {"/[]a]", false},
      {"/[-a]", false},      {"/[a-]", false},         {"/trailing\\", false}, {"assets/**", false},
      {"", false},           {"/a**", false},
  };
  // The source is added to the failure text, as there is no trace in this loop.
  for (const auto& c : cases) EXPECT_EQ(ValidSource(c.source), c.ok) << c.source;
}

// Looks at the form of the path alone, with no website behind it. "/docs/" is accepted here, and
// whether its index.html exists is left to RewriteFiles.
TEST(RoutePatternsTest, Destinations) {
  // The last row gives its length of 4 explicitly. Built from the literal alone, the string would
  // end at the NUL and the row would test "/a" instead of a path with a NUL inside.
  struct Case {
    std::string dest;
    bool ok;
  } cases[] = {
      {"/index.html", true}, {"/docs/", true},       {"/my page.html", true}, {"/", true},
      {"index.html", false}, {"/a//b", false},       {"/./a", false},         {"/a/../b", false},
      {"/.env", false},      {"/a?b", false},        {"/a#b", false},         {"/a%2fb", false},
      {"/a\\b", false},      {"/c:d", false},        {"/x[1]", false},        {std::string("/a\0b", 4), false},
  };
  // The NUL row prints with its NUL byte if it fails, since the stream writes the string by its
  // length.
  for (const auto& c : cases) EXPECT_EQ(ValidDestination(c.dest), c.ok) << c.dest;
}

}  // namespace
}  // namespace qv::releases
