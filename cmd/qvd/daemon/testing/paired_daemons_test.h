// Two real daemons on this computer, each with its own data root, run
// folder and online address on loopback behind a TLS door of the test's,
// reaching each other by name through the machine-dial seam. Tests that
// need more of a daemon set it in Configure.
#pragma once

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
#include <fstream>
#include <functional>
#include <iostream>
#include <sstream>
#include <thread>

#include "base/files.h"
#include "base/process.h"
#include "cmd/qvd/daemon/testing/fixture_test.h"
#include "cmd/qvd/daemon/machines_wiring.h"
#include "cmd/qvd/daemon/online_wiring.h"
#include "testing/cert.h"
#include "testing/status.h"
#include "testing/temp_dir.h"

namespace qv::daemon::paired {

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
  // The daemon's front doors; a plain fake unless Configure sets others
  // or asks for the daemon's own.
  std::shared_ptr<DoorsPart> doors;
  bool own_doors = false;
  std::string sock() const { return cfg.run_dir + "/daemon.sock"; }
  int online_port() const { return OnlineOf(*d)->Port(); }
};

class PairedDaemons : public ::testing::Test {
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
    Configure(m, h);
    Parts parts;
    if (!m.doors && !m.own_doors) m.doors = std::make_shared<fixture::FakeDoors>();
    parts.doors = m.doors;
    auto r = Daemon::Start(m.cfg, std::move(h), parts);
    ASSERT_TRUE(IsOk(r));
    m.d = std::move(*r);
    OnlineOf(*m.d)->SetAddress("https://" + host);
    Machine* self = &m;
    m.door = std::make_unique<TLSDoor>(host, [self] { return self->online_port(); });
  }

  // What a test adds to a machine's configuration and hooks before its
  // daemon starts.
  virtual void Configure(Machine&, Hooks&) {}

  // Stops m's daemon and starts the next one on the same data root, as a
  // restart of the computer's service would.
  void Restart(Machine& m) {
    m.door.reset();
    if (m.d) {
      ASSERT_TRUE(IsOk(m.d->Close()));
    }
    m.d.reset();
    Start(m, m.name, m.host);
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
    return fixture::RunClient(m.sock(), args, "", fixture::ClientUser{u.uid(), u.gid()});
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

}  // namespace qv::daemon::paired
