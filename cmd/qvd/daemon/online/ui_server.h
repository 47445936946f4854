// The dashboard web server. One type serves both the local dashboard (a
// loopback port that a browser at this computer enters with a one-time
// ticket) and the online address (which composes one and adds its guard).
// Both hand every /v1/ call in process to the API server, with the caller
// the browser's session stands for in place of the session token.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/http/http.h"
#include "base/http/server.h"
#include "base/log.h"
#include "base/result.h"
#include "cmd/qvd/daemon/online/guard.h"
#include "core/api/identity.h"

namespace qv::daemon {

// The dashboard's files: a read-only tree of paths ("index.html",
// "assets/x.js") to their bytes.
struct UIFiles {
  std::map<std::string, std::string_view, std::less<>> files;
  // The bytes of a file; none for a missing path or a folder.
  std::optional<std::string_view> Find(std::string_view path) const;
  // Whether the path names a folder of the tree (some file lies below it).
  bool IsFolder(std::string_view path) const;
};
// The embedded trees, generated at build time: each entry a path under
// the dashboard's dist folder ("app/index.html", "stub/index.html").
struct EmbeddedFile {
  const char* path;
  const unsigned char* data;
  size_t size;
};
extern const EmbeddedFile kEmbeddedUI[];
extern const size_t kEmbeddedUICount;

// The files compiled into the daemon: the built web app when this copy has
// one, else the page that says the dashboard was not built.
const UIFiles& FS();

// Whether a request's body has the type the dashboard takes for that call;
// with path, for the call the request's path names once decoded.
bool BodyTypeOK(const http::Request& r);
bool BodyTypeOK(const http::Request& r, std::string_view path);

// The answers of both instances carry these before anything else.
void SecurityHeaders(http::Headers& h);

// An exchange that adds fields to the answer's header when it is written:
// the security header fields, and what a route adds before it answers.
class HeaderedExchange final : public http::Exchange {
 public:
  explicit HeaderedExchange(http::Exchange& w) : w_(w) {}
  http::Headers& extra() { return extra_; }
  base::Result<size_t> Read(char* buf, size_t n) override { return w_.Read(buf, n); }
  base::Status WriteHeader(int status, const http::Headers& h) override;
  base::Status Write(std::string_view data) override;
  base::Status SendFile(int fd, uint64_t offset, uint64_t length) override;
  base::Result<http::Hijacked> Hijack() override { return w_.Hijack(); }

 private:
  http::Exchange& w_;
  http::Headers extra_;
  bool wrote_ = false;
};

// The API server's entry as the dashboard calls it, with the caller in ctx.
using APIHandler = std::function<void(const http::Request&, const base::Context&, http::Exchange&)>;

struct UIOptions {
  APIHandler api;
  const UIFiles* files = nullptr;  // FS() when null
  base::Logger log = base::Logger::Discard();
  std::function<std::chrono::system_clock::time_point()> now;
  // Called with the short id and identity of each session the local
  // sign-in makes (the API's AuditUISession).
  std::function<void(const std::string& id8, const api::Cred&)> audit;
  // The online instance: its sessions are "remote:" callers and it has no
  // listener of its own.
  bool remote = false;
};

class UIServer final : public UISessions {
 public:
  using Time = std::chrono::system_clock::time_point;
  static constexpr std::chrono::seconds kTicketLife{60};
  static constexpr std::chrono::hours kSessionIdle{12};
  static constexpr size_t kMaxSessions = 16;
  static constexpr size_t kMaxTicketBody = 512;

  // The instance without a listener; port names its origin.
  UIServer(UIOptions opts, int port);
  ~UIServer() override;
  // The local dashboard: listens on 127.0.0.1 at a port of its own.
  static base::Result<std::unique_ptr<UIServer>> Start(UIOptions opts);

  int Port() const { return port_; }
  const std::string& Origin() const { return origin_; }

  // A one-time ticket for a socket caller: the address to open and the
  // ticket's text.
  base::Result<api::UITicket> Mint(const api::Cred& cred);
  // Whether the ticket was redeemed (false for one never minted).
  bool Redeemed(const std::string& ticket);

  // A new session for a caller that signed in online: its token text.
  base::Result<std::string> AddRemoteSession(const api::Cred& cred, std::string* id8);
  base::Result<std::string> AddSession(const api::Cred& cred, const std::string& oauth_request, Time until) override;
  // Ends every session (new online credentials, or the address switched
  // off).
  void ClearSessions();
  size_t SessionCount();
  // Refused ticket redemptions since start.
  int Failures();

  // The local instance's handler.
  void ServeHTTP(const http::Request& r, http::Exchange& w);
  // A /v1/ call with a session token as bearer.
  void ServeAPI(const http::Request& r, http::Exchange& w);
  void ServeFile(const http::Request& r, http::Exchange& w);

  // Stops the listener at once and removes the port file.
  void Close();
  // Where the port is written; removed at Close.
  void SetPortFile(std::string path) { port_file_ = std::move(path); }

 private:
  struct Ticket {
    api::Cred cred;
    Time expires{};
    bool redeemed = false;
  };
  struct Session {
    std::string id8;
    api::Cred cred;
    Time last{};
    std::string oauth;
    Time until{};
  };
  void Redeem(const http::Request& r, http::Exchange& w);
  void Fail(http::Exchange& w, std::string_view reason);
  base::Result<std::string> Store(Session s, std::string* id8);
  void Sweep(Time now);  // mu_ held
  void EvictOldest();    // mu_ held

  UIOptions opts_;
  int port_ = 0;
  std::string origin_, host_;
  std::string port_file_;
  std::unique_ptr<http::Server> http_;
  std::mutex mu_;                            // tickets_, sessions_, failures_
  std::map<std::string, Ticket> tickets_;    // by the ticket's digest
  std::map<std::string, Session> sessions_;  // by the token's digest
  int failures_ = 0;
};

// A ticket or session token: 32 random bytes as unpadded base64url, and the
// SHA-256 of that text. Only the digest is ever kept.
struct UIToken {
  std::string text, digest;
};
base::Result<UIToken> NewUIToken();

// Writes the port in decimal and a newline, atomically, mode 0644.
base::Status WritePortFile(const std::string& path, int port);

}  // namespace qv::daemon
