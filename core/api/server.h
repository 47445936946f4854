// The API server: HTTP/1.1 with JSON bodies on the daemon's Unix socket, and
// the one entry (ServeHTTP) that every API request passes, from the socket
// or handed in by an in-process caller with an identity in its context.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/err.h"
#include "base/fd.h"
#include "base/json.h"
#include "base/log.h"
#include "base/result.h"
#include "core/api/asks.h"
#include "core/api/route_families.h"
#include "core/api/events.h"
#include "core/api/identity.h"
#include "core/api/records.h"
#include "core/api/route_table.h"

namespace qv::base {
class TaskGroup;
}  // namespace qv::base

namespace qv::http {
struct Request;
class Exchange;
class Server;
}  // namespace qv::http

namespace qv::api {

class PartsStore;
class Approvals;
class ImportTable;

inline constexpr std::string_view DefaultRunDir = "/run/quorvane";
inline constexpr std::string_view DefaultAPISock = "/run/quorvane/daemon.sock";
inline constexpr std::string_view DefaultApproveSock = "/run/quorvane/approve.sock";
inline constexpr std::string_view DefaultApprovalsDir = "/run/quorvane/approvals";
inline constexpr std::string_view DefaultAuditLog = "/var/lib/quorvane/audit.log";

// A request's own faults; their texts are never shown.
extern const base::Err ErrBadRequest;  // "bad request"
extern const base::Err ErrNotFound;    // "not found"
extern const base::Err ErrNotYours;    // "not yours": another machine's backup

// Carries a call on to a paired machine and writes the answer itself. The
// target is the request target to send there: the inner path as the paired
// machine reads it (PathRead::sent) and the query, when there is one.
using ForwardFunc = std::function<void(http::Exchange& w, const http::Request& r, const base::Context& ctx,
                                       const std::string& machine, const std::string& target)>;
// The daemon's upload intake: takes a body of the declared size in as the
// caller and unpacks it. Whole uploads and uploads in parts both end here.
using UploadFunc = std::function<R<Upload>(const Ctx& ctx, const Cred& cred, int64_t declared, BodyReader& body)>;
// Removes an upload of the caller's; one that is not theirs is ErrNotFound.
using UploadRemoveFunc = std::function<St(const Ctx& ctx, const Cred& cred, const std::string& upload_id)>;
// A file system's total and free bytes.
using DiskSizeFunc = std::function<R<std::pair<uint64_t, uint64_t>>(const std::string& dir)>;

struct Config {
  std::string api_sock;
  std::string approve_sock;
  std::string approvals_dir;
  std::string audit_log;
  gid_t gid = 0;
  uid_t user_uid = 0;
  // The route families, each offered apart; an absent one answers 404.
  Families families;
  Authority* authority = nullptr;
  PeerFunc peer;
  std::string agent_command;
  std::function<Time()> now;
  std::optional<base::Logger> log;
  std::chrono::nanoseconds auth_timeout{0};
  Events* events = nullptr;
  std::function<R<UITicket>(const Cred&)> ui_ticket;
  std::function<bool(const std::string&)> ui_redeemed;
  // Uploads: the intake, its removal, the largest body it takes (0: no
  // limit but the request path's), the folder of uploads in parts (emptied
  // at start), their part size (0: 16 MiB) and, for tests, the disk figures.
  UploadFunc upload;
  UploadRemoveFunc upload_remove;
  int64_t upload_max_body = 0;
  std::string upload_parts_dir;
  int64_t upload_part_size = 0;
  DiskSizeFunc disk_size;
  TokenStore* tokens = nullptr;
  MachineStore* machines = nullptr;
  ForwardFunc forward;
  std::function<std::string()> approve_base;
  std::function<std::string()> machine_name;
  OAuthConsent* oauth = nullptr;
};

// An answer: a status and no value, a JSON value, a raw body, or a stream
// that takes the connection over.
struct Answer {
  enum class Kind { kNone, kJson, kRaw, kStream };
  int status = 0;
  Kind kind = Kind::kNone;
  // Held by pointer so that the many files that pass answers along need not
  // compile the whole JSON type; Value sets it and nothing changes it after.
  std::shared_ptr<const Json> value;
  std::shared_ptr<BodyReader> raw;
  int64_t raw_size = -1;
  std::shared_ptr<DBStream> stream;
  // Called by the stream once it has taken the connection.
  std::function<void()> opened;

