// The part of the Cloudflare door that runs inside the front: the
// connector's runner and the loopback ports held for apps' ingress. A held
// port accepts on 127.0.0.1 and, while serving is on, hands each connection
// over as plain HTTP (TLS ended at the provider's edge); while it is off,
// connections are closed at once.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/context.h"
#include "base/result.h"
#include "qvd/frontdoor/frontdoor.h"

namespace qv::front {

// Runs the cloudflared connector.
class CloudflareRunner {
 public:
  virtual ~CloudflareRunner() = default;
  virtual bool Blocked() = 0;
  virtual base::Status Start(const base::Context& ctx, const std::string& token) = 0;
  virtual void Stop() = 0;
};

// A chunk of the body as it arrives; false stops the transfer.
using Sink = std::function<bool(std::string_view)>;
// Fetches url, handing its body to sink; a status other than 200 is the
// error "HTTP <status>".
using Fetch = std::function<base::Status(const base::Context&, const std::string& url, const Sink& sink)>;

struct DownloadSettings {
  // The release site; empty: the connector project's own.
  std::string base{};
  // Roots to trust (a test's own); empty: the system's.
  std::string ca_file{};
  // Architecture name to digest; empty: the table built in.
  std::map<std::string, std::string> pins{};
  // The architecture to use; empty: the one this program was built for.
  std::string arch{};
  Fetch fetch{};
};

struct CloudflareConfig {
  std::string bin{};  // the connector's folder
  // A runner to use instead of the program; then nothing is fetched.
  std::shared_ptr<CloudflareRunner> runner{};
  // Where the program comes from when there is no runner.
  DownloadSettings download{};
  std::function<void(frontdoor::Conn)> deliver{};
  std::function<void(const std::string&)> logf{};
};

class CloudflarePart {
 public:
  explicit CloudflarePart(CloudflareConfig cfg);
  ~CloudflarePart();
  CloudflarePart(const CloudflarePart&) = delete;
  CloudflarePart& operator=(const CloudflarePart&) = delete;

  // The connector program in place (fetched and checked when needed), so
  // that a host that can't run it says so before anything is made in the
  // owner's account; a catalogued error when not.
  base::Status Prepare(const base::Context& ctx);
  base::Status Start(const base::Context& ctx, const std::string& token);
  // Stops the runner, then closes and forgets every held port.
  void Stop();
  // The port of the app's hold; a new hold listens on 127.0.0.1:port (0:
  // any) with serving off.
  base::Result<int> Hold(const std::string& project, int port);
  void Serve(const std::string& project, bool on);
  void Release(const std::string& project);
  bool Blocked();

  struct HoldState;

 private:
  base::Result<std::shared_ptr<CloudflareRunner>> Runner(const base::Context& ctx);

  CloudflareConfig cfg_;
  std::mutex mu_;  // guards runner_ and holds_
  // The configured runner, or the program's, made at the first Start.
  std::shared_ptr<CloudflareRunner> runner_;
  std::map<std::string, std::shared_ptr<HoldState>> holds_;
};

}  // namespace qv::front
