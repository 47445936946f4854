// An app's Backend keys through the local API: shown and replaced only
// while its Backend is on, made once and kept in the store of generated
// secrets alone, a rotation in force at once and followed by a restart of
// the app's copies, and every service secret gone with the app.
#include "cmd/qvd/daemon/hosted/keys/backend_keys.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "cmd/qvd/daemon/testing/fixture_test.h"
#include "cmd/qvd/daemon/model/mask.h"
#include "cmd/qvd/daemon/parts.h"
#include "cmd/qvd/daemon/hosted/services/services.h"
#include "cmd/qvd/daemon/model/record.h"
#include "cmd/qvd/daemon/model/registry.h"
#include "qvd/backend/secrets.h"
#include "qvd/keys/keys.h"

namespace qv::daemon {
namespace {

namespace fs = std::filesystem;

// The twelve repeated characters make ids that are easy to tell apart in a failure message, and
// SetUp gives each one its own record.
constexpr char kOn[] = "aaaaaaaaaaaa";    // a web app with its Backend on
constexpr char kOff[] = "bbbbbbbbbbbb";   // a web app with Postgres only
constexpr char kBare[] = "cccccccccccc";  // Backend on, no address anywhere

// Each test starts with three app records and a running daemon. It calls the daemon over its
// socket and then compares the answers with the store, which it reads directly through d.
class BackendKeysTest : public fixture::DaemonFixture {
 protected:
  // The records are written before Start so that the daemon has them from its first request. sock
  // is set last, and the request helpers and Client depend on it.
  void SetUp() override {
    if (!fixture::HaveCurl()) GTEST_SKIP() << "curl is missing";
    Project on = App(kOn, "notes");
    on.kind = "node";
    on.address = "https://notes.example.net";
    on.database = DatabaseConf{};
    on.database->postgres = true;
    on.database->supabase = true;
    on.database->backend = true;
    WriteRecord(on);
    Project off = App(kOff, "shop");
    off.kind = "node";
    off.database = DatabaseConf{};
    off.database->postgres = true;
    WriteRecord(off);
    // A copy of the first app keeps the Backend switch on, so only the missing address can explain
    // a different answer. The id and both names change as well, which keeps the two apps apart.
    Project bare = on;
    bare.id = kBare;
    bare.name = bare.slug = "bare";
    bare.address.clear();
    WriteRecord(bare);
    Start();
    sock = cfg.run_dir + "/daemon.sock";
  }
  // Without the query the answer must leave the secret key out, so a test has to ask for it with
  // secret set.
  fixture::Answer Get(const std::string& id, bool secret = false) {
    return fixture::Call(sock, "GET", "/v1/projects/" + id + "/backend/keys" + (secret ? "?secret=true" : ""));
  }
  fixture::Answer Rotate(const std::string& id, const std::string& which) {
    // The kind is pasted into the JSON as it stands, so "s3" sends {"key":"s3"} and an empty kind
    // sends {"key":""}. A kind with a quote in it would break the body.
    return fixture::Call(sock, "POST", "/v1/projects/" + id + "/backend/keys/rotate", R"({"key":")" + which + R"("})");
  }
  // Reads the store itself and not the API, so a test can tell what is kept from what is shown. A
  // failed read marks the test as failed and gives an empty map, so the caller's next lines still
  // run.
  std::map<std::string, std::string> Secrets(const std::string& id) {
    auto v = d->secrets().Values(id, keys::kPrivate);
    EXPECT_TRUE(v);
    return v ? *v : std::map<std::string, std::string>{};
  }
  // Every file under the daemon's folders but the store of generated
  // secrets, whose files are sealed, that holds text.
  std::vector<std::string> FilesHolding(const std::string& text) {
    std::vector<std::string> out;
    for (const std::string& root : {cfg.data_root, cfg.run_dir}) {
      // A folder that may not be opened is passed over; without the option the walk would throw
      // and end the test.
      for (const auto& e : fs::recursive_directory_iterator(root, fs::directory_options::skip_permission_denied)) {
        // The run folder also holds the daemon's socket, which can't be read as a file.
        if (!e.is_regular_file()) continue;
        std::ifstream f(e.path(), std::ios::binary);
        // The whole file is read into one string, so a key that lies across a line break or
        // between binary bytes is still found.
        std::stringstream ss;
        ss << f.rdbuf();
        if (ss.str().find(text) != std::string::npos) out.push_back(e.path().string());
      }
    }
    return out;
  }
  // The client as root against this daemon's socket.
  base::RunResult Client(std::vector<std::string> args) { return fixture::RunClient(sock, args); }
  std::string sock;
};

TEST_F(BackendKeysTest, KeysAreMadeOnceKeptInTheStoreAndShownAsAsked) {
  fixture::Answer plain = Get(kOn);
  ASSERT_EQ(plain.status, 200) << plain.body.dump();
  std::vector<std::string> order;
  // The keys are gathered in the order of the answer, so the comparison checks three things at
  // once: the order, that nothing is missing, and that no secret_key slipped in.
  for (auto it = plain.body.begin(); it != plain.body.end(); ++it) order.push_back(it.key());
  EXPECT_EQ(order, (std::vector<std::string>{"url", "publishable_key", "s3"}));
  EXPECT_EQ(plain.body["url"], "https://notes.example.net");
  const std::string pub = plain.body["publishable_key"];
  EXPECT_TRUE(pub.starts_with("sb_publishable_")) << pub;
  // The endpoint is the app's address with the storage path added, and comparing the whole object
  // also proves that no S3 key is in the plain answer.
  EXPECT_EQ(plain.body["s3"], (nlohmann::ordered_json{{"endpoint", "https://notes.example.net/storage/v1/s3"},
                                                      {"region", "local"}}));

  fixture::Answer full = Get(kOn, true);
  ASSERT_EQ(full.status, 200) << full.body.dump();
  EXPECT_EQ(full.body["publishable_key"], pub) << "a key is made once";
  const std::string secret = full.body["secret_key"];
  EXPECT_TRUE(secret.starts_with("sb_secret_")) << secret;
  const std::string s3_id = full.body["s3"]["access_key_id"];
  const std::string s3_secret = full.body["s3"]["secret_access_key"];
  EXPECT_EQ(s3_id.size(), 32u);
  EXPECT_EQ(s3_secret.size(), 64u);

  // Indexing this map adds an empty value for a missing name, so a secret that wasn't kept fails
  // its comparison. The check for the token key uses count, which adds nothing.
  std::map<std::string, std::string> kept = Secrets(kOn);
  EXPECT_EQ(kept["SERVICE_BACKEND_PUBLISHABLE_KEY"], pub);
  EXPECT_EQ(kept["SERVICE_BACKEND_SECRET_KEY"], secret);
  EXPECT_EQ(kept["SERVICE_STORAGE_S3_KEY_ID"], s3_id);
  // Reading the keys never makes the token keys: they come with the
  // services.
  EXPECT_EQ(kept.count("SERVICE_BACKEND_JWT_SECRET"), 0u);

  // In the clear nowhere: no file of the daemon's, no log line.
  for (const std::string& s : {pub, secret, s3_secret}) {
    // An empty list is expected, and on a failure the test prints the paths that hold the key.
    EXPECT_EQ(FilesHolding(s), std::vector<std::string>{}) << s;
    EXPECT_FALSE(log.Contains(s));
  }

  // An app with no address anywhere.
  fixture::Answer bare = Get(kBare);
  ASSERT_EQ(bare.status, 200);
  // An app without an address still gets a 200, with an empty url and an empty endpoint, not just
  // the bare storage path.
  EXPECT_EQ(bare.body["url"], "");
  EXPECT_EQ(bare.body["s3"]["endpoint"], "");
}

// The three kinds are rotated one after another, and each answer is compared with the one before
// it: the rotated key must differ and the others must stay the same.
TEST_F(BackendKeysTest, RotationReplacesOneKeyAndShowsNoSecret) {
  fixture::Answer before = Get(kOn, true);
  ASSERT_EQ(before.status, 200);

  fixture::Answer p = Rotate(kOn, "publishable");
  ASSERT_EQ(p.status, 200) << p.body.dump();
  EXPECT_NE(p.body["publishable_key"], before.body["publishable_key"]);
  EXPECT_FALSE(p.body.contains("secret_key"));
  EXPECT_FALSE(p.body.contains("republish")) << "a code app has nothing to publish again";
  // The store is asked here because the answer to a rotation doesn't carry the secret key.
  EXPECT_EQ(Secrets(kOn)["SERVICE_BACKEND_SECRET_KEY"], before.body["secret_key"]) << "only the one key changes";

  fixture::Answer s = Rotate(kOn, "secret");
  ASSERT_EQ(s.status, 200) << s.body.dump();
  EXPECT_FALSE(s.body.contains("secret_key"));
  EXPECT_EQ(s.body["publishable_key"], p.body["publishable_key"]);
  // The new secret key can only be seen by asking for it again, since the rotation's own answer
  // leaves it out.
  fixture::Answer after = Get(kOn, true);
  EXPECT_NE(after.body["secret_key"], before.body["secret_key"]);
  EXPECT_EQ(after.body["secret_key"], Secrets(kOn)["SERVICE_BACKEND_SECRET_KEY"]);

  fixture::Answer s3 = Rotate(kOn, "s3");
  ASSERT_EQ(s3.status, 200) << s3.body.dump();
  EXPECT_FALSE(s3.body["s3"].contains("access_key_id"));
  fixture::Answer again = Get(kOn, true);
  // An S3 rotation replaces the id and the secret together; a new secret under the old id would
  // fail here.
  EXPECT_NE(again.body["s3"]["access_key_id"], after.body["s3"]["access_key_id"]);
  EXPECT_NE(again.body["s3"]["secret_access_key"], after.body["s3"]["secret_access_key"]);
  EXPECT_EQ(again.body["secret_key"], after.body["secret_key"]);
}

TEST_F(BackendKeysTest, RefusalsOfAnAppWithoutItsBackendAndOfUnknownKinds) {
  fixture::Answer off = Get(kOff);
  EXPECT_EQ(off.body["id"], "QV-DATABASE-017") << off.body.dump();
  // The refusal has to name the command that turns the Backend on, with this app's name filled in.
  EXPECT_NE(off.body.dump().find("backend shop on"), std::string::npos) << off.body.dump();
  for (const char* which : {"publishable", "secret", "s3"}) {
    fixture::Answer r = Rotate(kOff, which);
    EXPECT_EQ(r.body["id"], "QV-DATABASE-017") << which << ": " << r.body.dump();
  }
  // This comes after one read and three rotations, so it shows that each of them checks the switch
  // before it makes a key.
  EXPECT_TRUE(Secrets(kOff).empty()) << "nothing is made for an app whose Backend is off";
  // These go to the app whose Backend is on, so the 400 comes from the unknown kind and not from
  // the switch.
  for (const char* which : {"jwt", ""}) EXPECT_EQ(Rotate(kOn, which).status, 400) << which;
  // No record has this id, and the answer is a plain 404, not the Backend's refusal.
  EXPECT_EQ(Get("dddddddddddd").status, 404);
}

TEST_F(BackendKeysTest, KeysOutliveTheBackendBeingTurnedOff) {
  fixture::Answer first = Get(kOn, true);
  ASSERT_EQ(first.status, 200);
  // The switch is flipped in the registry directly, so the test sees only what the flag does to
  // the keys and starts or stops no service.
  ASSERT_TRUE(d->apps().Update(kOn, [](Project& p) { p.database->backend = false; }));
  EXPECT_EQ(Get(kOn).body["id"], "QV-DATABASE-017");
  EXPECT_EQ(Secrets(kOn)["SERVICE_BACKEND_SECRET_KEY"], first.body["secret_key"]);
  ASSERT_TRUE(d->apps().Update(kOn, [](Project& p) { p.database->backend = true; }));
  fixture::Answer again = Get(kOn, true);
  EXPECT_EQ(again.body["publishable_key"], first.body["publishable_key"]);
  EXPECT_EQ(again.body["secret_key"], first.body["secret_key"]);
  // The whole S3 object is compared, so its id, secret, endpoint and region must all come back
  // unchanged.
  EXPECT_EQ(again.body["s3"], first.body["s3"]);
}

TEST_F(BackendKeysTest, TheServiceSecretsGoWithTheApp) {
  ASSERT_EQ(Get(kOn, true).status, 200);
  // Reading the keys leaves some Backend secrets unmade, so they are all made here to give the
  // deletion a full set to clear.
  ASSERT_TRUE(backend::BackendSecrets(d->secrets(), kOn));
  ASSERT_TRUE(d->secrets().Set(kOn, "GIT_TOKEN", keys::kPrivate, "a-git-token"));
  // The git token is one of the 11, so at least ten other secrets must be there. Without this
  // check the empty map at the end could pass for an app that never had any.
  ASSERT_GE(Secrets(kOn).size(), 11u);
  ASSERT_TRUE(d->lifecycle().DeleteProject(fixture::As(0), kOn));
  EXPECT_TRUE(Secrets(kOn).empty());
}

TEST_F(BackendKeysTest, TheClientShowsAndRotatesTheKeysOfThisDaemon) {
  base::RunResult shown = Client({"backend", "notes", "keys"});
  ASSERT_EQ(shown.exit.code, 0) << shown.out << shown.err;
  // The values are read after the command has run, because showing the keys is what makes them.
  const std::string pub = Secrets(kOn)["SERVICE_BACKEND_PUBLISHABLE_KEY"];
  const std::string secret = Secrets(kOn)["SERVICE_BACKEND_SECRET_KEY"];
  ASSERT_FALSE(pub.empty());
  EXPECT_NE(shown.out.find(pub), std::string::npos) << shown.out;
  // A search for an empty text succeeds at position 0, so this check also fails if the secret key
  // was never made.
  EXPECT_EQ(shown.out.find(secret), std::string::npos) << "the secret key only when asked for";

  base::RunResult full = Client({"--json", "backend", "notes", "keys", "--show-secret"});
  ASSERT_EQ(full.exit.code, 0) << full.out << full.err;
  nlohmann::json j = nlohmann::json::parse(full.out);
  EXPECT_EQ(j["secret_key"], secret);

  base::RunResult rotated = Client({"backend", "notes", "keys", "rotate", "publishable"});
  ASSERT_EQ(rotated.exit.code, 0) << rotated.out << rotated.err;
  const std::string now = Secrets(kOn)["SERVICE_BACKEND_PUBLISHABLE_KEY"];
  EXPECT_NE(now, pub);
  // The old key must not be printed by the rotation, not even next to the new one.
  EXPECT_EQ(rotated.out.find(pub), std::string::npos) << rotated.out;

  base::RunResult off = Client({"backend", "shop", "keys"});
  EXPECT_EQ(off.exit.code, 1);
  // Both streams are searched, so the test doesn't depend on which one the client writes its
  // errors to.
  EXPECT_NE((off.out + off.err).find("QV-DATABASE-017"), std::string::npos) << off.out << off.err;
}

TEST_F(BackendKeysTest, TheAppsMaskHidesItsBackendSecrets) {
  AppServices* services = d->parts().sandbox ? d->parts().sandbox->Services() : nullptr;
  if (services == nullptr) GTEST_SKIP() << "this daemon has no services part";
  ASSERT_TRUE(backend::BackendSecrets(d->secrets(), kOn));
  std::map<std::string, std::string> kept = Secrets(kOn);
  std::string text;
  // One line of name=value for each secret, so every value stands in the text once under its own
  // name.
  for (const std::string& name : backend::BackendSecretNames()) text += name + "=" + kept[name] + "\n";
  const std::string shown = MaskValues(services->ServiceSecrets(kOn))(text);
  for (const std::string& name : backend::BackendSecretNames()) {
    // The value has to be gone and its name has to stand in the marker, so a reader of the masked
    // text still learns which secret was there.
    EXPECT_EQ(shown.find(kept[name]), std::string::npos) << name;
    EXPECT_NE(shown.find("[hidden: " + name + "]"), std::string::npos) << shown;
  }
}

// The rotation's restart, through the keyring's own seams: asked with the
// reason the owner reads, and a failed one leaves the new key in force.
TEST_F(BackendKeysTest, ARotationRestartsTheAppAndAFailedRestartKeepsTheNewKey) {
  std::vector<std::string> asked;
  // An empty error counts as no failure. The restart seam captures it by reference, so setting it
  // later makes the same keyring's next restart fail.
  base::Err fail;
  BackendKeyring ring(BackendKeyring::Uses{
      .log = base::Logger(),
      .apps = d->apps(),
      .secrets = [this] { return &d->secrets(); },
      .address = nullptr,
      .restart_live = [&](const base::Context&, const std::string& app, const std::string& why) -> base::Status {
        asked.push_back(app + " with " + why);
        if (fail) return fail;
        return base::Ok();
      },
      .republish = [](const Project& p) { return "quorvane publish " + p.name; },
      .restart_storage = nullptr,
  });
  auto first = ring.RotateBackendKey(base::Context::Background(), kOn, "publishable");
  ASSERT_TRUE(first);
  // The exact list proves that one rotation asks for one restart, with this app's id and the
  // reason.
  EXPECT_EQ(asked, (std::vector<std::string>{std::string(kOn) + " with its new Backend key"}));
  EXPECT_EQ((*first)["republish"], "quorvane publish notes");
  auto secret = ring.RotateBackendKey(base::Context::Background(), kOn, "secret");
  ASSERT_TRUE(secret);
  EXPECT_FALSE(secret->contains("republish")) << "only a new publishable key is baked into pages";

  fail = base::New("the copies did not answer");
  auto failed = ring.RotateBackendKey(base::Context::Background(), kOn, "publishable");
  // The restart's error is the answer of the whole call, though the key was already replaced by
  // then.
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "the copies did not answer");
  // With create off Keys makes nothing, so whatever it returns was already in the store.
  auto now = ring.Keys(kOn, false);
  ASSERT_TRUE(now);
  EXPECT_NE(now->publishable, (*first)["publishable_key"].get<std::string>()) << "the new key stays stored";
}

}  // namespace
}  // namespace qv::daemon
