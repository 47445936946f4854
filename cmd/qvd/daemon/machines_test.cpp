// Two real daemons on this computer, each with its own data root, run
// folder and online address on loopback behind a TLS door of the test's:
// they pair by code, see each other's cards, serve each other's signed
// calls, carry the owner's calls on, and unpair on both sides.
#include "cmd/qvd/daemon/machines.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#include "base/files.h"
#include "base/process.h"
#include "cmd/qvd/daemon/fixture_test.h"
#include "cmd/qvd/daemon/online_part.h"
#include "qvd/identity/identity.h"
#include "qvd/pairing/calls.h"
#include "testing/cert.h"
#include "testing/status.h"
#include "testing/temp_dir.h"

namespace qv::daemon {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

// A TLS door on loopback for one host name: it ends TLS with a certificate
// of that name and carries the bytes to the daemon's online port, as the
// front does for the real address.
class TLSDoor {
 public:
  TLSDoor(const std::string& host, std::function<int()> upstream) : upstream_(std::move(upstream)) {
    cert_ = qv::testing::MakeSelfSigned(host, "DNS:" + host);
    ctx_ = SSL_CTX_new(TLS_server_method());
    BIO* cb = BIO_new_mem_buf(cert_.cert_pem.data(), static_cast<int>(cert_.cert_pem.size()));
    X509* x = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
    BIO_free(cb);
    BIO* kb = BIO_new_mem_buf(cert_.key_pem.data(), static_cast<int>(cert_.key_pem.size()));
    EVP_PKEY* k = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
    BIO_free(kb);
    SSL_CTX_use_certificate(ctx_, x);
    SSL_CTX_use_PrivateKey(ctx_, k);
    X509_free(x);
    EVP_PKEY_free(k);
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    ::listen(fd_, 16);
    socklen_t len = sizeof sa;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    accept_ = std::thread([this] { AcceptLoop(); });
  }
  ~TLSDoor() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    accept_.join();
    for (auto& t : conns_) t.join();
    SSL_CTX_free(ctx_);
  }
  int port() const { return port_; }
  const std::string& ca() const { return cert_.cert_pem; }

 private:
  void AcceptLoop() {
    while (!stop_) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      conns_.emplace_back([this, c] { Pump(c); });
    }
  }
  void Pump(int c) {
    SSL* ssl = SSL_new(ctx_);
    SSL_set_fd(ssl, c);
    int up = -1;
    if (SSL_accept(ssl) == 1) {
      up = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in sa{};
      sa.sin_family = AF_INET;
      sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      sa.sin_port = htons(static_cast<uint16_t>(upstream_()));
      if (::connect(up, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) {
        char buf[16384];
        while (!stop_) {
          pollfd p[2] = {{c, POLLIN, 0}, {up, POLLIN, 0}};
          if (SSL_pending(ssl) == 0 && ::poll(p, 2, 200) <= 0) continue;
          if (SSL_pending(ssl) > 0 || (p[0].revents & (POLLIN | POLLHUP))) {
            int n = SSL_read(ssl, buf, sizeof buf);
            if (n <= 0) break;
            if (!base::WriteAll(up, std::string_view(buf, static_cast<size_t>(n)))) break;
          }
          if (p[1].revents & (POLLIN | POLLHUP)) {
            ssize_t n = ::read(up, buf, sizeof buf);
            if (n <= 0) break;
            if (SSL_write(ssl, buf, static_cast<int>(n)) <= 0) break;
          }
        }
      }
    }
    SSL_shutdown(ssl);
    SSL_free(ssl);
    if (up >= 0) ::close(up);
    ::close(c);
  }

  qv::testing::TestCert cert_;
  SSL_CTX* ctx_ = nullptr;
  std::function<int()> upstream_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread accept_;
  std::vector<std::thread> conns_;
};

struct Machine {
  std::string name, host;
  ::qv::testing::TempDir dir{"qv-machine"};
  Config cfg;
  std::unique_ptr<Daemon> d;
  std::unique_ptr<TLSDoor> door;
  std::string sock() const { return cfg.run_dir + "/daemon.sock"; }
  int online_port() const { return OnlineOf(*d)->Port(); }
};

class MachinesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fixture::HaveCurl()) GTEST_SKIP() << "curl is not installed";
    if (!u.Valid()) GTEST_SKIP() << "needs root and useradd to make a local user";
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/no-bus", 1);
    Start(a, "alpha", "alpha.example");
    Start(b, "beta", "beta.example");
  }
  void TearDown() override {
    if (HasFailure())
      for (const auto& l : log.Messages()) std::cerr << l << "\n";
    for (Machine* m : {&a, &b})
      if (m->d) (void)m->d->Close();
    ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
  }

  void Start(Machine& m, const std::string& name, const std::string& host) {
    m.name = name;
    m.host = host;
    ::chmod(m.dir.path().c_str(), 0755);
    m.cfg.data_root = m.dir / "data";
    m.cfg.run_dir = m.dir / "run";
    m.cfg.front_state = m.dir / "front-state";
    m.cfg.group_gid = u.gid();
    m.cfg.api_user_uid = u.uid();
    m.cfg.keep_awake = false;
    m.cfg.sandbox.containerd_socket = m.dir / "no-containerd.sock";
    Hooks h;
    h.log = base::Logger();
    h.machine_name = [name] { return name; };
    h.upload_statfs = [](const std::string&) -> base::Result<uploads::DiskStat> {
      return uploads::DiskStat{uint64_t{1} << 40, uint64_t{1} << 39};
    };
    // Each machine reaches the other's door by its name, trusting only
    // that door's certificate.
    h.machine_dial = [this](const base::Context&, const std::string& host_port)
        -> base::Result<std::pair<int, std::string>> {
      for (Machine* peer : {&a, &b}) {
        if (host_port != peer->host + ":443" || !peer->door) continue;
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        sa.sin_port = htons(static_cast<uint16_t>(peer->door->port()));
        if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
          ::close(fd);
          return base::New("connection refused");
        }
        return std::pair{fd, peer->door->ca()};
      }
      return base::New("no such host " + host_port);
    };
    Parts parts;
    parts.doors = std::make_shared<fixture::FakeDoors>();
    auto r = Daemon::Start(m.cfg, std::move(h), parts);
    ASSERT_TRUE(IsOk(r));
    m.d = std::move(*r);
    OnlineOf(*m.d)->SetAddress("https://" + host);
    Machine* self = &m;
    m.door = std::make_unique<TLSDoor>(host, [self] { return self->online_port(); });
  }

  fixture::Answer Call(Machine& m, const std::string& method, const std::string& path, const std::string& body = "") {
    return fixture::Call(m.sock(), method, path, body, u.uid(), u.gid());
  }

  // Pairs b with a through a code made on a; the join's answer.
  fixture::Answer Pair() {
    auto code = Call(a, "POST", "/v1/machines/code");
    EXPECT_EQ(code.status, 201) << code.body.dump();
    code_ = code.body.value("code", "");
    Json join = {{"address", code.body.value("address", "")}, {"code", code_}};
    return Call(b, "POST", "/v1/machines/join", join.dump());
  }

  // A raw call at a's online port (behind its door), as curl sends it.
  struct Got {
    int status = 0;
    Json body;
  };
  Got Raw(const std::string& method, const std::string& target, const std::vector<std::string>& headers,
          const std::string& body = "") {
    base::Command c;
    c.argv = {"curl", "-sS", "--max-time", "20", "-X", method, "-H", "Host: " + a.host, "-o", "-", "-w",
              "\n%{http_code}"};
    for (const auto& h : headers) c.argv.insert(c.argv.end(), {"-H", h});
    if (!body.empty()) {
      c.argv.insert(c.argv.end(), {"--data-binary", "@-"});
      c.in = base::Input::Data(body);
    }
    c.argv.push_back("http://127.0.0.1:" + std::to_string(a.online_port()) + target);
    c.out = base::Output::Capture(1 << 20);
    c.err = base::Output::Capture(1 << 16);
    Got g;
    auto r = c.Run(base::Context::Background());
    if (!r) {
      ADD_FAILURE() << r.error().Message();
      return g;
    }
    size_t nl = r->out.rfind('\n');
    g.status = std::atoi(r->out.c_str() + nl + 1);
    g.body = Json::parse(r->out.substr(0, nl), nullptr, false);
    return g;
  }

  // The command-line client as u against m's socket.
  base::RunResult Client(Machine& m, std::vector<std::string> args) {
    base::Command c;
    c.argv = {QV_CLIENT_BIN};
    c.argv.insert(c.argv.end(), args.begin(), args.end());
    c.env = {"PATH=/usr/bin:/bin", "HOME=/nonexistent", "QV_SOCKET=" + m.sock()};
    c.uid = u.uid();
    c.gid = u.gid();
    c.out = base::Output::Capture(1 << 20);
    c.err = base::Output::Capture(1 << 20);
    c.timeout = 120s;
    auto r = c.Run(base::Context::Background());
    if (!r) {
      ADD_FAILURE() << r.error().Message();
      return {};
    }
    return *r;
  }

  static std::string Slurp(const std::string& path) {
    std::ifstream f(path);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }
  // Every audit line of m with this action.
  static std::vector<Json> AuditOf(Machine& m, const std::string& action) {
    std::vector<Json> out;
    std::istringstream in(Slurp(m.cfg.data_root + "/audit.log"));
    for (std::string line; std::getline(in, line);) {
      Json j = Json::parse(line, nullptr, false);
      if (j.is_object() && j.value("action", "") == action) out.push_back(j);
    }
    return out;
  }

  fixture::LogLines log;
  fixture::LocalUser u;
  Machine a, b;
  std::string code_;
};

