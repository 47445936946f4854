/*
 * Checks release.json's stored form in both directions: records built in code must encode to the
 * exact text of the golden files, and that text must decode to a record that encodes the same
 * again. A second test reads short JSON texts with unknown, missing, wrongly typed and cut-off
 * content. The golden files are opened by a relative path, so the tests need a working directory
 * that holds testdata.
 */
#include "qvd/releases/record.h"

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "base/text.h"

namespace qv::releases {
namespace {

// Binary mode keeps line endings as stored, since the comparison is exact. A file that can't be
// opened fails the test but still returns, as empty text.
std::string golden(const std::string& name) {
  std::ifstream in("testdata/" + name, std::ios::binary);
  EXPECT_TRUE(in) << name;
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Gives each field of Release a value other than its default, so a field added there needs one
// here and in the golden file. The second header rule and second worker show empty parts inside a
// list.
Release full() {
  Release r;
  r.id = "3-0123456789ab";
  r.seq = 3;
  r.source_hash = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  r.created = *base::ParseRFC3339("2025-03-02T09:05:03.120Z");
  r.kind = "image";
  r.key_names = {"API_KEY", "DB_URL"};
  r.required_keys = {"API_KEY"};
  r.jobs = {{"nightly", "@daily", "node cron.js"}};
  r.headers = {{"/assets/**", {{"Cache-Control", "max-age=60"}}}, {"/empty", {}}};
  r.rewrites = {{"/app/**", "/index.html"}};
  r.result = "ok";
  r.published_by = "ana";
  r.commit = "abc123";
  r.message = "Fix <b> & co";
  Safety s;
  s.public_count = 2;
  s.examples = {"index.html", "site.zip"};
  s.skipped_count = 1;
  s.skipped = {".env"};
  s.public_files = {"index.html", "site.zip"};
  s.skipped_files = {".env"};
  s.truncated = true;
  s.archive_count = 1;
  s.archives = {"site.zip"};
  r.safety = s;
  r.preview_only = true;
  Image im;
  im.ref = "quorvane/p:3";
  im.bases = std::map<std::string, std::string>{{"node:20", "sha256:aa"}, {"alpine", "sha256:bb"}};
  im.exposed = {"8080/tcp"};
  im.port = 8080;
  im.compose_port = 3000;
  // Too large for 32 bits, so a narrowed size would show up.
  im.size = 123456789012;
  im.stack = "node";
  r.image = im;
  r.revalidate_s = 3600;
  r.workers = {{"queue", std::vector<std::string>{"node", "q.js"}, true}, {"bare", std::nullopt, false}};
  r.release_command = "npm run migrate";
  r.format = 1;
  r.reused = true;  // never stored
  return r;
}

// Every field set, in the file's order; and a bare record, showing what is
// left out when empty and what is written all the same.
TEST(RecordTest, GoldenFiles) {
  Release bare;
  bare.id = "1-abc";
  bare.seq = 1;
  // Present but empty, unlike an optional left unset.
  bare.safety = Safety{};
  bare.image = Image{};
  struct Case {
    std::string file;
    Release rec;
  } cases[] = {{"release_full.json", full()}, {"release_bare.json", bare}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    std::string want = golden(c.file);
    EXPECT_EQ(EncodeRelease(c.rec), want);
    // Reading the file back gives the same record, written the same way.
    Release back;
    ASSERT_TRUE(DecodeRelease(want, &back));
    // Release has no equality operator, so whole records are compared through their text.
    EXPECT_EQ(EncodeRelease(back), want);
    EXPECT_FALSE(back.reused);
  }
  Release back;
  ASSERT_TRUE(DecodeRelease(golden("release_full.json"), &back));
  EXPECT_EQ(back.created, full().created);
  EXPECT_EQ(back.image, full().image);
  EXPECT_EQ(back.workers, full().workers);
  EXPECT_EQ(back.safety, full().safety);
}

TEST(RecordTest, ReadingIsForgiving) {
  Release r;
  // The capitals in "KIND" are deliberate: the key still has to fill kind.
  ASSERT_TRUE(DecodeRelease(R"({"id": "2-ab", "later_field": {"x": 1}, "KIND": "node"})", &r));
  EXPECT_EQ(r.id, "2-ab");
  EXPECT_EQ(r.kind, "node");
  EXPECT_EQ(r.created, Time{});
  EXPECT_TRUE(r.key_names.empty());
  EXPECT_FALSE(r.image.has_value());

  // A value of the wrong type spoils the record but keeps what came first.
  Release partial;
  EXPECT_FALSE(DecodeRelease(R"({"id": "4-cd", "seq": "four"})", &partial));
  EXPECT_EQ(partial.id, "4-cd");
  // Text that isn't complete JSON fails in the parser, before any field is read.
  Release broken;
  EXPECT_FALSE(DecodeRelease("{\"id\": ", &broken));
}

}  // namespace
}  // namespace qv::releases
