// What the Backend gateway's tests share: a gateway over a real app
// registry and disk accounting, in front of one stand-in service on
// loopback that every service address of the app is dialled at (the Host
// header it is sent names the service the gateway chose), and calls made
// as the proxy makes them.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/base64.h"
#include "base/http/client.h"
#include "base/http/server.h"
#include "base/io.h"
#include "base/json_value.h"
#include "cmd/qvd/daemon/run/disk_use.h"
#include "cmd/qvd/daemon/testing/fixture_test.h"
#include "cmd/qvd/daemon/hosted/gateway/gateway.h"
#include "cmd/qvd/daemon/hosted/gateway/gateway_cache.h"
#include "cmd/qvd/daemon/model/live_releases.h"
#include "cmd/qvd/daemon/model/record.h"
#include "cmd/qvd/daemon/model/registry.h"
#include "qvd/backend/token_fixture_test.h"
#include "qvd/backend/tokens.h"
#include "qvd/releases/store.h"
#include "qvd/runtime/services.h"
#include "testing/status.h"
#include "testing/temp_dir.h"

namespace qv::daemon::gwtest {

using namespace std::chrono_literals;

// A request as the stand-in service got it.
struct Seen {
  std::string method, target, body;
  http::Headers headers;
};

// One HTTP server on loopback standing in for every service: it keeps
// what it is sent and answers as the test says.
class StandIn {
 public:
  using Answer = std::function<void(const http::Request& r, const std::string& body, http::Exchange& x)>;
  StandIn() {
    http::ServerOptions o;
    o.max_body = -1;
    o.stream_handler = [this](const http::Request& r, http::Exchange& x) {
      Answer a;
      {
        std::lock_guard lk(mu_);
        a = answer_;
      }
      if (hijack_) return a(r, "", x);
      std::string body;
      char buf[65536];
      for (;;) {
        auto n = x.Read(buf, sizeof buf);
        if (!n || *n == 0) break;
        body.append(buf, *n);
      }
      {
        std::lock_guard lk(mu_);
        seen_.push_back({r.method, r.target, body, r.headers});
      }
      a(r, body, x);
    };
    srv_ = std::move(*http::Server::Start(std::move(o)));
    port_ = *srv_->ListenTcp("127.0.0.1", 0);
  }
  ~StandIn() { (void)srv_->Close(base::Context::Background()); }
  int port() const { return port_; }
  // How the service answers from now on; with hijack its body is not read
  // first (the test's handler takes the connection).
  void Answers(Answer a, bool hijack = false) {
    std::lock_guard lk(mu_);
    answer_ = std::move(a);
    hijack_ = hijack;
  }
  void Record(Seen s) {
    std::lock_guard lk(mu_);
    seen_.push_back(std::move(s));
  }
  size_t Count() {
    std::lock_guard lk(mu_);
    return seen_.size();
  }
  Seen Last() {
    std::lock_guard lk(mu_);
    return seen_.empty() ? Seen{} : seen_.back();
  }
  void Clear() {
    std::lock_guard lk(mu_);
    seen_.clear();
  }

 private:
  std::mutex mu_;
  Answer answer_ = [](const http::Request&, const std::string&, http::Exchange& x) {
    http::Headers h;
    h.Set("Content-Type", "application/json");
    h.Set("Content-Length", "2");
    (void)x.WriteHeader(200, h);
    (void)x.Write("[]");
  };
  std::atomic<bool> hijack_{false};
  std::vector<Seen> seen_;
  std::unique_ptr<http::Server> srv_;
  int port_ = 0;
};

// Sends a request head and then body bytes over a raw connection, as a
// client that declares nothing or lies; the answer's text.
inline std::string Raw(int port, const std::string& head, size_t body_bytes, bool chunked) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return "";
  (void)base::SendAll(fd, head);
  std::string piece(1 << 20, 'x');
  size_t sent = 0;
  while (sent < body_bytes) {
    size_t n = std::min(piece.size(), body_bytes - sent);
    std::string data = chunked ? fmt::format("{:x}\r\n", n) + piece.substr(0, n) + "\r\n" : piece.substr(0, n);
    if (!base::SendAll(fd, data)) break;
    sent += n;
  }
  if (chunked && sent == body_bytes) (void)base::SendAll(fd, "0\r\n\r\n");
  std::string out;
  char buf[4096];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 20000) <= 0) break;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

