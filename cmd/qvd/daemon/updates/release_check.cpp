// The daily release check's question to the release site: which release it
// offers and whether that release's signature checks out. Nothing is
// downloaded but release.json and the signature.
#include "cmd/qvd/daemon/updates/release_check.h"

#include "base/curl/curl.h"
#include "base/files.h"
#include "base/text.h"
#include "cmd/qvd/daemon/updates/release_fetch.h"
#include "core/update/update.h"

namespace qv::daemon {

namespace {

// One GET of an https address through at most 4 redirects, each to https.
// The short reason of a failure, or the body.
std::pair<std::string, std::string> Fetch(const std::string& url, size_t limit, long seconds,
                                          const ReleaseSite& site) {
  curl::Easy h;
  if (!h) return {"", "the site can't be reached"};
  CURL* c = h.get();
  curl::Body body(limit);
  curl::Apply(c, url,
              {.protocols = "https", .redirects = 4, .ca_file = site.ca_file, .connect_ms = 15000,
               .total_ms = seconds * 1000});
  curl_easy_setopt(c, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_2TLS);
  body.Attach(c);
  CURLcode rc = curl_easy_perform(c);
  const long status = curl::Status(c);
  if (body.over) return {"", "the download is bigger than an update can be"};
  if (rc == CURLE_TOO_MANY_REDIRECTS || rc == CURLE_UNSUPPORTED_PROTOCOL) {
    return {"", "the site redirected somewhere that isn't https"};
  }
  if (rc == CURLE_OPERATION_TIMEDOUT) return {"", "the site didn't answer in time"};
  if (rc != CURLE_OK) return {"", std::string("the site can't be reached (") + curl_easy_strerror(rc) + ")"};
  if (status != 200) return {"", "the site answered " + std::to_string(status)};
  return {std::move(body.text), ""};
}

}  // namespace

std::string SiteAddress(const std::string& site_file) {
  auto text = base::ReadFile(site_file, 4096);
  if (!text) return "";
  std::string s = base::TrimSpace(*text);
  while (!s.empty() && s.back() == '/') s.pop_back();
  // The same rule as the self-update's: a site it would refuse is none.
  return SiteOK(s) ? s : "";
}

std::pair<std::string, std::string> SignedRelease(const ReleaseSite& site) {
  const std::string base = SiteAddress(site.site_file);
  if (base.empty()) return {"", "no site was recorded at the install"};
  if (site.key.empty()) return {"", "no release key was recorded at the install"};
  // Where the self-update reads it: one release record for both.
  auto [json, why] = Fetch(base + "/download/release.json", 64 << 10, 30, site);
  if (!why.empty()) return {"", "QV-UPDATE-004: release.json can't be fetched: " + why};
  auto rel = update::ParseRelease(json);
  if (!rel) return {"", "QV-UPDATE-005: " + rel.error().Message()};
  if (auto st = rel->Check(); !st) return {"", "QV-UPDATE-005: release.json: " + st.error().Message()};
  auto [sig, sig_why] = Fetch(base + "/download/" + rel->linux_amd64.name + ".sig", 4096, 30, site);
  if (!sig_why.empty()) return {"", "its signature can't be fetched: " + sig_why};
  if (auto st = update::Verify(site.key, rel->linux_amd64.name, rel->version, rel->linux_amd64.sha256, sig); !st) {
    return {"", rel->version + " isn't signed: " + st.error().Message()};
  }
  return {rel->version, ""};
}

}  // namespace qv::daemon