class IdentitySigner final : public pairing::Signer {
 public:
  explicit IdentitySigner(identity::Identity id) : id_(std::move(id)) {}
  std::string Sign(std::string_view m) const override { return id_.Sign(m); }
  const identity::Identity& id() const { return id_; }

 private:
  identity::Identity id_;
};

TEST_F(MachinesTest, PairByCodeSeeEachOtherAndUnpairOnBothSides) {
  auto joined = Pair();
  ASSERT_EQ(joined.status, 200) << joined.body.dump();
  EXPECT_EQ(joined.body.value("name", ""), "alpha");
  EXPECT_EQ(joined.body.value("address", ""), "https://alpha.example");
  const std::string a_id = *a.d->parts().machine->HostID(*a.d);
  const std::string b_id = *b.d->parts().machine->HostID(*b.d);
  EXPECT_EQ(joined.body.value("host_id", ""), a_id);
  // The code is used up: a second join with it is refused by a.
  Json again = {{"address", "https://alpha.example"}, {"code", code_}};
  auto reused = Call(b, "POST", "/v1/machines/join", again.dump());
  EXPECT_EQ(reused.body.value("id", ""), "QV-PAIR-001") << reused.body.dump();

  // Each lists the other with the card fetched from it by a signed call.
  for (auto [at, other, other_id] : {std::tuple{&a, "beta", b_id}, std::tuple{&b, "alpha", a_id}}) {
    auto list = Call(*at, "GET", "/v1/machines");
    ASSERT_EQ(list.status, 200) << list.body.dump();
    ASSERT_EQ(list.body["machines"].size(), 1u) << list.body.dump();
    const Json& m = list.body["machines"][0];
    EXPECT_EQ(m.value("name", ""), other);
    ASSERT_TRUE(m.value("reachable", false)) << m.dump();
    const Json card = m.value("card", Json::object());
    EXPECT_EQ(card.value("host_id", ""), other_id);
    EXPECT_EQ(card.value("name", ""), other);
    EXPECT_TRUE(card.value("apps", Json()).is_array());
    EXPECT_EQ(list.body["this"].value("host_id", ""), at == &a ? a_id : b_id);
  }
  EXPECT_FALSE(AuditOf(a, "machine_call").empty());
  EXPECT_FALSE(AuditOf(b, "machine_sent").empty());

  // Unpairing on b ends it on both sides: a is told and forgets b.
  auto removed = Call(b, "DELETE", "/v1/machines/alpha");
  ASSERT_EQ(removed.status, 200) << removed.body.dump();
  EXPECT_TRUE(removed.body.value("told", false));
  EXPECT_EQ(Call(a, "GET", "/v1/machines").body["machines"].size(), 0u);
  EXPECT_EQ(Call(b, "GET", "/v1/machines").body["machines"].size(), 0u);
  EXPECT_EQ(AuditOf(a, "machine_removed").size(), 1u);

  // The other direction: pair again, then a removes b.
  ASSERT_EQ(Pair().status, 200);
  auto stuck = Call(a, "PUT", "/v1/pairing", R"({"on":false})");
  EXPECT_EQ(stuck.body.value("id", ""), "QV-MACHINE-026") << stuck.body.dump();
  auto gone = Call(a, "DELETE", "/v1/machines/beta");
  EXPECT_TRUE(gone.body.value("told", false)) << gone.body.dump();
  EXPECT_EQ(Call(b, "GET", "/v1/machines").body["machines"].size(), 0u);

  // With pairing off on a, a code made before is refused when it is used,
  // and no new code is made.
  auto code = Call(a, "POST", "/v1/machines/code");
  ASSERT_EQ(code.status, 201);
  auto off = Call(a, "PUT", "/v1/pairing", R"({"on":false})");
  ASSERT_EQ(off.status, 200) << off.body.dump();
  EXPECT_FALSE(off.body.value("pairing", true));
  EXPECT_EQ(Call(a, "POST", "/v1/machines/code").body.value("id", ""), "QV-MACHINE-025");
  Json late = {{"address", "https://alpha.example"}, {"code", code.body.value("code", "")}};
  auto refused = Call(b, "POST", "/v1/machines/join", late.dump());
  EXPECT_EQ(refused.body.value("id", ""), "QV-MACHINE-025") << refused.body.dump();
  EXPECT_EQ(Call(b, "GET", "/v1/machines").body["machines"].size(), 0u);
}