inline constexpr char kApp[] = "app1";
// Where the app's services run: their addresses on its network.
inline const std::map<std::string, std::string>& Addresses() {
  static const std::map<std::string, std::string> m = {
      {"rest", "10.92.7.4"},     {"auth", "10.92.7.5"},     {"storage", "10.92.7.6"},
      {"imgproxy", "10.92.7.7"}, {"realtime", "10.92.7.8"}, {"functions", "10.92.7.9"}};
  return m;
}

class GatewayFixture : public ::testing::Test {
 protected:
  GatewayFixture() {
    releases_.Set(std::make_unique<releases::Store>(projects_));
    disk_ = std::make_unique<DiskUse>(DiskUse::Uses{
        base::Logger(), [this] { return Now(); }, projects_, apps_, releases_,
        [](std::function<void(const base::Context&)> task) { task(base::Context::Background()); }, nullptr});
    AddApp(kApp, true);
    app_ = backend::testtokens::NewApp();
    for (const auto& [s, ip] : Addresses()) running_[s] = ip;
  }
  ~GatewayFixture() override {
    if (gw_) gw_->Close();
  }

  // Starts the gateway with the seams as the test has set them.
  void Start() {
    Gateway::Uses u{
        .log = base::Logger(),
        .now = [this] { return Now(); },
        .apps = apps_,
        .disk = *disk_,
        .keys = [this](const std::string&) -> base::Result<std::shared_ptr<const backend::AppKeys>> {
          if (keys_fail_) return base::New("read the app's Backend keys");
          return std::make_shared<const backend::AppKeys>(app_.keys);
        },
        .service = [this](const std::string&, const std::string& s) -> std::optional<std::string> {
          std::lock_guard lk(mu_);
          if (!sandbox_) return std::nullopt;
          auto it = running_.find(s);
          return it == running_.end() ? "" : it->second;
        },
        .reach = [this](const std::string&, int) { return std::pair<std::string, int>{"127.0.0.1", svc_.port()}; },
        .storage_writes = storage_writes,
        .storage_write_begin = storage_write_begin,
        .storage_wake = storage_wake,
        .storage_imaged = storage_imaged,
        .storage_full = storage_full,
        .function_open = function_open,
    };
    gw_ = std::make_unique<Gateway>(std::move(u));
    ASSERT_TRUE(IsOk(gw_->Start()));
    client_ = std::make_unique<http::Client>(http::ClientOptions::Tcp("127.0.0.1", gw_->Port()));
  }

  std::chrono::system_clock::time_point Now() const {
    return std::chrono::system_clock::time_point(std::chrono::hours(480000)) +
           std::chrono::nanoseconds(clock_.load());
  }
  void Advance(std::chrono::nanoseconds d) { clock_ += d.count(); }

  void AddApp(const std::string& id, bool backend, int64_t disk_mb = 0) {
    Project p;
    p.id = id;
    p.name = id;
    p.slug = id;
    p.kind = "node";
    DatabaseConf db;
    db.postgres = db.supabase = db.backend = backend;
    db.realtime = db.functions = backend;
    p.database = db;
    if (disk_mb > 0) p.resources = api::Resources{0, 0, disk_mb};
    ASSERT_TRUE(IsOk(apps_.Lock().Insert(p)));
  }
  void Change(const std::function<void(DatabaseConf&)>& f) {
    ASSERT_TRUE(IsOk(apps_.Update(kApp, [&](Project& p) { f(*p.database); })));
  }
  void Running(const std::string& service, bool on) {
    std::lock_guard lk(mu_);
    running_[service] = on ? Addresses().at(service) : "";
  }
  void NoSandbox() {
    std::lock_guard lk(mu_);
    sandbox_ = false;
  }

