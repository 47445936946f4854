/*
 * Keeps whole 200 answers for public files in memory under app and path, and answers later GET and
 * HEAD requests from them. A request takes the app's generation from Gen before it goes out,
 * offers the answer's head to Keep and feeds the body to the Tee it gets; the Tee ends in Put,
 * which stores the copy or just frees its room. Body bytes count in inflight_ while copied and in
 * bytes_ once stored, and Reserve holds the sum to the budget by dropping entries from the list's
 * tail. Write and Drop move the generation on, so Put refuses copies begun earlier. Methods ending
 * in Locked need mu_ held.
 */
#include "cmd/qvd/daemon/hosted/gateway/gateway_cache.h"

#include <optional>

#include "base/hex.h"
#include "base/http/server.h"
#include "base/text.h"

namespace qv::daemon {

namespace {

// The headers of a service's answer that a kept copy carries.
constexpr std::string_view kGwCacheHeaders[] = {"Content-Type",  "Content-Disposition", "Etag",
                                                "Last-Modified", "Cache-Control",       "X-Robots-Tag",
                                                "Accept-Ranges", "Vary",                "Access-Control-Expose-Headers"};

// The NUL keeps app and path apart, so no two pairs run together into one key. The path is used as
// sent, so two escaped spellings of it are two entries; the method is left out, so a HEAD finds
// what a GET stored.
std::string KeyOf(const std::string& app, const http::Request& req) { return app + '\0' + req.path; }

// Only the values are lowered, so word must be lower case: "no-store" is found in "public,
// No-Store".
bool AnyHas(const std::vector<std::string>& values, std::string_view word) {
  for (const auto& v : values)
    if (base::Lower(v).find(word) != std::string::npos) return true;
  return false;
}

}  // namespace

struct GwCache::Stored {
  std::string app;
  // Repeated here so that RemoveLocked can clear the maps from the list node alone.
  std::string key;
  http::Headers header;
  std::string body;
  // Empty when Last-Modified was missing or didn't parse; If-Modified-Since is then never weighed.
  std::optional<time_t> mod_time;
  std::chrono::system_clock::time_point until;
};

struct GwCache::Pending {
  std::shared_ptr<Stored> entry;
  std::string buf;
  int64_t want = 0;
  uint64_t gen = 0;
  // What Put takes off inflight_ again, whether or not the copy is kept.
  int64_t reserved = 0;
};

bool GwCacheable(const http::Request& req) {
  if (req.method != "GET" && req.method != "HEAD") return false;
  // The target is looked at as well, so a "?" with nothing after it also rules the request out.
  if (!req.query.empty() || req.target.find('?') != std::string::npos) return false;
  // The prefix is tested on the unescaped path; a path that can't be unescaped is not cacheable.
  auto path = base::PercentUnescape(req.path);
  if (!path || path->rfind("/storage/v1/object/public/", 0) != 0) return false;
  return !req.headers.Has("Authorization") && !req.headers.Has("Range") && !req.headers.Has("If-Range");
}

GwCache::GwCache(int64_t budget, Clock now) : budget_(budget), now_(std::move(now)) {}
GwCache::~GwCache() = default;

// Makes the record at generation 0 on first use. Records stay for the cache's life, since a
// generation that started over could match an old copy's.
GwCache::AppGen& GwCache::AppLocked(const std::string& app) { return apps_[app]; }

// The list node goes last: e refers into it, and its key and size are needed for the maps and the
// count. A reader holding the shared pointer keeps the entry alive past this.
void GwCache::RemoveLocked(List::iterator it) {
  const auto& e = *it;
  by_.erase(e->key);
  if (auto a = apps_.find(e->app); a != apps_.end()) a->second.entries.erase(e->key);
  bytes_ -= static_cast<int64_t>(e->body.size());
  lru_.erase(it);
}

void GwCache::DropLocked(const std::string& app) {
  auto a = apps_.find(app);
  if (a == apps_.end()) return;
  // A copy of the keys, because RemoveLocked erases from the very set this would otherwise walk.
  std::vector<std::string> keys(a->second.entries.begin(), a->second.entries.end());
  for (const auto& k : keys)
    if (auto it = by_.find(k); it != by_.end()) RemoveLocked(it->second);
}

bool GwCache::Serve(const http::Request& req, http::Exchange& x, const http::Headers& extra, const std::string& app) {
  std::shared_ptr<const Stored> e;
  {
    std::lock_guard lk(mu_);
    auto it = by_.find(KeyOf(app, req));
    if (it == by_.end()) return false;
    // An entry is gone at the very instant of until, not after it. Expired entries leave only when
    // asked for here, or by eviction, replacement or a drop.
    if ((*it->second)->until <= now_()) {
      RemoveLocked(it->second);
      return false;
    }
    // Splicing moves the node without invalidating its iterator, so the one in by_ stays right.
    lru_.splice(lru_.begin(), lru_, it->second);
    e = *it->second;
  }
  http::Headers h = extra;
  for (const auto& name : kGwCacheHeaders) {
    auto values = e->header.Values(name);
    if (values.empty()) continue;
    // A kept header replaces one of the same name from extra; deleting once before adding lets
    // several kept values all go out.
    h.Del(name);
    for (auto& v : values) h.Add(std::string(name), std::move(v));
  }
  // Answered as a plain file of its own: its length, its dates and tags.
  // Without a kept type none is sent, rather than one guessed from the bytes.
  if (e->mod_time) h.Set("Last-Modified", http::HTTPDate(*e->mod_time));
  const std::string etag = e->header.Get("Etag");
  bool not_modified = false;
  // If-None-Match decides alone when present: with no matching tag the file is sent in full,
  // whatever If-Modified-Since says.
  if (std::string inm = req.headers.Get("If-None-Match"); !inm.empty()) {
    not_modified = http::ETagListHas(inm, etag, true);
  } else if (e->mod_time) {
    auto since = http::ParseHTTPDate(req.headers.Get("If-Modified-Since"));
    // Equal times count as unchanged, so a caller sending back the Last-Modified it was given gets
    // a 304.
    not_modified = since && *e->mod_time <= *since;
  }
  if (not_modified) {
    h.Del("Content-Type");
    h.Del("Content-Length");
    h.Del("Content-Encoding");
    if (!etag.empty()) h.Del("Last-Modified");
    (void)x.WriteHeader(304, h);
    return true;
  }
  h.Set("Accept-Ranges", "bytes");
  h.Set("Content-Length", std::to_string(e->body.size()));
  // A failed write still returns true: the exchange has been used, and false would tell the caller
  // to answer the request another way.
  if (!x.WriteHeader(200, h)) return true;
  if (req.method != "HEAD") (void)x.Write(e->body);
  return true;
}

GwCache::Generation GwCache::Gen(const std::string& app) {
  std::lock_guard lk(mu_);
  AppGen& a = AppLocked(app);
  // Both values are read under one lock, so quiet belongs to exactly this generation.
  return {a.gen, a.writes == 0};
}

// The generation moves at both ends: from 4, the start makes it 5 and the end 6, so a copy begun
// before or during the write can't be stored after it. The returned function holds this, so the
// cache must outlive it.
std::function<void()> GwCache::Write(const std::string& app) {
  {
    std::lock_guard lk(mu_);
    AppGen& a = AppLocked(app);
    ++a.gen;
    ++a.writes;
    DropLocked(app);
  }
  auto ended = std::make_shared<bool>(false);
  return [this, app, ended] {
    std::lock_guard lk(mu_);
    // Copies of the function share the flag, so a second call can't take writes below zero.
    if (*ended) return;
    *ended = true;
    AppGen& a = AppLocked(app);
    ++a.gen;
    --a.writes;
    DropLocked(app);
  };
}

void GwCache::Drop(const std::string& app) {
  std::lock_guard lk(mu_);
  // Dropping entries alone would let a copy under way be stored afterwards; the new generation
  // makes Put refuse it.
  ++AppLocked(app).gen;
  DropLocked(app);
}

// Makes room before any byte is copied. With a budget of 300 and three entries of 100, a
// reservation of 150 drops the two oldest, leaving 100 + 150. Only stored entries can give way;
// other reservations can't.
bool GwCache::Reserve(int64_t n) {
  std::lock_guard lk(mu_);
  while (budget_ < bytes_ + inflight_ + n) {
    if (lru_.empty()) return false;
    RemoveLocked(std::prev(lru_.end()));
  }
  inflight_ += n;
  return true;
}

void GwCache::Put(std::shared_ptr<Stored> entry, std::string* body, uint64_t gen, int64_t reserved) {
  std::lock_guard lk(mu_);
  // Given back before any early return, so a refused or broken copy frees its room too.
  inflight_ -= reserved;
  if (body == nullptr) return;
  AppGen& a = AppLocked(entry->app);
  // An answer that may be older than a change is never kept.
  if (a.gen != gen || a.writes > 0) return;
  entry->body = std::move(*body);
  // Two requests may copy the same path at once; the later one replaces the earlier, which must
  // leave the maps before its key is entered again.
  if (auto old = by_.find(entry->key); old != by_.end()) RemoveLocked(old->second);
  bytes_ += static_cast<int64_t>(entry->body.size());
  a.entries.insert(entry->key);
  lru_.push_front(std::move(entry));
  // The key is read from the list because entry has been moved from.
  by_[lru_.front()->key] = lru_.begin();
  while (budget_ < bytes_ + inflight_ && !lru_.empty()) RemoveLocked(std::prev(lru_.end()));
}

// Doesn't look at the request's query or headers; GwCacheable is the test for those. Null means
// the answer passes uncached.
std::unique_ptr<GwCache::Tee> GwCache::Keep(const http::Request& req, const http::Response& head,
                                            const std::string& app, uint64_t gen) {
  if (req.method != "GET" || head.status != 200) return nullptr;
  auto length = http::ParseLength(head.headers.Get("Content-Length"));
  if (!length || *length > static_cast<uint64_t>(kGwCacheLargest)) return nullptr;
  const auto cache_control = head.headers.Values("Cache-Control");
  if (AnyHas(cache_control, "no-store") || AnyHas(cache_control, "private")) return nullptr;
  // Neither header is among the kept ones: encoded bytes would go out without their encoding
  // named, and a cookie is meant for one caller.
  if (head.headers.Has("Set-Cookie") || head.headers.Has("Content-Encoding")) return nullptr;

  auto e = std::make_shared<Stored>();
  e->app = app;
  e->key = KeyOf(app, req);
  // The life runs from the arrival of the head, not from the end of the body.
  e->until = now_() + kGwCacheLife;
  for (const auto& name : kGwCacheHeaders)
    for (auto& v : head.headers.Values(name)) e->header.Add(std::string(name), std::move(v));
  e->mod_time = http::ParseHTTPDate(head.headers.Get("Last-Modified"));
  const auto n = static_cast<int64_t>(*length);
  // The last check, so no later refusal has to give the room back; from here the Tee does that.
  if (!Reserve(n)) return nullptr;
  auto p = std::make_unique<Pending>();
  p->entry = std::move(e);
  p->buf.reserve(static_cast<size_t>(n));
  p->want = n;
  p->gen = gen;
  p->reserved = n;
  return std::unique_ptr<Tee>(new Tee(*this, std::move(p)));
}

int64_t GwCache::Bytes() const {
  std::lock_guard lk(mu_);
  return bytes_;
}

int64_t GwCache::InFlight() const {
  std::lock_guard lk(mu_);
  return inflight_;
}

size_t GwCache::Entries() const {
  std::lock_guard lk(mu_);
  return lru_.size();
}

bool GwCache::Holds(const std::string& app, const std::string& path) const {
  std::lock_guard lk(mu_);
  return by_.count(app + '\0' + path) != 0;
}

GwCache::Tee::Tee(GwCache& cache, std::unique_ptr<Pending> p) : cache_(cache), p_(std::move(p)) {}

// A Tee that goes early still frees its reservation through the cache, so the cache must outlive
// it.
GwCache::Tee::~Tee() {
  if (!finished_) Finish(false);
}

void GwCache::Tee::Add(std::string_view piece) {
  if (finished_) return;
  // Gives up before appending, so the buffer never grows past the reserved length.
  if (static_cast<int64_t>(p_->buf.size() + piece.size()) > p_->want) return Finish(false);
  p_->buf.append(piece);
  // Whole: kept now, so the next caller finds it however soon it asks.
  if (static_cast<int64_t>(p_->buf.size()) == p_->want) Finish(true);
}

void GwCache::Tee::End() {
  // Also what keeps an empty answer: with want 0 and no piece passed, Add never ran.
  if (!finished_) Finish(static_cast<int64_t>(p_->buf.size()) == p_->want);
}

void GwCache::Tee::Finish(bool keep) {
  // Add, End and the destructor all test this flag, so Put runs once and the reservation is
  // returned once.
  finished_ = true;
  cache_.Put(std::move(p_->entry), keep ? &p_->buf : nullptr, p_->gen, p_->reserved);
  // Put takes the body only when it stores it, so a refused copy's memory is released here.
  std::string().swap(p_->buf);
}

}  // namespace qv::daemon
