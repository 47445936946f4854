// The AI-agent server: JSON-RPC 2.0 in the shape of the Model Context
// Protocol, on lines of standard input and output or one message per HTTP
// POST. Its tools are thin clients of a daemon's API: every call a tool
// makes carries the agent's marks, so the daemon can audit it and ask the
// owner before an agent changes anything.
#pragma once

#include <array>
#include <chrono>
#include <functional>
#include <iosfwd>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/context.h"
#include "base/io.h"
#include "base/json.h"
#include "base/json_value.h"
#include "base/result.h"
#include "core/remotes/remotes.h"

namespace qv::mcp {

using Headers = std::vector<std::pair<std::string, std::string>>;

// A daemon as the tools see it. path is relative to /v1/, its values
// already escaped; headers are the extra headers of this one call.
class API {
 public:
  virtual ~API() = default;
  virtual base::Status Do(const Headers& headers, std::string_view method, std::string_view path,
                          const base::json::Value* in, base::json::Value* out) = 0;
};

// The protocol versions standard input accepts, and those HTTP accepts.
inline constexpr std::array<std::string_view, 3> kProtocolVersions = {"2024-11-05", "2025-03-26", "2025-06-18"};
inline constexpr std::array<std::string_view, 3> kHTTPVersions = {"2025-03-26", "2025-06-18", "2025-11-25"};
// The version answered to a client that asks for one the transport lacks.
inline constexpr std::string_view kFallbackVersion = "2025-06-18";

// The longest request line (or HTTP body) read.
inline constexpr size_t kMaxLine = size_t{1} << 20;

// A tool's answer: a value for the agent and whether it is a failure.
struct Outcome {
  base::json::Value value;
  bool is_err = false;
};

// One agent session (standard input) or one HTTP request. It is the API the
// tools call the daemon through, with the agent's marks on every call.
class Server : public remotes::API {
 public:
  Server() = default;
  Server(std::shared_ptr<mcp::API> a, std::string agent_name, std::string program_version)
      : api(std::move(a)), agent(std::move(agent_name)), version(std::move(program_version)) {}
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  std::shared_ptr<mcp::API> api;
  std::string agent;    // as given with --agent; empty over HTTP
  std::string version;  // this program's version, told in initialize
  // Protocol versions this transport accepts; empty means kProtocolVersions.
  std::vector<std::string> versions;
  bool AppToken = false;  // the caller is an app or co-developer token
  bool Master = false;    // the caller holds the master token
  // The catalogued server worked on, "<server>" when the daemon serves the
  // MCP itself, "" for this computer; suggested commands carry " --to" it.
  std::string Remote;
  // Opens a paired machine's API; set only on this computer's standard input.
  std::function<base::Result<std::shared_ptr<mcp::API>>(const std::string&)> On;

  // Answers request lines until the input ends (no error), a read or write
  // fails (that error; a line over kMaxLine is an error) or ctx ends (its
  // error).
  base::Status Serve(const base::Context& ctx, base::Reader& in, std::ostream& out);

  // The answer line to one request line; "" for a notification.
  std::string Answer(std::string_view line);

  // Dispatch of one request: the result, or a JSON-RPC error (code, message).
  struct RPCError {
    int code = 0;
    std::string message;
  };
  std::variant<base::json::Value, RPCError> Handle(std::string_view method, const base::json::Value& params);

  // The client's name from its initialize.
  std::string ClientName();
  void SetClientName(std::string name);
  // The card of the machine api reaches, fetched once; nullopt when it
  // can't be had.
  std::optional<base::json::Value> Machine();
  // The card this server holds, without fetching.
  std::optional<base::json::Value> HeldCard();
  void SetCard(base::json::Value card);
  bool IsAppToken();
  bool IsMaster();
  std::string Tool();
  void SetTool(std::string name);

  // One API call with the agent's marks.
  base::Status Do(std::string_view method, std::string_view path, const base::json::Value* in,
                  base::json::Value* out) override;

 private:
  std::mutex mu_;
  std::string client_;
  std::optional<base::json::Value> this_;
  std::string tool_;
};

// The fixed server instructions followed by the machine's sentence.
std::string InstructionsFor(const std::string& machine_name);

// The agent working on another server through its Client.
class Remote final : public API {
 public:
  explicit Remote(remotes::Client c) : C(std::move(c)) {}
  base::Status Do(const Headers& headers, std::string_view method, std::string_view path, const base::json::Value* in,
                  base::json::Value* out) override;

  remotes::Client C;
};

// MCP over HTTP, one per daemon: one JSON-RPC message per POST, at most one
// answer. The daemon checks the bearer first and hands each request over
// with the way to make its Server.
class HTTP {
 public:
  struct Made {
    std::unique_ptr<Server> server;
    std::string credential;  // names the caller: "token:<name>"
  };
  struct Request {
    std::string method;
    std::optional<std::string> protocol;  // MCP-Protocol-Version, when sent
    std::optional<std::string> content_type;
    // Reads the body: bytes put into buf, 0 at its end, or an error.
    std::function<base::Result<size_t>(char* buf, size_t n)> read;
    // Makes the request's Server over the caller's grant.
    std::function<Made()> make;
    // Called after a successful initialize with its protocol version and
    // the cleaned client name; may be empty.
    std::function<void(const std::string& protocol, const std::string& client)> initialized;
  };
  struct Response {
    int status = 200;
    Headers headers;
    std::string body;
  };

  // The clock of the card cache; the steady clock when unset.
  std::function<std::chrono::steady_clock::time_point()> Now;

  Response Serve(const base::Context& ctx, const Request& r);
  // Drops the client name a credential gave; for a revoked token.
  void Forget(const std::string& credential);
  // The client name remembered for a credential ("" when none), and the
  // credentials that have one.
  std::string ClientOf(const std::string& credential);
  std::vector<std::string> Credentials();

 private:
  void Remember(const std::string& credential, const std::string& client);
  std::mutex mu_;
  std::map<std::string, std::string> clients_;
  std::optional<base::json::Value> this_;
  std::chrono::steady_clock::time_point this_at_{};
};

}  // namespace qv::mcp