  // A call as the proxy makes it: the app's id in its header, the
  // visitor's address and scheme.
  http::Response Call(const std::string& method, const std::string& target, std::vector<http::Headers::Field> headers = {},
                      const std::string& body = "", const std::string& app = kApp) {
    http::Request r;
    r.method = method;
    r.target = target;
    r.headers.Set("Host", "app1.example.net");
    if (!app.empty()) r.headers.Set(std::string(kBackendAppHeader), app);
    r.headers.Set("X-Forwarded-For", "203.0.113.9");
    r.headers.Set("X-Forwarded-Proto", "https");
    for (auto& f : headers) r.headers.Set(f.name, f.value);
    r.body = body;
    auto got = client_->Do(base::Context::Background(), r);
    if (!got) {
      ADD_FAILURE() << method << " " << target << ": " << got.error().Message();
      return {};
    }
    return *got;
  }
  // What the gateway settles once an answer has gone back (reservations,
  // a failed upload's bytes, the end of a write) comes a moment after the
  // caller has it: true once f holds, false if it doesn't within 10 s.
  static bool Settled(const std::function<bool()>& f) {
    for (int i = 0; i < 2000; ++i) {
      if (f()) return true;
      std::this_thread::sleep_for(5ms);
    }
    return f();
  }
  std::string Message(const http::Response& a) {
    auto v = base::json::Value::parse(a.body, nullptr, false);
    return v.is_object() && v.contains("message") ? v["message"].get<std::string>() : "";
  }
  std::string Hint(const http::Response& a) {
    auto v = base::json::Value::parse(a.body, nullptr, false);
    return v.is_object() && v.contains("hint") ? v["hint"].get<std::string>() : "";
  }
  // The claims of a token the gateway handed on, checked to be this app's.
  base::json::Value Claims(const std::string& bearer) {
    std::string token = backend::BearerOf(bearer);
    EXPECT_TRUE(backend::JWTSigned(token, app_.keys)) << bearer;
    auto dot = token.find('.');
    auto end = token.find('.', dot + 1);
    auto raw = base::FromBase64URL(token.substr(dot + 1, end - dot - 1)).value_or("");
    return base::json::Value::parse(raw, nullptr, false);
  }
  std::string Publishable() const { return app_.keys.publishable; }
  std::string Secret() const { return app_.keys.secret; }
  std::string Host(const std::string& service) const {
    return Addresses().at(service) + ":" + std::to_string(runtime::KindOf(service).first.Port);
  }

  // Seams a test may set before Start.
  decltype(Gateway::Uses::storage_writes) storage_writes;
  decltype(Gateway::Uses::storage_write_begin) storage_write_begin;
  decltype(Gateway::Uses::storage_wake) storage_wake;
  decltype(Gateway::Uses::storage_imaged) storage_imaged;
  decltype(Gateway::Uses::storage_full) storage_full;
  decltype(Gateway::Uses::function_open) function_open;

  fixture::LogLines log_;
  testing::TempDir tmp_;
  std::string projects_ = tmp_ / "projects";
  AppRegistry apps_{projects_, base::Logger()};
  LiveReleases releases_;
  std::atomic<int64_t> clock_{0};
  std::unique_ptr<DiskUse> disk_;
  backend::testtokens::App app_;
  std::atomic<bool> keys_fail_{false};
  std::mutex mu_;  // guards running_ and sandbox_
  std::map<std::string, std::string> running_;
  bool sandbox_ = true;
  StandIn svc_;
  std::unique_ptr<Gateway> gw_;
  std::unique_ptr<http::Client> client_;
};

}  // namespace qv::daemon::gwtest