TEST_F(MachinesTest, SignedCallsAreRefusedWhenReplayedTamperedOrStale) {
  ASSERT_EQ(Pair().status, 200);
  const std::string a_id = *a.d->parts().machine->HostID(*a.d);
  auto loaded = identity::Load(b.cfg.data_root + "/identity");
  ASSERT_TRUE(IsOk(loaded));
  IdentitySigner signer(std::move(*loaded));
  const std::string b_id = pairing::HostID(signer.id().PublicKeys().first);
  const std::string none = pairing::BodySum("");
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  auto sign = [&](const std::string& method, const std::string& target, int64_t at, const std::string& nonce) {
    return "Authorization: " + pairing::internal::AuthorizationWith(signer, b_id, a_id, method, target, none, "",
                                                                      at, nonce);
  };
  const std::string body_hdr = "X-Quorvane-Body-SHA256: " + none;

  const std::string good = sign("GET", "/v1/machine", now, "nonce-aaaaaaaaaaaaaaaa");
  Got first = Raw("GET", "/v1/machine", {good, body_hdr});
  ASSERT_EQ(first.status, 200) << first.body.dump();
  EXPECT_EQ(first.body.value("name", ""), "alpha");

  struct Case {
    std::string what, method, target, auth, reason;
  } cases[] = {
      {"the same call again", "GET", "/v1/machine", good, "the nonce was seen before"},
      {"signed for another path", "GET", "/v1/projects", sign("GET", "/v1/machine", now, "nonce-bbbbbbbbbbbbbbbb"),
       "bad signature"},
      {"signed ten minutes ago", "GET", "/v1/machine", sign("GET", "/v1/machine", now - 600, "nonce-cccccccccccccccc"),
       "the time is off by more than 5 minutes"},
  };
  for (const Case& c : cases) {
    Got g = Raw(c.method, c.target, {c.auth, body_hdr});
    EXPECT_EQ(g.status, 401) << c.what;
    EXPECT_EQ(g.body.value("id", ""), "QV-PAIR-005") << c.what << " " << g.body.dump();
  }
  std::vector<std::string> reasons;
  for (const Json& l : AuditOf(a, "machine_refused")) reasons.push_back(l.value("result", ""));
  for (const Case& c : cases)
    EXPECT_NE(std::find(reasons.begin(), reasons.end(), c.reason), reasons.end()) << c.what;

  // A route off the allow-list is refused with the fixed body, even when
  // the call itself is good.
  Got off = Raw("GET", "/v1/tokens", {sign("GET", "/v1/tokens", now, "nonce-dddddddddddddddd"), body_hdr});
  EXPECT_EQ(off.status, 403);
  EXPECT_EQ(off.body.value("sentence", ""), "This can only be done on the computer itself.");

  // Bodies: one that isn't what was signed is refused unread by the API,
  // and an app is never added from a folder of a's.
  auto signed_body = [&](const std::string& body, const std::string& digest, const std::string& nonce) {
    return Raw("POST", "/v1/projects",
               {"Authorization: " + pairing::internal::AuthorizationWith(signer, b_id, a_id, "POST", "/v1/projects",
                                                                         digest, "", now, nonce),
                "X-Quorvane-Body-SHA256: " + digest, "Content-Type: application/json"},
               body);
  };
  const std::string from_folder = R"({"name":"x","path":"/etc"})";
  EXPECT_EQ(signed_body(from_folder, pairing::BodySum(from_folder), "nonce-eeeeeeeeeeeeeeee").status, 403);
  const std::string empty_app = R"({"name":"fine","empty":true})";
  EXPECT_EQ(signed_body(empty_app, pairing::BodySum("something else"), "nonce-ffffffffffffffff").status, 400);
  EXPECT_EQ(Call(a, "GET", "/v1/projects").body.dump().find("\"fine\""), std::string::npos);
  EXPECT_LT(signed_body(empty_app, pairing::BodySum(empty_app), "nonce-gggggggggggggggg").status, 300);
  EXPECT_NE(Call(a, "GET", "/v1/projects").body.dump().find("\"fine\""), std::string::npos);
}

