// The connector program the front runs for the Cloudflare tunnel: getting
// the pinned release into the connector folder intact (downloaded when
// needed, checked against its pinned SHA-256), and running it with the
// tunnel token, restarted with back-off, its error output watched for a
// blocked outbound port.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "base/context.h"
#include "base/done.h"
#include "base/err.h"
#include "base/result.h"
#include "qvd/front/cloudflare.h"

namespace qv::front {

inline constexpr const char* kConnectorVersion = "2026.9.3";
inline constexpr const char* kConnectorFile = "cloudflared-2026.9.3";
// The most a release file may hold.
inline constexpr size_t kConnectorMax = 83886080;

extern const base::Err ErrUnsupportedArch;

// The path of the pinned program in folder, downloaded and checked when it
// is missing or differs.
base::Result<std::string> EnsureBinary(const base::Context& ctx, const std::string& folder,
                                       const DownloadSettings& s = {});
// Whether the file's SHA-256 in lower-case hex is wanted.
base::Result<bool> FileHasSHA(const std::string& path, const std::string& wanted);
// The default fetch: redirects followed, 300 seconds for everything.
base::Status HTTPGet(const base::Context& ctx, const std::string& url, const Sink& sink, const std::string& ca_file);

// The runner's clock and pause; tests replace them.
struct RunnerHooks {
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
  // The context is not used: the connector runs until Stop.
  base::Status Start(const base::Context& ctx, const std::string& token) override;
  // Stops the connector and waits for its end.
  void Stop() override;

 private:
  void Loop(base::Context ctx, std::string token, base::Done done);
  base::Status RunOnce(const base::Context& ctx, const std::string& token);
  void Watch(int fd);
  void SetBlocked(bool b);
  void Log(const std::string& line);

  std::string path_;
  std::function<void(const std::string&)> logf_;
  Hooks hooks_;
  std::mutex mu_;  // guards the four below
  std::function<void()> cancel_;
  std::optional<base::Done> done_;
  std::thread loop_;
  bool blocked_ = false;
};

}  // namespace qv::front
