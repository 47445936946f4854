// A static site's answer worked out apart from the server that sends it:
// the daemon's HTTP server (the static-site socket) and the proxy's own
// loops (previews, and the front inside the daemon) send the same status,
// lines and bytes from it. Included by this folder's sources only.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/http/http.h"
#include "qvd/proxy/static.h"
#include "qvd/safefs/safefs.h"

namespace qv::proxy {

// What of a request a static answer depends on: views into the request,
// which outlives the answer's making.
struct StaticAsk {
  std::string_view method;
  // The target's path as it came (escaped).
  std::string_view path;
  // The first line of each, "" when absent.
  std::string_view if_match, if_unmodified_since, if_none_match, if_modified_since, range, if_range;
};

// Files up to this size have their bytes kept with them (StaticAnswer::
// bytes), and go out with the head in one write; a larger file's bytes go
// from the page cache to the socket where the connection allows.
inline constexpr uint64_t kKeptBytesUpTo = 16 << 10;

// A piece of the body: text, then length bytes of the file from offset.
struct StaticPiece {
  std::string text;
  uint64_t offset = 0, length = 0;
};

struct StaticAnswer {
  int status = 200;
  std::optional<uint64_t> length;
  // Nothing follows the head: 304, and HEAD of a file.
  bool bodiless = false;
  // The body: one piece, or for several ranges the parts in parts.
  StaticPiece body;
  std::vector<StaticPiece> parts;
  // The file the pieces' bytes come from, when they come from one (which
  // the thread may keep open for later answers).
  std::shared_ptr<const safefs::File> file;
  // The file's whole content when it is kept in memory with it (file keeps
  // it alive); null otherwise.
  const std::string* bytes = nullptr;

  // The answer's lines written out, "Name: value\r\n" each, without the
  // length, which whoever sends the answer adds from length.
  std::string_view Lines() const { return kept.data() ? kept : std::string_view(own); }
  std::span<const StaticPiece> Pieces() const {
    if (!parts.empty()) return parts;
    if (body.text.empty() && body.length == 0) return {};
    return {&body, 1};
  }

  // The lines when they are all the file's own, worked out once for every
  // answer from it (file keeps them alive), else those of this answer.
  std::string_view kept;
  std::string own;
};

// The answer of the site that site gives (asked at most once), or of site.
StaticAnswer AnswerSite(const StaticAsk& ask, const SiteFunc& site);
StaticAnswer AnswerSite(const StaticAsk& ask, const Site& site);
// The static-site server's answer: "/<app>/<path>" is <path> of the site
// that lookup gives for <app>.
StaticAnswer AnswerSites(const StaticAsk& ask, const SiteLookup& lookup);

// Lines as Lines() gives them, one field each.
void ForEachLine(std::string_view lines, const std::function<void(std::string_view, std::string_view)>& f);

// pread of up to n bytes at off, through interruptions; false on failure.
bool ReadAt(int fd, char* buf, size_t n, uint64_t off, size_t* got);

}  // namespace qv::proxy
