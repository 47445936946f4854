// The outside watcher through a real daemon and the fake Cloudflare API:
// the watch routes, the alive probe of the online address, and an address
// change reaching the deployed watcher.
#include "cmd/qvd/daemon/outside_watch.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include "base/process.h"
#include "cmd/qvd/daemon/testing/fixture_test.h"
#include "cmd/qvd/daemon/online_wiring.h"
#include "qvd/keys/keys.h"
#include "qvd/watch/watch.h"
#include "testing/cloudflare_peer.h"
#include "testing/temp_dir.h"

namespace qv::daemon {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

constexpr const char* kKey = "cf-key-of-the-owner";

// The fake Cloudflare API sits beside the other peers of these tests.
std::string CloudflarePeerScript() {
  // Keeps the folder and swaps the file name: "/t/s3.py" becomes "/t/cloudflare_peer.py".
  std::string s3 = QV_S3_PEER_SCRIPT;
  return s3.substr(0, s3.rfind('/')) + "/cloudflare_peer.py";
}

// Runs the daemon against the fake Cloudflare API, with helpers that look at both ends: Call and
// Client act as the local user on the daemon's socket, while Peer and Binding read what the fake
// API received.
class OutsideWatchTest : public fixture::DaemonFixture {
 protected:
  void SetUp() override {
    // A skip here returns from SetUp before the peer or the daemon is made, and the test body
    // doesn't run.
    if (!fixture::HaveCurl() || ::access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "needs curl and python3";
    if (!u.Valid()) GTEST_SKIP() << "needs root and useradd to make a local user";
    peer = std::make_unique<qv::testing::CloudflarePeer>(CloudflarePeerScript(), tmp.path());
    ASSERT_NE(peer->Port(), 0);
    // The fake API knows one active key and one account, acc1, which is why the scripts show up
    // under "acc1/" later.
    Json seed = {{"tokens", {{kKey, "active"}}}, {"accounts", Json::array({{{"id", "acc1"}, {"name", "Mine"}}})}};
    ASSERT_FALSE(peer->Control("POST", "seed", seed.dump()).empty());
    // The hooks and the config must be set before Start. MakeDaemonWatcher copies the two
    // Cloudflare hooks when it builds the watcher, so setting them afterwards would not reach it.
    more_hooks = [this](Hooks& h) {
      h.cloudflare_api = peer->Base();
      h.cloudflare_ca = peer->CA();
      h.machine_name = [] { return std::string("den"); };
    };
    // The API user is the test's own local user, the one Call and Client connect as.
    cfg.group_gid = u.gid();
    cfg.api_user_uid = u.uid();
    Start();
    sock = cfg.run_dir + "/daemon.sock";
  }
  fixture::Answer Call(const std::string& method, const std::string& path, const std::string& body = "") {
    return fixture::Call(sock, method, path, body, u.uid(), u.gid());
  }
  Json Peer() { return Json::parse(peer->Control("GET", "state")); }
  // The real client as the test's user: both streams and the exit status.
  std::pair<std::string, int> Client(std::vector<std::string> args) {
    base::RunResult r = fixture::RunClient(sock, args, "", fixture::ClientUser{u.uid(), u.gid()});
    return {r.out + r.err, r.exit.code};
  }
  // The Worker's plain-text binding name, from its uploaded metadata.
  std::string Binding(const std::string& script, const std::string& name) {
    Json st = Peer();
    // A script that isn't uploaded gives an empty string, so a caller can poll without a check of
    // its own.
    if (!st["scripts"].contains(script)) return "";
    std::string body = st["scripts"][script]["body"];
    // A plain text search that relies on compact JSON with "name" ahead of "text" in each binding.
    // From "name":"MACHINE","text":"den" it returns den; a value with an escaped quote would be
    // cut short there.
    size_t at = body.find("\"name\":\"" + name + "\"");
    if (at == std::string::npos) return "";
    size_t text = body.find("\"text\":\"", at);
    if (text == std::string::npos) return "";
    // Steps over the eight characters of "text":" to the start of the value.
    text += 8;
    return body.substr(text, body.find('"', text) - text);
  }
  // A GET of the alive path on the online address, as the front passes it on.
  std::string Alive(const std::string& token) {
    base::Command c;
    // Goes straight to the loopback port with the public name as the Host header, so neither name
    // lookup nor a tunnel is involved.
    c.argv = {"curl", "-sS", "--max-time", "20", "-H", "Host: dash.example", "-H", "X-Quorvane-Watch: " + token,
              "http://127.0.0.1:" + std::to_string(OnlineOf(*d)->Port()) + "/.quorvane/alive"};
    c.out = base::Output::Capture(1 << 16);
    c.err = base::Output::Capture(1 << 16);
    auto r = c.Run(base::Context::Background());
    return r ? r->out : "";
  }

  // Declared before peer, so the folder outlives the peer that works in it.
  qv::testing::TempDir tmp{"qv-watch-cf"};
  std::unique_ptr<qv::testing::CloudflarePeer> peer;
  fixture::LocalUser u;
  std::string sock;
};

// One long story in which each step builds on the state left by the one before, so the steps can't
// be reordered or run alone.
TEST_F(OutsideWatchTest, OnRecordsAliveCallsFollowsTheAddressAndOffRemovesIt) {
  auto a = Call("GET", "/v1/watch");
  ASSERT_EQ(a.status, 200) << a.body.dump();
  EXPECT_EQ(a.body, Json({{"on", false}}));
  // Each refusal names the next thing missing. With nothing set it is 001; the Cloudflare key
  // moves it to 002, the two e-mail secrets to 003, and the dashboard's password and address clear
  // the last.
  a = Call("PUT", "/v1/watch");
  EXPECT_EQ(a.status, 422);
  EXPECT_EQ(a.body.value("id", ""), "QV-WATCH-001");

  ASSERT_TRUE(d->keys().Set("host", "CF_API_TOKEN", keys::kPrivate, kKey));
  a = Call("PUT", "/v1/watch");
  EXPECT_EQ(a.body.value("id", ""), "QV-WATCH-002");
  ASSERT_TRUE(d->secrets().Set("host", "RESEND_API_KEY", keys::kPrivate, "re_key"));
  ASSERT_TRUE(d->secrets().Set("host", "EMAIL_TO", keys::kPrivate, "owner@example.com"));
  a = Call("PUT", "/v1/watch");
  EXPECT_EQ(a.body.value("id", ""), "QV-WATCH-003");

  // Stores the credentials that the watcher's signed_in function looks for.
  a = Call("PUT", "/v1/remote", R"({"username":"owner","password":"correct-horse-77"})");
  ASSERT_EQ(a.status, 200) << a.body.dump();
  OnlineOf(*d)->SetAddress("https://dash.example");
  auto [on, on_status] = Client({"watch", "on"});
  ASSERT_EQ(on_status, 0) << on;
  EXPECT_NE(on.find("Watching from outside is on"), std::string::npos) << on;
  a = Call("GET", "/v1/watch");
  ASSERT_EQ(a.body.value("on", false), true) << a.body.dump();
  std::string name = a.body["name"];
  EXPECT_NE(on.find(name), std::string::npos) << on;
  std::string host = *d->parts().machine->HostID();
  // The script's name carries the first 12 characters of the host id, so it stays the same for one
  // machine.
  EXPECT_EQ(name, "quorvane-watch-" + host.substr(0, 12));
  const std::string script = "acc1/" + name;
  EXPECT_EQ(Binding(script, "ALIVE_URL"), "https://dash.example/.quorvane/alive");
  EXPECT_EQ(Binding(script, "MACHINE"), "den");

  // The token the Worker holds is the one the alive probe checks.
  std::string token = Peer()["scripts"][script]["secrets"]["WATCH_TOKEN"]["text"];
  // A wrong token gets the same "ok" as the right one; only last_checked in the watch state tells
  // whether the call counted.
  EXPECT_EQ(Alive("not-the-token"), "ok");
  EXPECT_FALSE(Call("GET", "/v1/watch").body.contains("last_checked"));
  EXPECT_EQ(Alive(token), "ok");
  EXPECT_TRUE(Call("GET", "/v1/watch").body.contains("last_checked"));

  // A new address reaches the Worker without anyone asking.
  OnlineOf(*d)->SetAddress("https://dash2.example");
  bool moved = false;
  // The update runs in the background, so it is polled for: up to 250 tries with 20 ms between
  // them, about five seconds of waiting, ending at the first match.
  for (int i = 0; i < 250 && !moved; ++i) {
    moved = Binding(script, "ALIVE_URL") == "https://dash2.example/.quorvane/alive";
    if (!moved) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(moved);

  auto [off, off_status] = Client({"watch", "off"});
  EXPECT_EQ(off_status, 0) << off;
  EXPECT_NE(off.find("Watching from outside is off"), std::string::npos) << off;
  Json st = Peer();
  EXPECT_FALSE(st["scripts"].contains(script));
  // Switching off has to clear the storage namespace as well as the script.
  EXPECT_TRUE(st["namespaces"]["acc1"].empty());
  EXPECT_EQ(Call("GET", "/v1/watch").body, Json({{"on", false}}));
}

}  // namespace
}  // namespace qv::daemon
