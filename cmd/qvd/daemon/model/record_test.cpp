/*
 * Checks that a record survives the trip to project.json text and back. The helpers build one
 * filled Project; for each case the test alters a fresh one, encodes it, looks for pieces that
 * must or must not stand in the text, then decodes it and encodes the result again. Equal texts
 * and a few direct comparisons show that writer and reader agree.
 */
#include "cmd/qvd/daemon/model/record.h"

#include <gtest/gtest.h>

#include "base/text.h"
#include "testing/status.h"

namespace qv::daemon {
namespace {

// Takes the value straight out of the parse result, so the text passed in must be valid RFC 3339.
Time At(const char* text) { return base::ParseRFC3339(text).value(); }

errors::Error Err(const char* id) {
  errors::Error e;
  e.id = id;
  e.sentence = "Something went wrong.";
  e.time = At("2026-12-15T10:00:00Z");
  return e;
}

api::Grant FullGrant() {
  api::Grant g;
  g.scope = "deploy";
  g.name = "agent";
  g.agent = "helper";
  g.uid = 1000;
  g.kind = "codev";
  g.apps = {"aaaaaaaaaaaa"};
  g.codev = "c1";
  g.codev_name = "Ann";
  g.max_apps = 3;
  g.max_memory_mb = 512;
  // The quarter second makes a lost fraction visible, since the first case looks for this exact
  // text.
  g.expires = At("2027-01-01T00:00:00.25Z");
  g.root = "/home/ann";
  g.ask_first = true;
  g.id = "tok1";
  g.origins = {"https://a.example"};
  g.perms = {"publish"};
  return g;
}

// Every field of every record set to a value that is written, so a field
// that one direction knows and the other does not shows as a difference.
Project Full() {
  // The braces below fill structs by position, so reordering the members of a record in the header
  // changes what these lines set, with no compile error where the types still fit.
  Project p;
  p.id = "abcdefgh2345";
  p.name = "Shop";
  p.slug = "shop";
  p.source = Source{"git", "/home/ann/shop", "shop", "box", "/srv/shop", "https://git.example/shop", "main", 1000, true};
  p.kind = "app";
  p.visibility = "public";
  p.updates = UpdatesConf{true, true, "abc123"};
  p.domains = {DomainConf{"shop.example", true, true, "live", "cloudflare", true}};
  p.keys = {KeyRef{"API_KEY", "app"}};
  p.machine = MachineConf{"dev1", true};
  p.frontdoor = FdConf{"shop", true};
  p.preview_port = 47001;
  p.edge = EdgeP{"edge1", "shop.test.example"};
  p.net_index = 7;
  p.last_error = Err("QV-APP-001");
  p.offline = true;
  p.resources = api::Resources{1.5, 1024, 4096, 2, 3};
  p.disk_warning = Err("QV-DISK-001");
  p.crash = Err("QV-APP-002");
  p.protection = ProtectionConf{"backed_up", std::vector<std::string>{"p1", "p2"}, "nightly"};
  p.backup_status = BackupStatus{LastBackup{At("2026-12-15T01:00:00Z"), "p1"},
                                 LastCheck{true, At("2026-12-15T02:00:00Z"), At("2026-12-15T01:00:00Z"), "p1",
                                           Err("QV-BACKUP-001")},
                                 Err("QV-BACKUP-002")};
  DatabaseConf db;
  db.postgres = db.redis = db.postgis = db.supabase = db.backend = true;
  db.user = "shop";
  db.db = "shop";
  db.more = {"pgvector"};
  db.auth = AuthConf{true, {"https://shop.example/cb"}};
  db.storage = db.storage_off = db.realtime = db.functions = true;
  p.database = db;
  p.was_public = true;
  p.keys_wait = KeysWait{{"API_KEY"}, {"API_KEY"}, true, GrantRec{FullGrant()}, "job1", true, 1000, 1000,
                         GrantRec{FullGrant()}};
  p.made_by = MadeBy{"c1", "Ann"};
  p.job_runs = {{"sync", JobRun{At("2026-12-15T10:00:00.5Z"), 3}}, {"backup", JobRun{At("2026-12-15T11:00:00Z"), 0}}};
  p.shield_off = true;
  p.address = "shop.example";
  p.priority = "high";
  p.make_room = api::MakeRoom{"owner", At("2026-12-15T09:00:00Z"), At("2026-12-15T12:00:00Z"), 3,
                             {api::RoomChange{"bbbbbbbbbbbb", "Blog", "paused", "room", 2}}};
  p.paused_by = api::PausedBy{"cccccccccccc", "Big"};
  p.host_service = "shop.service";
  return p;
}

TEST(Record, EveryFieldReadsBackAsWritten) {
  struct Case {
    const char* name;
    // A plain function pointer, so the lambdas in the table can't capture anything.
    void (*change)(Project&);
    std::vector<std::string> written;      // must be in the text
    std::vector<std::string> left_out;     // must not
  };
  const Case cases[] = {
      {"everything set", [](Project&) {},
       {"\"host_service\": \"shop.service\"", "\"Expires\": \"2027-01-01T00:00:00.25Z\"", "\"exit\": 3",
        "\"redirects\"", "\"test_hostname\": \"shop.test.example\""},
       {}},
      {"empty lists and zero values",
       [](Project& p) {
         // These lines rely on Full having set protection, database, keys_wait and its ask, which
         // are dereferenced unchecked. Only ask is emptied, so codev still carries a full grant in
         // the same text.
         p.protection->places.reset();
         p.edge = EdgeP{};
         p.database->auth = AuthConf{};
         p.keys_wait->ask->g.apps.clear();
         p.keys_wait->ask->g.expires = Time{};
         p.job_runs.clear();
       },
       {"\"places\": \"all\"", "\"Apps\": null", "\"Expires\": \"0001-01-01T00:00:00Z\""},
       {"\"edge\"", "\"auth\"", "\"job_runs\""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Project p = Full();
    c.change(p);
    const std::string text = EncodeProject(p);
    for (const auto& w : c.written) EXPECT_NE(text.find(w), std::string::npos) << w << " missing in\n" << text;
    for (const auto& w : c.left_out) EXPECT_EQ(text.find(w), std::string::npos) << w << " present in\n" << text;
    auto back = DecodeProject(text);
    // Ends the test on a failed read, since the lines below dereference back.
    ASSERT_TRUE(IsOk(back));
    // Comparing texts shows a field that only one direction handles, but one missing from both
    // would pass, so the comparisons below look at the values themselves. In the second case
    // places must come back absent, not as an empty list.
    EXPECT_EQ(EncodeProject(*back), text);
    EXPECT_EQ(back->source, p.source);
    EXPECT_EQ(back->resources, p.resources);
    EXPECT_EQ(back->keys_wait->codev->g, p.keys_wait->codev->g);
    EXPECT_EQ(back->protection->places, p.protection->places);
  }
}

}  // namespace
}  // namespace qv::daemon
