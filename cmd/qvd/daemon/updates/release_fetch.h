// What a self-update does on the wire and on disk before the install: the
// client every update fetch goes through, bounded fetches and the tarball's
// download with its checksum, the short reasons of their failures, reading
// the site's release.json, unpacking a release where nothing can escape its
// work folder, and handing the installer to systemd. The site's path is
// private, so every text that may reach a user passes through MaskSite.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/err.h"
#include "base/result.h"
#include "core/update/update.h"

namespace qv::daemon {

struct Config;
struct Hooks;

// The client of every update fetch. The proxy comes from the environment,
// as libcurl reads it; only https is followed, through at most four
// redirects.
struct UpdateClient {
  // The roots to trust in place of the system's (a test's own); empty for
  // the system's.
  std::string ca_file;
  // For the connection with its TLS handshake, and until the answer's
  // headers have come.
  std::chrono::milliseconds handshake{15000};
  std::chrono::milliseconds headers{30000};
};
// The daemon's update client: the hooks' client when they give one, else
// one that trusts UpdateRoots.
UpdateClient MakeUpdateClient(const Config& cfg, const Hooks& hooks);
// The roots the release site's certificate must chain to: the hooks',
// else the configuration's release_ca; empty: the system's.
std::string UpdateRoots(const Config& cfg, const Hooks& hooks);

// An answer other than 200.
struct StatusError : base::ErrorBase {
  explicit StatusError(long code) : code(code) {}
  long code;
  std::string Message() const override { return "the site answered " + std::to_string(code); }
};
// "too big": a body over its limit.
extern const base::Err ErrTooBig;
// "the site redirected somewhere that isn't https".
extern const base::Err ErrRedirect;

// Receives the body as it comes; a failure ends the fetch with it.
using BodyWriter = std::function<base::Status(std::string_view)>;

// Copies the body of a GET of url (https only) into write: at most limit
// bytes, all within time, reading included. A longer body, or a longer
// announced length, is ErrTooBig; an answer other than 200 a StatusError;
// a passed time limit wraps base::ErrDeadlineExceeded.
base::Status Fetch(const base::Context& ctx, const UpdateClient& client, const std::string& url, uint64_t limit,
                   std::chrono::milliseconds time, const BodyWriter& write);
// Fetch into a text.
base::Result<std::string> FetchText(const base::Context& ctx, const UpdateClient& client, const std::string& url,
                                    uint64_t limit, std::chrono::milliseconds time);
// Fetches url into the new file path (mode 0600; an existing file is a
// failure), at most 1 GiB in 20 minutes, hashing as it writes. The
// lower-case hex SHA-256 of what was written.
base::Result<std::string> Download(const base::Context& ctx, const UpdateClient& client, const std::string& url,
                                   const std::string& path);
// The short reason of a fetch failure for a user.
std::string FetchReason(const base::Err& err);

// The site's checked release.json, or QV-UPDATE-004 / QV-UPDATE-005 with
// the site's path hidden.
base::Result<update::ReleaseJSON> ReadRelease(const base::Context& ctx, const UpdateClient& client,
                                              const std::string& site);

// Whether site is an address updates may use: https, a host, an optional
// port and plain path segments, none of them "." or "..".
bool SiteOK(std::string_view site);
// The site as it may be shown: "https://host/…" when it has a path.
std::string SiteShown(std::string_view site);
// text with every mention of the site's path hidden.
std::string MaskSite(std::string_view text, std::string_view site);
// The same error with its sentence and evidence lines masked; a plain
// error keeps its chain under the masked text.
base::Err MaskSiteErr(const base::Err& err, std::string_view site);

// Unpacks the release tarball into work. Every entry must lie in
// "quorvane/", be a regular file or a folder, and stay within 20000
// entries and 3 GiB of file data; the error's text is the refusal's
// reason. Files written before a refusal stay, whole, for the caller to
// remove; the refused entry leaves nothing.
base::Status UnpackRelease(const std::string& tarball, const std::string& work);

// Starts the installer as a transient unit and watches it; returns only
// with a failure (the install ends with this daemon's restart, which ends
// ctx). The installer removes its work folder, two levels above it, when
// it ends.
base::Status SystemdRun(const base::Context& ctx, const std::string& unit, const std::string& site,
                        const std::string& installer);
// The programs and the period SystemdRun uses.
struct SystemdTools {
  std::string run = "systemd-run";
  std::string ctl = "systemctl";
  std::chrono::milliseconds every{5000};
};
base::Status SystemdRunWith(const base::Context& ctx, const SystemdTools& tools, const std::string& unit,
                            const std::string& site, const std::string& installer);

// Where systemd is not the init: the installer runs as this daemon's child
// with the same command and environment as in the unit, bound to ctx, and
// its end is reported the way the unit's would be. An installer that
// restarts this daemon ends with it, so a real install needs the unit.
base::Status InstallerAsChild(const base::Context& ctx, const std::string& unit, const std::string& site,
                              const std::string& installer);

}  // namespace qv::daemon
