// The AI-agent server: JSON-RPC 2.0 lines on standard input and output,
// with two tools (publish and front doors) that act on a daemon through API.
// Every call a tool makes carries the agent's marks, so the daemon can ask
// the owner before an agent changes anything.
#pragma once

#include <array>
#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/io.h"
#include "base/json.h"
#include "base/result.h"
#include "core/remotes/remotes.h"

namespace qv::mcp {

using Headers = std::vector<std::pair<std::string, std::string>>;

// A daemon as the tools see it. path is relative to /v1/; headers are the
// extra headers of this one call.
class API {
 public:
  virtual ~API() = default;
  virtual base::Status Do(const Headers& headers, std::string_view method, std::string_view path,
                          const base::json::Value* in, base::json::Value* out) = 0;
};

// The protocol versions the server speaks, oldest first; the last is the
// one offered to a client that asks for any other.
inline constexpr std::array<std::string_view, 3> kProtocolVersions = {"2024-11-05", "2025-03-26", "2025-06-18"};

// The longest request line read.
inline constexpr size_t kMaxLine = size_t{1} << 20;

// One agent session.
struct Server {
  std::shared_ptr<API> api;
  std::string agent;    // as given with --agent; may be empty
  std::string version;  // the client's version, told in initialize
  // The catalogued server worked on, "" for this computer; suggested
  // commands then carry " --to <name>".
  std::string Remote;
  // A paired machine's API; empty when machines can't be reached from here.
  std::function<base::Result<std::shared_ptr<API>>(const std::string&)> On;

  // Answers request lines until the input ends (no error), a read or write
  // fails (that error; a line over kMaxLine is a read error) or ctx ends
  // (its error).
  base::Status Serve(const base::Context& ctx, base::Reader& in, std::ostream& out);

  // The answer to one request line; "" for a notification.
  std::string Answer(std::string_view line);
};

// The agent working on another server through its Client.
class Remote final : public API {
 public:
  explicit Remote(remotes::Client c) : C(std::move(c)) {}
  base::Status Do(const Headers& headers, std::string_view method, std::string_view path, const base::json::Value* in,
                  base::json::Value* out) override;

  remotes::Client C;
};

}  // namespace qv::mcp