TEST_F(MachinesTest, TheOwnersCallsAreCarriedOnToThePairedMachine) {
  ASSERT_EQ(Pair().status, 200);
  // An app made on a through b, then listed on a through b.
  auto made = Call(b, "POST", "/v1/machines/alpha/v1/projects", R"({"name":"remote-one","empty":true})");
  ASSERT_LT(made.status, 300) << made.body.dump();
  ASSERT_TRUE(made.body.is_object()) << made.body.dump();
  auto listed = Call(b, "GET", "/v1/machines/alpha/v1/projects");
  ASSERT_EQ(listed.status, 200) << listed.body.dump();
  EXPECT_NE(listed.body.dump().find(R"("name":"remote-one")"), std::string::npos) << listed.body.dump();
  EXPECT_EQ(Call(b, "GET", "/v1/projects").body.dump().find("remote-one"), std::string::npos);
  // A body over 1 MiB goes through a spool file on both sides, signed by
  // its digest, and nothing is left in the spool folders.
  const int64_t size = (2 << 20) + 5;
  auto started = Call(b, "POST", "/v1/machines/alpha/v1/uploads/parts", Json{{"size", size}}.dump());
  ASSERT_EQ(started.status, 201) << started.body.dump();
  const std::string upload = started.body.value("id", "");
  const std::string part = b.dir / "part";
  ASSERT_TRUE(base::WriteFileAtomic(part, std::string(static_cast<size_t>(size), 'x'), 0644));
  base::Command put;
  put.argv = {"curl", "-sS", "--unix-socket", b.sock(), "-X", "PUT", "-H", "Content-Type: application/octet-stream",
              "--data-binary", "@" + part, "-o", "/dev/null", "-w", "%{http_code}",
              "http://daemon/v1/machines/alpha/v1/uploads/parts/" + upload + "/0"};
  put.uid = u.uid();
  put.gid = u.gid();
  put.out = base::Output::Capture(1 << 16);
  put.err = base::Output::Capture(1 << 16);
  auto sent = put.Run(base::Context::Background());
  ASSERT_TRUE(IsOk(sent));
  EXPECT_TRUE(sent->out.starts_with("2")) << sent->out << sent->err;
  auto progress = Call(b, "GET", "/v1/machines/alpha/v1/uploads/parts/" + upload);
  EXPECT_EQ(progress.body.value("received", Json()).dump(), "[0]") << progress.body.dump();
  for (Machine* m : {&a, &b}) {
    std::error_code ec;
    const std::string spool = m->cfg.data_root + "/machine-spool";
    EXPECT_TRUE(!std::filesystem::exists(spool) || std::filesystem::is_empty(spool, ec)) << spool;
  }
  // The machine protocol itself is never carried on.
  EXPECT_EQ(Call(b, "GET", "/v1/machines/alpha/v1/machine-backups").status, 403);
  // Another user of b can't use the pairing u made.
  auto other = fixture::Call(b.sock(), "GET", "/v1/machines/alpha/v1/projects", "", 0, 0);
  EXPECT_EQ(other.status, 404) << other.body.dump();
  EXPECT_EQ(other.body.is_object() ? other.body.value("id", "") : "", "QV-PAIR-007");
  // With a gone, the call fails as unreachable.
  a.door.reset();
  auto down = Call(b, "GET", "/v1/machines/alpha/v1/projects");
  EXPECT_EQ(down.status, 502) << down.body.dump();
  EXPECT_EQ(down.body.is_object() ? down.body.value("id", "") : "", "QV-PAIR-004");
  EXPECT_FALSE(AuditOf(b, "machine_sent").empty());
}