  static Answer None(int status);
  static Answer Value(int status, Json v);
  // The JSON value; a null one for an answer that has none.
  const Json& json() const;
};

// The request body as a handler reads it: a read past the body limit fails.
class Body : public BodyReader {
 public:
  Body(http::Exchange* w, int64_t limit) : w_(w), limit_(limit) {}
  R<size_t> Read(char* buf, size_t n) override;
  // The whole body; past the limit, or on a failed read, ErrBadRequest.
  R<std::string> ReadAll();
  // Puts bytes back in front of what is left to read.
  void Unread(std::string bytes);
  int64_t limit() const { return limit_; }

 private:
  http::Exchange* w_;
  int64_t limit_;
  int64_t read_ = 0;
  std::string back_;
};

class Server;

// What a handler sees of its request.
struct Req {
  Server& s;
  const http::Request& http;
  base::Context ctx;
  Route route;
  Params params;
  Body& body;
  http::Exchange& w;

  std::string Param(std::string_view name) const;
  std::string Header(std::string_view name) const;
  // The body read as lenient JSON into rec; any failure is ErrBadRequest,
  // and so is a NUL in any text of it (no text of this API carries one).
  template <class T>
  St Decode(T& rec);
  R<Json> DecodeValue();

 private:
  // Decode's work apart from the record's type, so that the template needs
  // no more of the JSON type than a reference.
  St DecodeWith(void* rec, base::Status (*decode)(const Json& v, void* rec));
};

// One audit line; keys in this order when written.
struct AuditLine {
  Time time{};
  std::string approval;
  std::string action;
  std::string project;
  std::string via;
  int64_t uid = 0;
  int64_t pid = 0;
  std::string session;
  std::string result;
  std::string token_name;
  std::string method;
  std::string route;
  int64_t status = 0;
  std::string token_grant;
  std::string host;
  std::string key;
  std::string asked;
  std::string agent;
  std::string machine;
  std::string host_id;
  std::string tool;
  std::string client;
  std::string protocol;
  std::string database;
  std::string auth;
  bool master = false;
  std::string parent;
  std::string line;
  std::string rank;
  int64_t hours = 0;
};
std::string MarshalAuditLine(const AuditLine& l);
// The parsed lines of the last tail bytes of the audit log, oldest first.
void DecodeFields(base::json::Decoder& d, AuditLine& l);
R<std::vector<AuditLine>> ReadAuditTail(const std::string& path, int64_t tail);

class Server {
 public:
  static R<std::unique_ptr<Server>> Start(Config cfg);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Stops serving: connections are closed at once, the socket files stay.
  St Close();

  // The one entry of every API request. The request's context carries the
  // caller's identity (in-process callers put it there; the socket's
  // connection step does it for socket callers).
  void ServeHTTP(const http::Request& r, http::Exchange& w);
  // The same with an explicit context (what in-process callers use).
  void ServeHTTP(const http::Request& r, const base::Context& ctx, http::Exchange& w);

  Events& events() { return *cfg_.events; }
  PartsStore& parts() { return *parts_; }
  Approvals& approvals() { return *approvals_; }
  Asks& asks() { return *asks_; }
  // Each app's last Backend import.
  ImportTable& imports() { return *imports_; }
  // Work that outlives its request; Close ends and waits for it.
  base::TaskGroup& tasks() { return *tasks_; }
  const Config& config() const { return cfg_; }
  const base::Logger& log() const { return log_; }

