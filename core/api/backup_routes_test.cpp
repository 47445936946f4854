/*
 * Sends requests to the place, recovery-key, protection, backup and restore routes as different
 * kinds of caller, and checks the answers, what reached the backend and what the audit log holds.
 * The fake backends append a line to calls for the operations they record, and the two table tests
 * hand that list to CheckRoutes together with their rows. A row that a route must refuse by itself
 * expects no backend line. The audit checks come after the table and depend on its order, so
 * moving, adding or dropping a row can change the lines they expect.
 */
#include <gtest/gtest.h>

#include "core/api/server_fixture_test.h"

namespace qv::api {
namespace {

using testing::MemExchange;

// Implements the optional RecoveryKeyFlag beside the ordinary backend, which lets the places
// answer report a saved key; the Listing backend further down leaves it out to show the other
// case. RecoveryKeyIsSaved adds nothing to calls.
class BackupBackend : public testing::FakeBackend, public RecoveryKeyFlag {
 public:
  bool saved = true;
  // The order matters: the test reads places[1] and expects the folder there. That entry is the
  // one with a path, which the answer has to drop for some callers.
  R<std::vector<Json>> Places(const Ctx&) override {
    calls.push_back("Places");
    return std::vector<Json>{Json{{"id", "computer"}, {"type", "computer"}},
                             Json{{"id", "usb1"}, {"type", "folder"}, {"path", "/media/ann/usb"}}};
  }
  bool RecoveryKeyIsSaved(const Ctx&) override { return saved; }
  R<Json> AddPlace(const Ctx&, const Json& req) override {
    // The request is recorded as JSON, so a row can pin which fields arrive and in what order. The
    // bucket row sends the keys before the bucket's name, yet expects the name right after the
    // endpoint.
    calls.push_back("AddPlace " + base::json::Marshal(req));
    return Json{{"id", "p2"}};
  }
  St RemovePlace(const Ctx&, const std::string& id) override {
    calls.push_back("RemovePlace " + id);
    // The one refusal in the first table that comes from the backend: its row expects status 422
    // and also the line "RemovePlace computer", which shows that the route let the request
    // through.
    if (id == "computer") return base::Err::Make<errors::Error>(*errors::New("QV-BACKUP-012"));
    return base::Ok();
  }
  R<std::string> RecoveryKey(const Ctx&) override {
    calls.push_back("RecoveryKey");
    // The audit check at the end of the first test searches for the start of this value, so the
    // two have to change together.
    return std::string("AGE-SECRET-KEY-XYZ");
  }
  St RecoveryKeySaved(const Ctx&) override {
    calls.push_back("RecoveryKeySaved");
    return base::Ok();
  }
  R<Json> SetProtection(const Ctx&, const std::string& id, const Json& req) override {
    // A null list of places isn't passed on: the row that sends "places":null expects just
    // {"level":"off"} here.
    calls.push_back("SetProtection " + id + " " + base::json::Marshal(req));
    return Json{{"level", "off"}};
  }
  R<std::vector<Json>> Backups(const Ctx&, const std::string& id) override {
    calls.push_back("Backups " + id);
    // Empty on purpose: the test wants the answer to carry [] under "backups", not null or a
    // missing field.
    return std::vector<Json>{};
  }
  R<Job> Restore(const Ctx&, const std::string& id, const std::string& ref) override {
    calls.push_back("Restore " + id + " " + ref);
    return Job{.job_id = "j1", .project = id, .state = "queued"};
  }
};

using BackupRoutesTest = testing::ServerTest;

// Covers who may call, which input is accepted and what is passed on, then who sees folder paths
// and what the audit log keeps of the recovery key.
TEST_F(BackupRoutesTest, ChecksInOrder) {
  BackupBackend b;
  StartWith(BaseConfig(&b));
  // The same uid as the owner at this computer, told apart by the session alone. A 403 in an
  // online row is therefore about where the call comes from, not about whose it is.
  auto online = As(1000, "remote:s1");
  // The grant's scope is "full", but its kind is "app", and the rows expect it to be refused for
  // adding a place and for marking the recovery key as saved.
  auto app_token = WithGrant(As(1000, "token:site"), Grant{.scope = "full", .kind = "app", .apps = {"p1"}});
  // Builds both sides of the limit on places. The loop leaves the list open, with "p0" to "p19" in
  // it; places21 copies it at that point and adds "x" as the 21st entry, and then places20 gets
  // its closing bracket. Closing it before the copy would make places21 invalid JSON, and its row
  // would no longer test the count.
  std::string places20 = "[", places21;
  for (int i = 0; i < 20; ++i) places20 += std::string(i ? "," : "") + "\"p" + std::to_string(i) + "\"";
  places21 = places20 + ",\"x\"]";
  places20 += "]";
  // A piece of an object without braces or a bucket name. Each row that uses it adds the name and
  // the one field it is about, so the rest of the request stays valid and can't be the cause of a
  // refusal.
  const std::string bucket = R"("type":"bucket","endpoint":"s3.example.com","access_key_id":"A","secret_access_key":"S")";
  // A row holds its name, method, path, caller and body, then the expected status, text and
  // backend line. Limits are tested just past the edge: "/" and 4096 letters make a path of 4097
  // bytes, and "bb" is one character short of a bucket's name. Other rows give a place a field of
  // another type, such as a region on a folder, and expect 400 rather than a field silently
  // dropped.
  const testing::RouteCase cases[] = {
      {"add from an app token", "POST", "/v1/places", app_token, R"({"type":"bucket"})", 403, "QV-MACHINE-003", ""},
      {"folder from the online owner", "POST", "/v1/places", online, R"({"type":"folder","path":"/mnt/b"})", 403,
       "QV-MACHINE-003", ""},
      {"bucket from the online owner", "POST", "/v1/places", online, "{" + bucket + R"(,"bucket":"my-backups"})", 200,
       "p2",
       R"(AddPlace {"type":"bucket","endpoint":"s3.example.com","bucket":"my-backups","access_key_id":"A","secret_access_key":"S"})"},
      {"folder ending in a slash", "POST", "/v1/places", As(1000), R"({"type":"folder","path":"/mnt/b/"})", 400,
       "QV-MACHINE-003", ""},
      {"relative folder", "POST", "/v1/places", As(1000), R"({"type":"folder","path":"mnt/b"})", 400, "QV-MACHINE-003",
       ""},
      {"folder with a NUL", "POST", "/v1/places", As(1000), R"({"type":"folder","path":"/mnt/b\u0000x"})", 400,
       "QV-MACHINE-003", ""},
      {"folder with a line break", "POST", "/v1/places", As(1000), R"({"type":"folder","path":"/mnt/b\nx"})", 400,
       "QV-MACHINE-003", ""},
      {"folder of 4097 bytes", "POST", "/v1/places", As(1000),
       R"({"type":"folder","path":"/)" + std::string(4096, 'a') + R"("})", 400, "QV-MACHINE-003", ""},
      {"folder", "POST", "/v1/places", As(1000), R"({"type":"folder","path":"/mnt/b"})", 200, "p2",
       R"(AddPlace {"type":"folder","path":"/mnt/b"})"},
      {"prefix with ..", "POST", "/v1/places", As(1000), "{" + bucket + R"(,"bucket":"bb1","prefix":"a/../b"})", 400,
       "QV-MACHINE-003", ""},
      {"bucket of 2 characters", "POST", "/v1/places", As(1000), "{" + bucket + R"(,"bucket":"bb"})", 400,
       "QV-MACHINE-003", ""},
      {"region in capitals", "POST", "/v1/places", As(1000), "{" + bucket + R"(,"bucket":"bb1","region":"EU"})", 400,
       "QV-MACHINE-003", ""},
      {"machine with a path", "POST", "/v1/places", As(1000), R"({"type":"machine","machine":"box","path":"/x"})",
       400, "QV-MACHINE-003", ""},
      {"folder with a bucket's region", "POST", "/v1/places", As(1000),
       R"({"type":"folder","path":"/mnt/b","region":"eu"})", 400, "QV-MACHINE-003", ""},
      {"bucket with a path", "POST", "/v1/places", As(1000), "{" + bucket + R"(,"bucket":"bb1","path":"/x"})", 400,
       "QV-MACHINE-003", ""},
      {"machine with a secret", "POST", "/v1/places", As(1000),
       R"({"type":"machine","machine":"box","secret_access_key":"S"})", 400, "QV-MACHINE-003", ""},
      {"usb", "POST", "/v1/places", As(1000), R"({"type":"usb"})", 400, "QV-MACHINE-003", ""},
      {"remove from the online owner", "DELETE", "/v1/places/usb1", online, "", 403, "QV-MACHINE-003", ""},
      {"remove: id in capitals", "DELETE", "/v1/places/Computer", As(1000), "", 404, "QV-MACHINE-003", ""},
      {"remove this computer's place", "DELETE", "/v1/places/computer", As(1000), "", 422, "QV-BACKUP-012",
       "RemovePlace computer"},
      {"recovery key online", "GET", "/v1/recovery-key", online, "", 403, "QV-MACHINE-003", ""},
      {"recovery key saved by a token", "POST", "/v1/recovery-key/saved", app_token, "", 403, "QV-MACHINE-003", ""},
      {"recovery key saved", "POST", "/v1/recovery-key/saved", As(1000, "ui:s"), "", 204, "", "RecoveryKeySaved"},
      {"protection: empty places", "PUT", "/v1/projects/p1/protection", As(1000),
       R"({"level":"backed_up","places":[]})", 400, "QV-MACHINE-003", ""},
      {"protection: level on", "PUT", "/v1/projects/p1/protection", As(1000), R"({"level":"on"})", 400,
       "QV-MACHINE-003", ""},
      {"protection: 21 places", "PUT", "/v1/projects/p1/protection", As(1000),
       R"({"level":"backed_up","places":)" + places21 + "}", 400, "QV-MACHINE-003", ""},
      {"protection: 20 places", "PUT", "/v1/projects/p1/protection", As(1000),
       R"({"level":"backed_up","places":)" + places20 + "}", 200, "",
       R"(SetProtection p1 {"level":"backed_up","places":)" + places20 + "}"},
      {"protection: no places", "PUT", "/v1/projects/p1/protection", As(1000), R"({"level":"off","places":null})",
       200, "", R"(SetProtection p1 {"level":"off"})"},
      {"restore: empty", "POST", "/v1/projects/p1/restore", As(1000), R"({"backup":""})", 400, "QV-MACHINE-003", ""},
      {"restore: ..", "POST", "/v1/projects/p1/restore", As(1000), R"({"backup":"usb1:a..b"})", 400,
       "QV-MACHINE-003", ""},
      {"restore latest", "POST", "/v1/projects/p1/restore", As(1000), R"({"backup":"latest"})", 202, "",
       "Restore p1 latest"},
      {"backups", "GET", "/v1/projects/p1/backups", As(1000), "", 200, "", "Backups p1"},
  };
  // Runs before the single calls below, which add their own lines to calls and to the audit log.
  CheckRoutes(b.calls, cases);
  EXPECT_EQ(Call("GET", "/v1/projects/p1/backups", As(1000)).json(), (Json{{"backups", Json::array()}}));

  // Folder paths only for callers at this computer.
  Json here = Call("GET", "/v1/places", As(1000)).json();
  EXPECT_EQ(here["places"][1]["path"], "/media/ann/usb");
  EXPECT_EQ(here["recovery_key_saved"], true);
  // These callers have uid 1000 too, so the session decides. The field has to be absent; an empty
  // path would still fail the check.
  for (const auto& who : {online, As(1000, "machine:box"), app_token})
    EXPECT_FALSE(Call("GET", "/v1/places", who).json()["places"][1].contains("path"));

  // The key is answered once and never written down.
  EXPECT_EQ(Call("GET", "/v1/recovery-key", As(1000)).json(), (Json{{"key", "AGE-SECRET-KEY-XYZ"}}));
  // Two lines are expected although four requests touched the key: the online read and the token's
  // "saved" were refused and leave no recovery_key line. "Saved" comes first because its row ran
  // in the table, before the read just above.
  std::vector<std::string> actions;
  for (const Json& l : AuditLines())
    if (l["action"].get<std::string>().starts_with("recovery_key")) actions.push_back(l["action"]);
  EXPECT_EQ(actions, (std::vector<std::string>{"recovery_key_saved", "recovery_key_shown"}));
  // Reads the raw file rather than parsed lines, so the key would be found in whichever field it
  // had ended up.
  std::ifstream f(dir / "data/audit.log");
  std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  EXPECT_EQ(all.find("AGE-SECRET"), std::string::npos);
}

TEST_F(BackupRoutesTest, RecoveryKeyFlagIsOptional) {
  // Has no RecoveryKeyFlag, so the route can't ask whether the key is saved. It must still answer,
  // with false, and give an empty list as [].
  class Listing : public testing::FakeBackend {
   public:
    R<std::vector<Json>> Places(const Ctx&) override { return std::vector<Json>{}; }
  } b;
  StartWith(BaseConfig(&b));
  EXPECT_EQ(Call("GET", "/v1/places", As(1000)).json(),
            (Json{{"places", Json::array()}, {"recovery_key_saved", false}}));
}

// Adds the two optional interfaces for finding, restoring and removing backups on a computer that
// doesn't have their apps. The two owner lookups answer for one backup and one app, and record
// nothing.
class FreshBackend : public testing::FakeBackend, public FreshRestoreBackend, public RemoveBackupsBackend {
 public:
  St EnterRecoveryKey(const Ctx&, const std::string& key) override {
    // Records the key's length instead of the key, which is enough to show that all 512 bytes
    // arrived.
    calls.push_back("EnterRecoveryKey " + std::to_string(key.size()));
    return base::Ok();
  }
  R<Json> FoundBackups(const Ctx&) override {
    calls.push_back("FoundBackups");
    // A null list on purpose: the test expects the route to turn it into [] for the client.
    return Json{{"apps", nullptr}, {"unopened", 0}};
  }
  R<Job> RestoreNew(const Ctx&, const Json& req) override {
    calls.push_back("RestoreNew " + base::json::Marshal(req));
    return Job{.job_id = "j2", .state = "queued"};
  }
  R<Json> RemoveFoundBackups(const Ctx&, const std::string& id) override {
    calls.push_back("RemoveFoundBackups " + id);
    // Something was removed, but a place is still listed. The audit check expects "partial" for
    // this answer, so emptying the list here may change that result.
    return Json{{"removed", 3}, {"places", Json::array({Json{{"place", "usb1"}}})}};
  }
  std::optional<int64_t> FoundOwner(const Ctx&, const std::string& backup) override {
    // Matches uid 1000, which the test's callers use; any other backup has no known owner.
    return backup == "usb1:a" ? std::optional<int64_t>(1000) : std::nullopt;
  }
  std::optional<int64_t> FoundAppOwner(const Ctx&, const std::string& id) override {
    return id == "p9" ? std::optional<int64_t>(1000) : std::nullopt;
  }
};

TEST_F(BackupRoutesTest, RestoresAsNewAppsCheckInOrder) {
  FreshBackend b;
  StartWith(BaseConfig(&b));
  auto online = As(1000, "remote:s1");
  // The key's limit is tested on both sides: 512 bytes reach the backend, 513 don't. A body that
  // isn't JSON gets the same 422 and code as an empty or overlong key, not the 400 of the other
  // routes. The online owner may list found backups but not enter a key, restore or remove.
  const testing::RouteCase cases[] = {
      {"key from the online owner", "POST", "/v1/recovery-key", online, R"({"key":"k"})", 403, "QV-MACHINE-003", ""},
      {"key: not JSON", "POST", "/v1/recovery-key", As(1000), "key", 422, "QV-BACKUP-014", ""},
      {"key: empty", "POST", "/v1/recovery-key", As(1000), R"({"key":""})", 422, "QV-BACKUP-014", ""},
      {"key: 513 bytes", "POST", "/v1/recovery-key", As(1000), R"({"key":")" + std::string(513, 'k') + R"("})", 422,
       "QV-BACKUP-014", ""},
      {"key", "POST", "/v1/recovery-key", As(1000), R"({"key":")" + std::string(512, 'k') + R"("})", 204, "",
       "EnterRecoveryKey 512"},
      {"found", "GET", "/v1/backups/found", online, "", 200, "", "FoundBackups"},
      {"restore from the online owner", "POST", "/v1/restores", online, R"({"backup":"usb1:a"})", 403,
       "QV-MACHINE-003", ""},
      {"restore latest", "POST", "/v1/restores", As(1000), R"({"backup":"latest"})", 400, "QV-MACHINE-003", ""},
      {"restore: bad place", "POST", "/v1/restores", As(1000), R"({"backup":"usb1:a","place":"USB"})", 400,
       "QV-MACHINE-003", ""},
      {"restore: name with an escape", "POST", "/v1/restores", As(1000), R"({"backup":"usb1:a","name":"S\u001b[2J"})",
       400, "QV-MACHINE-003", ""},
      {"restore: long name", "POST", "/v1/restores", As(1000),
       R"({"backup":"usb1:a","name":")" + std::string(201, 'n') + R"("})", 400, "QV-MACHINE-003", ""},
      {"restore", "POST", "/v1/restores", As(1000), R"({"backup":"usb1:a","name":"Shop"})", 202, "",
       R"(RestoreNew {"backup":"usb1:a","name":"Shop"})"},
      {"remove online", "DELETE", "/v1/backups/found/p9", online, "", 403, "QV-MACHINE-003", ""},
      {"remove: bad id", "DELETE", "/v1/backups/found/a.b", As(1000), "", 404, "QV-MACHINE-003", ""},
      {"remove", "DELETE", "/v1/backups/found/p9", As(1000), "", 200, "", "RemoveFoundBackups p9"},
  };
  CheckRoutes(b.calls, cases);
  EXPECT_EQ(Call("GET", "/v1/backups/found", As(1000)).json(), (Json{{"apps", Json::array()}, {"unopened", 0}}));
  // Collects action and result in the order written. The five refused restores give five "error"
  // pairs, and the accepted one gives the "ok" after them. Refused keys, refused removals and the
  // listings add no pair, so the whole log can be compared.
  std::vector<std::pair<std::string, std::string>> lines;
  for (const Json& l : AuditLines()) lines.emplace_back(l["action"], l["result"]);
  // Each restore as a new app is written as a request, refused or not.
  EXPECT_EQ(lines, (std::vector<std::pair<std::string, std::string>>{
                       {"recovery_key_entered", "ok"}, {"request", "error"}, {"request", "error"},
                       {"request", "error"}, {"request", "error"}, {"request", "error"}, {"request", "ok"},
                       {"backups_removed", "partial"}}));
}

}  // namespace
}  // namespace qv::api
