/*
 * Wraps a libcurl easy handle for one exchange. Easy makes the handle after GlobalInit; Apply,
 * Body::Attach and StopWith then set options on it, the caller runs the transfer, and Status reads
 * the result. The Body and the Context are handed to libcurl as bare pointers, so both must
 * outlive the transfer.
 */
#include "base/curl/curl.h"

#include <mutex>

namespace qv::curl {

namespace {

size_t WriteBody(char* p, size_t size, size_t n, void* user) {
  auto* b = static_cast<Body*>(user);
  const size_t len = size * n;
  // text never grows past limit, so this can't wrap. With a limit of 10 and 8 bytes held, 5 more
  // leave room for 2: keep_cut stores those 2 and the transfer stops. A body of exactly limit
  // bytes is not over.
  const size_t room = b->limit - b->text.size();
  if (len > room) {
    if (b->keep_cut) b->text.append(p, room);
    b->over = true;
    // Any count other than len makes libcurl fail the transfer, and len is at least 1 here.
    return 0;
  }
  b->text.append(p, len);
  return len;
}

int Progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<const base::Context*>(user)->Done() ? 1 : 0;
}

}  // namespace

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

Easy::Easy() {
  GlobalInit();
  h_ = curl_easy_init();
}

Easy::~Easy() {
  if (h_ != nullptr) curl_easy_cleanup(h_);
}

List::~List() { curl_slist_free_all(l_); }

void List::Add(const std::string& line) { l_ = curl_slist_append(l_, line.c_str()); }

void Apply(CURL* h, const std::string& url, const Rules& r) {
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, r.protocols);
  if (r.redirects > 0) {
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, r.protocols);
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, r.redirects);
  } else {
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  }
  if (r.tls12) curl_easy_setopt(h, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  if (!r.ca_file.empty()) {
    curl_easy_setopt(h, CURLOPT_CAINFO, r.ca_file.c_str());
    // Without this libcurl may still find roots in its default folder beside ca_file.
    if (r.only_ca_file) curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
  }
  if (r.connect_ms > 0) curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, r.connect_ms);
  if (r.total_ms > 0) curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, r.total_ms);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
}

void Body::Attach(CURL* h) {
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &WriteBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, static_cast<void*>(this));
}

void StopWith(CURL* h, const base::Context& ctx) {
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &Progress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, static_cast<void*>(const_cast<base::Context*>(&ctx)));
  // libcurl calls the progress function only while NOPROGRESS is off.
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
}

long Status(CURL* h) {
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  return status;
}

}  // namespace qv::curl
