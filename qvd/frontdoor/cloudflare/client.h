// The small client of Cloudflare's REST API through which the Cloudflare
// door works in the owner's account: the token check, accounts, zones, the
// computer's named tunnel and its ingress, DNS records, and the Workers and
// key-value calls of the outside watcher. Every answer is one success/errors
// envelope, read up to 4 MiB; nothing follows further pages or retries, the
// callers decide. A Client holds only its settings, so any number of tasks
// may use one at once.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/err.h"
#include "base/result.h"

namespace qv::cloudflare {

using Json = nlohmann::json;

// Cloudflare's own addresses; both are settings of the door.
inline constexpr std::string_view kAPIBase = "https://api.cloudflare.com/client/v4";
inline constexpr std::string_view kTunnelDomain = "cfargotunnel.com";

// The largest answer read; what follows is left unread.
inline constexpr size_t kAnswerLimit = 4194304;

// Every answer that is not a success. A 2xx answer that is not a success
// envelope is recorded as 400.
class APIError : public base::ErrorBase {
 public:
  APIError(int status, std::vector<std::string> messages) : status(status), messages(std::move(messages)) {}
  std::string Message() const override;
  bool Unauthorized() const { return status == 401 || status == 403; }

  int status;
  std::vector<std::string> messages;
};

base::Err MakeAPIError(int status, std::vector<std::string> messages);
// The APIError that err is or wraps, or nullptr.
const APIError* AsAPIError(const base::Err& err);
// A refused token or missing permission (401, 403), told from an outage.
bool IsUnauthorized(const base::Err& err);

struct Account {
  std::string id, name;
};

struct Zone {
  std::string id, name, status;
  std::vector<std::string> name_servers;
  std::string original_registrar;
  std::vector<std::string> original_name_servers;
  Account account;
};

struct Connection {
  std::string colo_name;
};

struct Tunnel {
  std::string id, name, status, token;
  std::vector<Connection> connections;
  // A connector is on it: a connection, or a status of healthy or degraded.
  bool Live() const;
};

struct IngressRule {
  std::string hostname;  // empty: the catch-all
  std::string service;
};

struct Record {
  std::string id, type, name, content;
  bool proxied = false;
  std::string comment;
};

struct KVNamespace {
  std::string id, title;
};

struct Binding {
  std::string type, name, namespace_id, text;
};

struct WorkerMeta {
  std::string main_module;
  std::string compatibility_date;
  std::vector<Binding> bindings;
};

// How requests are sent: the roots to trust (a test's own CA; empty for the
// system's) and the limit of one whole exchange.
struct HTTPSettings {
  std::string ca_file{};
  std::chrono::milliseconds total{30000};
};

Json ToJSON(const Record& r);
Json ToJSON(const IngressRule& r);
Json ToJSON(const WorkerMeta& m);

// One URL path segment, and one query component, escaped.
std::string PathEscape(std::string_view s);
std::string QueryEscape(std::string_view s);

// What Cloudflare's answers say, read apart from the exchanges.
//
// One answer's envelope: with a success status and "success" true, its
// "result" (when present and not null) stored in target; else the
// APIError of its status and its errors' messages, token taken out of
// them.
base::Status ReadAnswer(long status, std::string_view text, const std::string& token, Json* target);
// A result read as what the call asked for; a result that doesn't fit is
// the error.
base::Result<std::vector<Account>> ReadAccounts(const Json& result);
base::Result<std::vector<Zone>> ReadZones(const Json& result);
base::Result<Zone> ReadZone(const Json& result);
base::Result<std::vector<Tunnel>> ReadTunnels(const Json& result);
base::Result<Tunnel> ReadTunnel(const Json& result);
base::Result<std::string> ReadTunnelToken(const Json& result);
base::Result<std::vector<Record>> ReadRecords(const Json& result);
base::Result<Record> ReadRecord(const Json& result);
base::Result<std::vector<KVNamespace>> ReadKVNamespaces(const Json& result);
base::Result<KVNamespace> ReadKV(const Json& result);

class Client {
 public:
  // Empty: Cloudflare's own endpoint. Trailing "/" are dropped.
  std::string base{};
  // The owner's API token, sent as a bearer token and nowhere else.
  std::string token{};
  HTTPSettings http{};

  // The JSON send: body (when given) encoded and sent as application/json;
  // a success's result, when present and not null, stored in target.
  base::Status Do(const base::Context& ctx, std::string_view method, const std::string& path, const Json* body,
                  Json* target) const;
  // The raw send.
  base::Status Send(const base::Context& ctx, std::string_view method, const std::string& path,
                    std::string_view content_type, const std::string* body, Json* target) const;

  base::Status VerifyToken(const base::Context& ctx) const;
  base::Result<std::vector<Account>> Accounts(const base::Context& ctx) const;
  base::Result<std::vector<Zone>> Zones(const base::Context& ctx, const std::string& account) const;
  base::Result<std::optional<Zone>> ZoneByName(const base::Context& ctx, const std::string& name) const;
  base::Result<Zone> GetZone(const base::Context& ctx, const std::string& zone) const;
  base::Result<Zone> CreateZone(const base::Context& ctx, const std::string& account, const std::string& name) const;
  base::Status ActivationCheck(const base::Context& ctx, const std::string& zone) const;
  base::Result<std::optional<Tunnel>> TunnelByName(const base::Context& ctx, const std::string& account,
                                                   const std::string& name) const;
  base::Result<Tunnel> CreateTunnel(const base::Context& ctx, const std::string& account,
                                    const std::string& name) const;
  base::Result<Tunnel> GetTunnel(const base::Context& ctx, const std::string& account,
                                 const std::string& tunnel) const;
  base::Result<std::string> TunnelToken(const base::Context& ctx, const std::string& account,
                                        const std::string& tunnel) const;
  base::Status DeleteTunnel(const base::Context& ctx, const std::string& account, const std::string& tunnel) const;
  // The list replaces the tunnel's whole ingress configuration.
  base::Status PutIngress(const base::Context& ctx, const std::string& account, const std::string& tunnel,
                          const std::vector<IngressRule>& rules) const;
  base::Result<std::vector<Record>> Records(const base::Context& ctx, const std::string& zone,
                                            const std::string& name) const;
  base::Result<Record> CreateRecord(const base::Context& ctx, const std::string& zone, const Record& r) const;
  base::Status DeleteRecord(const base::Context& ctx, const std::string& zone, const std::string& record) const;

  // Workers scripts and key-value namespaces.
  base::Result<std::vector<KVNamespace>> KVNamespaces(const base::Context& ctx, const std::string& account) const;
  base::Result<KVNamespace> CreateKV(const base::Context& ctx, const std::string& account,
                                     const std::string& title) const;
  base::Status DeleteKV(const base::Context& ctx, const std::string& account, const std::string& ns) const;
  base::Status PutWorker(const base::Context& ctx, const std::string& account, const std::string& script,
                         const WorkerMeta& meta, std::string_view module) const;
  base::Status PutWorkerSecret(const base::Context& ctx, const std::string& account, const std::string& script,
                               const std::string& name, const std::string& text) const;
  base::Status PutWorkerSchedules(const base::Context& ctx, const std::string& account, const std::string& script,
                                  const std::vector<std::string>& crons) const;
  base::Status DeleteWorker(const base::Context& ctx, const std::string& account, const std::string& script) const;
};

}  // namespace qv::cloudflare
