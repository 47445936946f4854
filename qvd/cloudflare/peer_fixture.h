// The fake Cloudflare API of the tests, started per test, with a client
// aimed at it.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "qvd/cloudflare/client.h"
#include "testing/cloudflare_peer.h"
#include "testing/temp_dir.h"

namespace qv::cloudflare {

// Gives each test its own fake API and a client whose base address, token and CA file match it.
// SetUp skips the test when python3 or curl can't be executed; otherwise it starts the peer,
// checks its port and seeds one active token and one account. Seed and Fail send JSON to the
// peer's control side, while Requests and State parse what it reports back.
class PeerTest : public ::testing::Test {
 protected:
  static constexpr const char* kToken = "cf-secret-token-1234";

  void SetUp() override {
    if (::access("/usr/bin/python3", X_OK) != 0 || ::access("/usr/bin/curl", X_OK) != 0) {
      GTEST_SKIP() << "needs python3 and curl";
    }
    peer = std::make_unique<::qv::testing::CloudflarePeer>(QV_CLOUDFLARE_PEER_SCRIPT, dir.path());
    ASSERT_NE(peer->Port(), 0) << "the peer didn't start";
    client.base = peer->Base();
    client.token = kToken;
    client.http.ca_file = peer->CA();
    Seed({{"tokens", {{kToken, "active"}}}, {"accounts", Json::array({{{"id", "acc1"}, {"name", "Mine"}}})}});
  }

  // A failed ASSERT returns from this helper only: the test is marked failed but runs on.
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
  // Null when SetUp skips. Declared after dir, so it is destroyed before the folder it was given.
  std::unique_ptr<::qv::testing::CloudflarePeer> peer;
  Client client;
  base::Context ctx = base::Context::Background();
};

}  // namespace qv::cloudflare
