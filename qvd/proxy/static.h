// Static sites: the handlers that serve a published website's files. The
// daemon serves StaticSites on its static-site socket, which a separate
// front reaches through the placeholder address of StaticUpstream
// (proxy.h); the front inside the daemon and the previews send the same
// answers from the proxy's own loops (static_answer.h).
//
// Every path is resolved inside the site's folder, which nothing can leave
// (also not through a symbolic link); hidden names, doubled or encoded
// slashes and anything but a regular file answer 404. A rewrite applies only
// when no file matches the path.
//
// A site's folder is opened once per thread and kept (a few at a time): a
// path given as a site's folder must name the same folder for as long as
// it is given, as a published release's output does. Its contents may
// change, but the folder must be the daemon's own copy, holding only
// folders, regular files and links (a release's output): its entries are
// opened directly, without first making sure no device or pipe is there.
// Its small files are kept open too, each served only while its path still
// names that very file, unchanged.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/http/server.h"
#include "base/result.h"
#include "qvd/proxy/paths.h"

namespace qv::proxy {

// A site's output folder and its rewrites.
struct Site {
  std::string folder;
  std::vector<Rewrite> rewrites;
};

using FolderFunc = std::function<base::Result<std::string>()>;
using SiteFunc = std::function<base::Result<Site>()>;
using SiteLookup = std::function<base::Result<Site>(const std::string& app)>;

// Serves the files below the folder that folder gives (asked on every
// request; an error answers 404), with the rewrites.
qv::http::StreamHandler Static(FolderFunc folder, std::vector<Rewrite> rewrites);

// Serves the site that site gives, asked on every request.
qv::http::StreamHandler StaticSite(SiteFunc site);

// The static-site server's handler: "/<app>/<path>" is <path> of the site
// that lookup gives for <app>.
qv::http::StreamHandler StaticSites(SiteLookup lookup);

// The content type of a file by its name's extension, "" when unknown.
std::string TypeByExtension(std::string_view name);

// The content type of data (at most its first 512 bytes count).
std::string SniffType(std::string_view data);

}  // namespace qv::proxy
