// Local previews: a small HTTP server per app on 127.0.0.1, on a port of
// its own between 47000 and 47999, where the owner looks at the app without
// any front door, gate or shield. It answers only to the names of this
// computer's loopback with its own port (anything else is 421), forwards to
// the app's first running copy without the dashboard's credentials, and
// serves a static site straight from its folder.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <utility>

#include "base/context.h"
#include "base/err.h"
#include "base/result.h"
#include "qvd/proxy/static.h"

namespace qv::proxy {

// No port could be had.
extern const base::Err ErrPortBusy;  // "proxy: preview port busy"

inline constexpr int kPreviewFirstPort = 47000;
inline constexpr int kPreviewLastPort = 47999;

// What a preview asks the daemon on every request.
struct PreviewFuncs {
  // A static site's folder and rewrites; an error serves 404.
  SiteFunc site{};
  // An app's first running copy ("http://127.0.0.1:PORT", empty while none
  // runs) and true; false for a static site.
  std::function<std::pair<std::string, bool>()> app{};
  // Optional: counts one request for the app.
  std::function<void()> count{};
  // Optional: a count that moves whenever site or app may answer otherwise
  // (an app's own address aside). While it stays, each loop keeps what
  // they said, and asks app only for an app.
  std::function<uint64_t()> version{};
};

class Preview {
 public:
  ~Preview();
  Preview(const Preview&) = delete;
  Preview& operator=(const Preview&) = delete;

  // "http://127.0.0.1:PORT/".
  std::string URL() const;
  int Port() const;
  // Closes the listener and every connection.
  void Close();

  struct Impl;
  explicit Preview(std::unique_ptr<Impl> impl);

 private:
  std::unique_ptr<Impl> impl_;
};

// Listens on 127.0.0.1:port and serves; ErrPortBusy when it can't listen.
base::Result<std::unique_ptr<Preview>> StartPreviewFor(int port, PreviewFuncs f);
// The same on the first port of the range, upwards, that is not in used
// and can be listened on; ErrPortBusy when none.
base::Result<std::unique_ptr<Preview>> StartPreviewFree(const std::set<int>& used, PreviewFuncs f);
// The first port of the range not in used that can be listened on (it is
// not held: another program may take it first); ErrPortBusy when none.
base::Result<int> FreePort(const std::set<int>& used);

// True as soon as no preview request to addr is in flight; false when grace
// passes or ctx ends first. The daemon's drain of a running copy waits on
// this as well as on the proxy's own counter.
bool WaitIdle(const base::Context& ctx, const std::string& addr, std::chrono::nanoseconds grace);
int64_t PreviewInFlight(const std::string& addr);
// Of those, the upgraded connections (WebSockets) to addr still open.
int64_t PreviewUpgradedInFlight(const std::string& addr);
// Ends every upgraded connection through a preview to addr, both ways (the
// stop of the copy at addr: its own side never closes them).
void CutPreviewUpgrades(const std::string& addr);

}  // namespace qv::proxy
