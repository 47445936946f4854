// The proxy's reading of request paths and of what a website's rules name:
// escapes, the static file a path names, a path leaving its mount, glob
// sources and their matching, rewrite destinations, and the gate's form.
//
// Input: a request path, NUL, a rule's source (or destination), NUL, a
// form body.
#include "fuzz/fuzz.h"
#include "base/hex.h"
#include "qvd/proxy/gate.h"
#include "qvd/proxy/paths.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qv::fuzz::Fields f(data, size);
  std::string_view path = f.Next();
  std::string_view source = f.Next();
  std::string_view form = f.Rest();

  if (auto clean = qv::proxy::CleanPath(path)) {
    // What CleanPath lets through names a file inside the website's folder:
    // relative, no empty, hidden, "." or ".." segment, no "\" or zero byte.
    const std::string& c = *clean;
    if (!c.empty() && c.front() == '/') std::abort();
    if (c.find('\0') != std::string::npos || c.find('\\') != std::string::npos) std::abort();
    size_t i = 0;
    while (i < c.size()) {
      size_t j = c.find('/', i);
      if (j == std::string::npos) j = c.size();
      // Only a final "/" may leave a segment empty (a folder's index).
      if (j == i && j + 1 != c.size()) std::abort();
      if (j > i && c[i] == '.') std::abort();
      i = j + 1;
    }
  }
  if (auto decoded = qv::base::PercentUnescape(path)) {
    (void)qv::proxy::Escapes(path, *decoded);
    (void)qv::proxy::MatchPath(source, *decoded);
  }
  (void)qv::base::PercentUnescapeLoose(path, qv::base::Plus::kSpace);
  if (qv::proxy::ValidSource(source)) {
    auto split = qv::proxy::Split(source);
    if (!split) std::abort();  // a valid source always splits
  }
  // One segment's glob on its own, as MatchPath hands them over: only a
  // well-formed one (the matching relies on it).
  if (source != "**" && source.find('/') == std::string_view::npos &&
      qv::proxy::ValidSource("/" + std::string(source))) {
    (void)qv::proxy::SegMatch(source, path);
    if (source.find('*') == std::string_view::npos) (void)qv::proxy::RunesIn(source);
  }
  (void)qv::proxy::ValidDestination(source);
  (void)qv::proxy::SafeHeader(source);
  (void)qv::proxy::ParseForm(form);
  return 0;
}