TEST_F(MachinesTest, TheClientPairsListsAndRemoves) {
  auto add = Client(a, {"machines", "add", "--json"});
  ASSERT_EQ(add.exit.code, 0) << add.out << add.err;
  Json code = Json::parse(add.out, nullptr, false);
  const std::string line = code.value("line", "");
  ASSERT_TRUE(line.starts_with("quorvane machines join https://alpha.example ")) << add.out;
  auto join = Client(b, {"machines", "join", code.value("address", ""), code.value("code", "")});
  ASSERT_EQ(join.exit.code, 0) << join.out << join.err;
  EXPECT_NE(join.out.find("Paired with alpha."), std::string::npos) << join.out;
  auto list = Client(a, {"machines", "--json"});
  ASSERT_EQ(list.exit.code, 0) << list.err;
  Json l = Json::parse(list.out, nullptr, false);
  ASSERT_TRUE(l.is_object()) << list.out;
  ASSERT_EQ(l["machines"].size(), 1u) << list.out;
  EXPECT_EQ(l["machines"][0].value("name", ""), "beta");
  EXPECT_TRUE(l["machines"][0].value("reachable", false)) << list.out;
  // Commands carried on to the paired machine: by its name, and to the
  // machine that has the app.
  ASSERT_LT(Call(b, "POST", "/v1/machines/alpha/v1/projects", R"({"name":"shop","empty":true})").status, 300);
  auto status = Client(b, {"status", "shop", "--on", "alpha", "--json"});
  EXPECT_EQ(status.exit.code, 0) << status.out << status.err;
  EXPECT_NE(status.out.find("\"shop\""), std::string::npos) << status.out;
  auto any = Client(b, {"status", "shop", "--on", "any"});
  EXPECT_EQ(any.exit.code, 0) << any.out << any.err;
  EXPECT_TRUE(any.out.starts_with("Using alpha: shop is already there.\n")) << any.out;
  // A publish there sends the folder over and asks alpha to publish it;
  // alpha's own answer (it has no sandbox here) comes back.
  const std::string site = b.dir / "site";
  ASSERT_TRUE(base::MkdirAll(site, 0755));
  ASSERT_TRUE(base::WriteFileAtomic(site + "/index.html", "<p>hello</p>", 0644));
  ::chown(site.c_str(), u.uid(), u.gid());
  ::chown((site + "/index.html").c_str(), u.uid(), u.gid());
  auto pub = Client(b, {"publish", site, "--on", "alpha", "--json"});
  EXPECT_EQ(pub.exit.code, 1);
  Json refused = Json::parse(pub.out, nullptr, false);
  EXPECT_EQ(refused.is_object() ? refused.value("id", "") : "", "QV-MACHINE-011") << pub.out << pub.err;
  EXPECT_NE(Call(a, "GET", "/v1/projects").body.dump().find("\"site\""), std::string::npos) << pub.out << pub.err;
  auto removed = Client(a, {"machines", "remove", "beta"});
  ASSERT_EQ(removed.exit.code, 0) << removed.out << removed.err;
  EXPECT_NE(removed.out.find("It removed this computer too."), std::string::npos) << removed.out;
  auto after = Client(b, {"machines", "--json"});
  EXPECT_EQ(Json::parse(after.out, nullptr, false).value("machines", Json::array()).size(), 0u) << after.out;
}

TEST_F(MachinesTest, KeysArePrivateAndNoSecretIsLogged) {
  ASSERT_EQ(Pair().status, 200);
  for (Machine* m : {&a, &b}) {
    struct stat st{};
    ASSERT_EQ(::stat((m->cfg.data_root + "/identity").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    for (const char* f : {"/identity/ed25519.pem", "/identity/x25519.pem", "/machines.json"}) {
      ASSERT_EQ(::stat((m->cfg.data_root + f).c_str(), &st), 0) << f;
      EXPECT_EQ(st.st_mode & 0777, 0600u) << f;
    }
  }
  std::string bare = code_;
  bare.erase(std::remove(bare.begin(), bare.end(), '-'), bare.end());
  const std::string key = Slurp(a.cfg.data_root + "/identity/ed25519.pem");
  const std::string key_body = key.substr(key.find('\n') + 1, 40);
  for (Machine* m : {&a, &b}) {
    const std::string audit = Slurp(m->cfg.data_root + "/audit.log");
    EXPECT_EQ(audit.find(bare), std::string::npos);
    EXPECT_EQ(audit.find(code_), std::string::npos);
    EXPECT_EQ(audit.find("proof"), std::string::npos);
  }
  for (const std::string& line : log.Messages()) {
    EXPECT_EQ(line.find(bare), std::string::npos) << line;
    EXPECT_EQ(line.find(key_body), std::string::npos) << line;
  }
  EXPECT_TRUE(log.Contains("qvd: paired with machine beta"));
  EXPECT_TRUE(log.Contains("qvd: paired with machine alpha"));
}

}  // namespace
}  // namespace qv::daemon
