// The connector program the front runs for the Cloudflare tunnel: getting
// the pinned release into the connector folder intact (downloaded when
// needed, checked against its pinned SHA-256), and running it with the
// tunnel token, restarted with back-off, its error output watched for a
// blocked outbound port.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/done.h"
#include "base/err.h"
#include "base/result.h"
#include "qvd/front/cloudflare.h"

namespace qv::front {

inline constexpr const char* kConnectorVersion = "2026.11.2";
inline constexpr const char* kConnectorFile = "cloudflared-2026.11.2";
// Where the connector project publishes its releases.
inline constexpr const char* kConnectorReleases = "https://github.com/cloudflare/cloudflared/releases/download";
// The most a release file may hold.
inline constexpr size_t kConnectorMax = 83886080;

extern const base::Err ErrUnsupportedArch;

// One pinned release file: the CPU type it is for, its name among the
// release's files and the SHA-256 of its bytes in lower-case hex.
struct ConnectorPin {
  std::string arch;
  std::string file;
  std::string sha256;
};
// The pinned release files, one per CPU type a build is made for.
const std::vector<ConnectorPin>& ConnectorPins();
// The address of the release file for arch under base (a release site's
// root; empty: the connector project's own).
std::string ConnectorURL(const std::string& base, const std::string& arch);

// What EnsureBinary's failures mean to the owner: QV-FRONTDOOR-035 for a
// CPU type with no pinned release, QV-FRONTDOOR-034 with the cause for
// anything else.
base::Err ConnectorErr(const base::Err& err);

// The path of the pinned program in folder, downloaded and checked when it
// is missing or differs.
base::Result<std::string> EnsureBinary(const base::Context& ctx, const std::string& folder,
                                       const DownloadSettings& s = {});
// The release files' name for this build's processor: "amd64", "arm64", or
// empty where no release is made.
std::string BuildArch();
// Whether the file's SHA-256 in lower-case hex is wanted.
base::Result<bool> FileHasSHA(const std::string& path, const std::string& wanted);
// The default fetch: redirects followed, 300 seconds for everything.
base::Status HTTPGet(const base::Context& ctx, const std::string& url, const Sink& sink, const std::string& ca_file);

// The runner's clock and pause; tests replace them.
struct RunnerHooks {
  // The loopback port for the connector's metrics server at each run;
  // empty: a free one.
  std::function<base::Result<int>()> metrics_port{};
  // Waits d or until ctx ends; true when it ended.
  std::function<bool(const base::Context&, std::chrono::milliseconds)> wait{};
  std::function<std::chrono::steady_clock::time_point()> now{};
};

// Runs the connector program, one loop and one process at a time.
class ExecRunner : public CloudflareRunner {
 public:
  using Hooks = RunnerHooks;
  ExecRunner(std::string path, std::function<void(const std::string&)> logf, Hooks hooks = {});
  ~ExecRunner() override;

  bool Blocked() override;
  // The connector's metrics server says at least one edge connection is
  // up; false while it runs without one and while it is stopped.
  bool Ready();
  // The context is not used: the connector runs until Stop.
  base::Status Start(const base::Context& ctx, const std::string& token) override;
  // Stops the connector and waits for its end.
  void Stop() override;

 private:
  void Loop(base::Context ctx, std::string token, base::Done done);
  base::Status RunOnce(const base::Context& ctx, const std::string& token);
  void Watch(int fd);
  // Asks the metrics server at port every second until ctx ends.
  void Poll(const base::Context& ctx, int port);
  void SetBlocked(bool b);
  void Log(const std::string& line);

  std::string path_;
  std::function<void(const std::string&)> logf_;
  Hooks hooks_;
  std::atomic<bool> ready_{false};
  std::mutex mu_;  // guards the four below
  std::function<void()> cancel_;
  std::optional<base::Done> done_;
  std::thread loop_;
  bool blocked_ = false;
};

}  // namespace qv::front