  // Outcome mapping.
  Answer Fail(const base::Err& err);
  Answer Result(std::string_view app_id, Json value, const base::Err& err);
  Answer ResultFor(const Req& r, std::string_view app_id, Json value, const base::Err& err);
  // Files an owner approval for g and answers 202 with it; the same caller
  // asking the same again (r given) finds the approval already filed.
  Answer Gate(const Req* r, std::string_view app_id, const Gated& g);
  // The key under which an owner approval knows a repeat of a request.
  static std::string RequestKey(const Req* r, std::string_view action, std::string_view app_id,
                                std::string_view key);
  // A catalogue error as an answer value.
  static Json Catalog(errors::Id id, const std::map<std::string, std::string>& fill = {});
  // The same for an id chosen at run time: one the catalogue lacks gives
  // QV-MACHINE-004.
  static Json CatalogOf(std::string_view id, const std::map<std::string, std::string>& fill = {});
  static Answer Refuse(int status, errors::Id id, const std::map<std::string, std::string>& fill = {});

  void WriteAudit(const AuditLine& line);

  // Files an agent ask for the daemon (no target, no replay): the
  // "approval_required" record, or the filing's failure.
  R<Json> AskAgent(const std::string& action, const std::string& app_id, const std::string& summary, AskWork run,
                   const Grant& g);
  R<Json> FileAsk(const std::string& action, const std::string& app_id, const std::string& target,
                  const std::string& summary, const Grant& g, AskWork run, AskShow show);
  // Whether that ask exists and still waits.
  bool AskPending(const std::string& id);
  // The online dashboard's link to an ask, or empty.
  std::string ApproveURL(const std::string& id);
  // Ends the asks whose time is up and writes their audit lines.
  void SweepAsks();
  void AuditAsk(const std::string& action, const Cred& cred, const std::string& session, const Ask& a,
                const std::string& via, const std::string& result);
  void AppNote(const std::string& app_id, const std::string& text);
  // The line of a make-room period that ended by itself.
  void AuditMakeRoomEnded(const std::string& app_id);
  void AuditUISession(const std::string& short_id, const Cred& cred);
  // Whether the caller reaches an app where a route lists several.
  bool LocalReaches(const base::Context& ctx, const std::string& app_id);

 private:
  explicit Server(Config cfg);
  void WriteAnswer(Req& r, Answer a);
  void AcceptApprovals();
  void ServeApprove(int fd, const base::Context& ctx);
  Json Approve(const Cred& cred, const std::string& id, const std::optional<std::string>& code, bool peek);

  Config cfg_;
  base::Logger log_;
  std::unique_ptr<Events> own_events_;
  std::unique_ptr<http::Server> http_;
  base::Fd approve_fd_;
  // The approve socket's accepting thread, defined where it is started.
  struct ApproveThread;
  std::unique_ptr<ApproveThread> approve_thread_;
  std::atomic<bool> closing_{false};
  std::mutex audit_mu_;
  base::Context ctx_;
  std::function<void()> cancel_;
  std::unique_ptr<PartsStore> parts_;
  std::unique_ptr<Approvals> approvals_;
  std::unique_ptr<Asks> asks_;
  std::unique_ptr<ImportTable> imports_;
  std::unique_ptr<base::TaskGroup> tasks_;
};

// Whether the request asks to become a WebSocket.
bool IsWebSocket(const http::Request& r);

// Writes value as the JSON answer: HTML-safe escaping, a newline after it.
void WriteJSON(http::Exchange& w, int status, const Json& value);
// Writes the catalogue error id as the JSON answer (Server::Catalog).
void WriteCatalog(http::Exchange& w, int status, errors::Id id);


// Listens on path for the group given: mode 0660, stale sockets replaced.
R<base::Fd> Listen(const std::string& path, gid_t group);
// Gives uid read and write on the socket by its access ACL.
St AllowUser(const std::string& path, uid_t uid);
// The body limit of a request by its method and path.
int64_t BodyLimit(const Config& cfg, std::string_view method, std::string_view path);
// The machine name and inner path of a call for a paired machine.
std::optional<std::pair<std::string, std::string>> ForwardPath(std::string_view path);

}  // namespace qv::api

// Req::Decode is a template so that each handler decodes its own record.
namespace qv::api {
template <class T>
St Req::Decode(T& rec) {
  return DecodeWith(&rec, [](const Json& v, void* p) {
    return base::json::Decoder::Decode(v, *static_cast<T*>(p), base::json::Mode::kLenient);
  });
}

}  // namespace qv::api
