// The daily release check's question to the release site: which release it
// offers and whether that release's signature checks out. Nothing is
// downloaded but release.json and the signature.
#include "cmd/qvd/daemon/release_check.h"

#include <curl/curl.h>

#include <mutex>

#include "base/files.h"
#include "base/text.h"
#include "core/update/update.h"

namespace qv::daemon {

namespace {

// Asks the recorded site for release.json, then for the signature of the file it names, and yields
// a version only when both fetches, the release's own check and the signature verification pass.
// Results travel as a pair whose second half is the reason for a failure; an empty reason means
// success, so callers test that half first. Fetch gathers a response in a Sink that libcurl fills
// through Write, and SignedRelease calls it twice, each time with its own limit.
struct Sink {
  std::string body;
  size_t limit = 0;
  bool too_big = false;
};

size_t Write(char* p, size_t size, size_t n, void* user) {
  auto* s = static_cast<Sink*>(user);
  const size_t len = size * n;
  // A chunk that would pass the limit is refused whole: with a limit of 4096 and 4000 bytes held,
  // 96 more fit and 97 don't. Returning less than was offered makes libcurl abort the transfer.
  if (s->body.size() + len > s->limit) {
    s->too_big = true;
    return 0;
  }
  s->body.append(p, len);
  return len;
}

// One GET of an https address through at most 4 redirects, each to https.
// The short reason of a failure, or the body.
std::pair<std::string, std::string> Fetch(const std::string& url, size_t limit, long seconds,
                                          const ReleaseSite& site) {
  static std::once_flag init;
  std::call_once(init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  CURL* c = curl_easy_init();
  if (c == nullptr) return {"", "the site can't be reached"};
  Sink sink;
  sink.limit = limit;
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 4L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, 15L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT, seconds);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_2TLS);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, Write);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  if (!site.ca_file.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, site.ca_file.c_str());
  CURLcode rc = curl_easy_perform(c);
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(c);
  // Tested before rc, since the abort from Write also comes back as a curl error and would
  // otherwise read as a site that can't be reached.
  if (sink.too_big) return {"", "the download is bigger than an update can be"};
  if (rc == CURLE_TOO_MANY_REDIRECTS || rc == CURLE_UNSUPPORTED_PROTOCOL) {
    return {"", "the site redirected somewhere that isn't https"};
  }
  if (rc == CURLE_OPERATION_TIMEDOUT) return {"", "the site didn't answer in time"};
  if (rc != CURLE_OK) return {"", std::string("the site can't be reached (") + curl_easy_strerror(rc) + ")"};
  // curl reports CURLE_OK for a 404 or 500 as well, so the status needs its own test.
  if (status != 200) return {"", "the site answered " + std::to_string(status)};
  return {sink.body, ""};
}

}  // namespace

std::string SiteAddress(const std::string& site_file) {
  auto text = base::ReadFile(site_file, 4096);
  if (!text) return "";
  std::string s = base::TrimSpace(*text);
  while (!s.empty() && s.back() == '/') s.pop_back();
  if (s.rfind("https://", 0) != 0 || s.size() <= 8 || s.find_first_of(" \t\r\n") != std::string::npos) return "";
  return s;
}

std::pair<std::string, std::string> SignedRelease(const ReleaseSite& site) {
  const std::string base = SiteAddress(site.site_file);
  if (base.empty()) return {"", "no site was recorded at the install"};
  auto [json, why] = Fetch(base + "/release.json", 64 << 10, 30, site);
  if (!why.empty()) return {"", "QV-UPDATE-004: release.json can't be fetched: " + why};
  auto rel = update::ParseRelease(json);
  if (!rel) return {"", "QV-UPDATE-005: " + rel.error().Message()};
  // Must come before the next fetch, which puts the name from release.json into an address.
  if (auto st = rel->Check(); !st) return {"", "QV-UPDATE-005: release.json: " + st.error().Message()};
  auto [sig, sig_why] = Fetch(base + "/download/" + rel->linux_amd64.name + ".sig", 4096, 30, site);
  if (!sig_why.empty()) return {"", "its signature can't be fetched: " + sig_why};
  const std::string key = site.key.empty() ? update::PublicKey() : site.key;
  // The name, version and hash all come from release.json, so the signature is checked without the
  // release itself being fetched.
  if (auto st = update::Verify(key, rel->linux_amd64.name, rel->version, rel->linux_amd64.sha256, sig); !st) {
    return {"", rel->version + " isn't signed: " + st.error().Message()};
  }
  return {rel->version, ""};
}

}  // namespace qv::daemon
