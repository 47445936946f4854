// A visitor's Backend call to an app, through the daemon's front and the
// proxy inside it, reaching the app's service through the gateway the
// daemon started: nothing in between is a stand-in but the service.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/process.h"
#include "cmd/qvd/daemon/gateway_wiring.h"
#include "cmd/qvd/daemon/testing/fixture_test.h"
#include "cmd/qvd/daemon/hosted/gateway/gateway.h"
#include "cmd/qvd/daemon/testing/gateway_fixture_test.h"
#include "cmd/qvd/daemon/serve/serving.h"
#include "qvd/backend/secrets.h"
#include "qvd/front/local.h"
#include "qvd/keys/keys.h"
#include "testing/temp_dir.h"

namespace qv::daemon {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

class GatewayDaemonTest : public fixture::DaemonFixture {
 protected:
  GatewayDaemonTest() {
    cfg.sandbox.disabled = true;
    cfg.sandbox.require_selftest = false;
    parts.gateway = GatewayServicePart(GatewaySeams{
        .service = [](const std::string& app, const std::string& service) -> std::optional<std::string> {
          if (app != "gwapp1" || service != "rest") return "";
          return "10.92.3.4";
        },
        .reach = [this](const std::string&, int) { return std::pair<std::string, int>{"127.0.0.1", svc.port()}; },
    });
  }
  int FrontPort(const std::string& id) { return fixture::FrontPort(*d, id); }
  gwtest::StandIn svc;
};

// Connected Unix sockets bound to path: a server's accepted ones carry
// the listener's path.
int ConnectedTo(const std::string& path) {
  std::ifstream in("/proc/net/unix");
  std::string line;
  int n = 0;
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string num, refs, proto, flags, type, st, inode, name;
    f >> num >> refs >> proto >> flags >> type >> st >> inode >> name;
    if (name == path && st == "03") ++n;
  }
  return n;
}

TEST_F(GatewayDaemonTest, AVisitorsBackendCallReachesTheServiceThroughTheFront) {
  if (!fixture::HaveCurl()) GTEST_SKIP() << "curl is not installed";
  Project p = App("gwapp1", "shop");
  DatabaseConf db;
  db.postgres = db.supabase = db.backend = true;
  p.database = db;
  WriteRecord(p);
  MakeRelease("gwapp1");
  Start();
  ASSERT_TRUE(IsOk(backend::BackendSecrets(d->secrets(), "gwapp1")));
  auto keys = backend::BackendKeysOf(d->secrets(), "gwapp1", false);
  ASSERT_TRUE(IsOk(keys));
  Gateway* gw = GatewayOf(*d);
  ASSERT_NE(gw, nullptr);
  EXPECT_EQ(d->serving().gateway_port.load(), gw->Port());
  // The front reaches the gateway over a socket of its own, in the folder
  // made for the front: only the daemon's user writes there, the front's
  // group may enter and connect.
  const std::string sock = cfg.run_dir + "/front/gw.sock";
  EXPECT_EQ(gw->FrontURL(), "unix:" + sock);
  struct stat dir_st {}, sock_st{};
  ASSERT_EQ(::stat((cfg.run_dir + "/front").c_str(), &dir_st), 0);
  ASSERT_EQ(::stat(sock.c_str(), &sock_st), 0);
  EXPECT_EQ(dir_st.st_uid, ::geteuid());
  EXPECT_EQ(dir_st.st_mode & 07777, 0750u);
  EXPECT_TRUE(S_ISSOCK(sock_st.st_mode));
  EXPECT_EQ(sock_st.st_mode & 07777, 0660u);
  const gid_t group = cfg.group_gid ? static_cast<gid_t>(*cfg.group_gid) : ::getegid();
  EXPECT_EQ(dir_st.st_gid, group);
  EXPECT_EQ(sock_st.st_gid, group);

  int port = FrontPort("gwapp1");
  ASSERT_GT(port, 0);
  base::Command c;
  c.argv = {"curl", "-sS", "-i", "--max-time", "10", "-H", "Host: shop.example.net", "-H", "apikey: " + keys->publishable,
            "-H", "X-Quorvane-Backend-App: someone-else", "-H", "X-Forwarded-For: 198.51.100.1",
            "http://127.0.0.1:" + std::to_string(port) + "/rest/v1/todos?select=id"};
  c.out = base::Output::Capture(1 << 20);
  c.err = base::Output::Capture(1 << 16);
  auto r = c.Run(base::Context::Background());
  ASSERT_TRUE(IsOk(r));
  EXPECT_THAT(r->out, StartsWith("HTTP/1.1 200")) << r->out << r->err;
  ASSERT_EQ(svc.Count(), 1u);
  // The proxy's connection to the gateway, kept after the call, is one to
  // that socket.
  EXPECT_GE(ConnectedTo(sock), 1) << "no connection to " << sock;
  gwtest::Seen s = svc.Last();
  EXPECT_EQ(s.target, "/todos?select=id");
  EXPECT_EQ(s.headers.Get("Host"), "10.92.3.4:3000");
  EXPECT_EQ(s.headers.Get("X-Forwarded-Prefix"), "/rest/v1");
  EXPECT_FALSE(s.headers.Has("apikey"));
  EXPECT_FALSE(s.headers.Has("X-Quorvane-Backend-App"));
  EXPECT_FALSE(s.headers.Has("X-Forwarded-For")) << "the Data API is not told the visitor";
  const std::string token = backend::BearerOf(s.headers.Get("Authorization"));
  EXPECT_TRUE(backend::JWTSigned(token, *keys));
  EXPECT_EQ(backend::JWTRole(token, d->Now(), *keys), "anon");

  // Sign-in isn't running for this app: the gateway's own answer comes
  // back through the proxy.
  const std::string rest = c.argv.back();
  c.argv.back() = "http://127.0.0.1:" + std::to_string(port) + "/auth/v1/token";
  r = c.Run(base::Context::Background());
  ASSERT_TRUE(IsOk(r));
  EXPECT_THAT(r->out, StartsWith("HTTP/1.1 503"));
  EXPECT_THAT(r->out, HasSubstr("Sign-in isn't running right now. Try again in a moment."));

  // The gateway keeps the keys it read; a key rotated in the store stops
  // working with the very next call, and its successor works at once.
  c.argv.back() = rest;
  auto status_with = [&](const std::string& key) {
    c.argv[8] = "apikey: " + key;
    auto got = c.Run(base::Context::Background());
    return got ? got->out.substr(0, 12) : got.error().Message();
  };
  for (const std::string& which : {std::string(backend::kPublishableKey), std::string(backend::kSecretKey)}) {
    SCOPED_TRACE(which);
    auto before = backend::BackendKeysOf(d->secrets(), "gwapp1", false);
    ASSERT_TRUE(IsOk(before));
    const std::string old = which == backend::kSecretKey ? before->secret : before->publishable;
    ASSERT_EQ(status_with(old), "HTTP/1.1 200");
    auto made = backend::BackendSecretGen(which)();
    ASSERT_TRUE(IsOk(made));
    ASSERT_TRUE(IsOk(d->secrets().Set("gwapp1", which, keys::kPrivate, *made)));
    EXPECT_EQ(status_with(old), "HTTP/1.1 401");
    EXPECT_EQ(status_with(*made), "HTTP/1.1 200");
  }

  // A deleted app's keys leave the gateway's memory with it.
  GwKeys* kept = GwKeysOf(*d);
  ASSERT_NE(kept, nullptr);
  EXPECT_TRUE(kept->Holds("gwapp1"));
  ASSERT_TRUE(d->lifecycle().DeleteProject(fixture::As(0), "gwapp1"));
  EXPECT_FALSE(kept->Holds("gwapp1"));
}

