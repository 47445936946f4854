// The fake Cloudflare API of the tests, started per test, with a client
// aimed at it.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <vector>
#include <string>

#include "qvd/frontdoor/cloudflare/client.h"
#include "qvd/frontdoor/cloudflare/provider.h"
#include "testing/cloudflare_peer.h"
#include "testing/temp_dir.h"

namespace qv::cloudflare {

// The front's connector part as the provider sees it: ports are numbers
// handed out here, refused when the test says another program has them.
class FakeRun : public Run {
 public:
  bool Blocked() override { return blocked; }
  // A project that already has a port gets the same one back, whatever port is asked for.
  // Otherwise a named port fails if it is in taken, and 0 hands out the next number: 45000 first,
  // then 45001.
  base::Result<int> Hold(const std::string& project, int port) override {
    std::lock_guard lk(mu);
    if (auto it = holds.find(project); it != holds.end()) return it->second;
    if (port != 0 && taken.count(port) != 0) return base::New("port taken");
    if (port == 0) port = next++;
    holds[project] = port;
    // A new hold doesn't serve yet; only Serve with on set changes that.
    serving[project] = false;
    return port;
  }
  // The name goes into released even when the project held nothing, so a test sees the call itself
  // and not just its effect.
  void Release(const std::string& project) override {
    std::lock_guard lk(mu);
    holds.erase(project);
    serving.erase(project);
    released.push_back(project);
  }
  void Serve(const std::string& project, bool on) override {
    std::lock_guard lk(mu);
    serving[project] = on;
  }
  // The call is counted before prepare_err is looked at, so a failed Prepare shows up in prepared
  // too.
  base::Status Prepare(const base::Context&) override {
    std::lock_guard lk(mu);
    ++prepared;
    if (prepare_err) return prepare_err;
    return base::Ok();
  }
  base::Status Start(const base::Context&, const std::string& token) override {
    std::lock_guard lk(mu);
    tokens.push_back(token);
    running = true;
    return base::Ok();
  }
  // Holds go away with the connector, while released, tokens and prepared stay for the test to
  // look at.
  void Stop() override {
    std::lock_guard lk(mu);
    running = false;
    holds.clear();
    serving.clear();
  }

  std::mutex mu;
  // Atomic because Blocked reads it without taking mu, while a test may flip it from another
  // thread.
  std::atomic<bool> blocked{false};
  std::set<int> taken;
  int next = 45000;
  std::map<std::string, int> holds;
  std::map<std::string, bool> serving;
  std::vector<std::string> released;
  std::vector<std::string> tokens;
  bool running = false;
  int prepared = 0;
  base::Err prepare_err{};
};


class PeerTest : public ::testing::Test {
 protected:
  static constexpr const char* kToken = "cf-secret-token-1234";

  void SetUp() override {
    // The tests are skipped, not failed, on a machine without these two programs.
    if (::access("/usr/bin/python3", X_OK) != 0 || ::access("/usr/bin/curl", X_OK) != 0) {
      GTEST_SKIP() << "needs python3 and curl";
    }
    peer = std::make_unique<::qv::testing::CloudflarePeer>(QV_CLOUDFLARE_PEER_SCRIPT, dir.path());
    ASSERT_NE(peer->Port(), 0) << "the peer didn't start";
    client.base = peer->Base();
    client.token = kToken;
    client.http.ca_file = peer->CA();
    // One active token and one account, which is enough for Provider::Start to pass the token
    // check and pick acc1.
    Seed({{"tokens", {{kToken, "active"}}}, {"accounts", Json::array({{{"id", "acc1"}, {"name", "Mine"}}})}});
  }

  void Seed(const Json& j) { ASSERT_FALSE(peer->Control("POST", "seed", j.dump()).empty()); }
  // The next count requests whose path begins with path answer status,
  // with body when given.
  void Fail(const std::string& path, int status, int count = 1, const std::string* body = nullptr,
            const std::string& method = "") {
    Json f = {{"path", path}, {"status", status}, {"count", count}};
    if (body != nullptr) f["body"] = *body;
    if (!method.empty()) f["method"] = method;
    ASSERT_FALSE(peer->Control("POST", "fail", f.dump()).empty());
  }
  Json Requests() { return Json::parse(peer->Control("GET", "requests")); }
  Json State() { return Json::parse(peer->Control("GET", "state")); }

  ::qv::testing::TempDir dir{"qv-cf"};
  // Declared after dir, so it is destroyed first and the directory it was given outlives it.
  std::unique_ptr<::qv::testing::CloudflarePeer> peer;
  Client client;
  base::Context ctx = base::Context::Background();
};

}  // namespace qv::cloudflare