// The keys are opened once and then kept: a call reads nothing while the
// store writes nothing, and any write of the store makes the next call
// look at the app's file again.
TEST(GwKeys, KeptUntilTheStoreWrites) {
  testing::TempDir dir("gwkeys");
  auto store = keys::Open(dir / "secrets");
  ASSERT_TRUE(IsOk(store));
  keys::Store& st = **store;
  ASSERT_TRUE(IsOk(backend::BackendSecrets(st, "app1")));
  GwKeys kept(st);
  auto first = kept.Of("app1");
  ASSERT_TRUE(IsOk(first));
  ASSERT_FALSE((*first)->jwt.empty());

  // Gone behind the store's back: still kept, since nothing was written.
  const std::string sealed = dir / "secrets/app1.keys";
  std::filesystem::rename(sealed, sealed + ".away");
  auto again = kept.Of("app1");
  ASSERT_TRUE(IsOk(again));
  EXPECT_EQ((*again)->publishable, (*first)->publishable);

  // A write of another owner's file: the app's is looked at again.
  ASSERT_TRUE(IsOk(st.Set("app2", "X", keys::kPrivate, "y")));
  auto missing = kept.Of("app1");
  ASSERT_TRUE(IsOk(missing));
  EXPECT_EQ((*missing)->publishable, "");
  EXPECT_EQ((*missing)->jwt, "");

  // Back, then rotated: the rotated key is what the next call sees.
  std::filesystem::rename(sealed + ".away", sealed);
  ASSERT_TRUE(IsOk(st.Set("app1", std::string(backend::kPublishableKey), keys::kPrivate, "sb_publishable_new")));
  auto rotated = kept.Of("app1");
  ASSERT_TRUE(IsOk(rotated));
  EXPECT_EQ((*rotated)->publishable, "sb_publishable_new");
  EXPECT_EQ((*rotated)->jwt, (*first)->jwt);
}

}  // namespace
}  // namespace qv::daemon
