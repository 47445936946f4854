// File storage calls through the Backend gateway: the answers while storage
// is off or asleep, the disk room an upload reserves and spends as it
// streams, the headers the storage service reads, and what its answer
// changes of the app's disk use.
#include "cmd/qvd/daemon/hosted/gateway/gateway_storage.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "base/hex.h"
#include "base/json_value.h"
#include "base/text.h"
#include "cmd/qvd/daemon/run/disk_use.h"
#include "cmd/qvd/daemon/hosted/gateway/gateway_call.h"

namespace qv::daemon {

namespace {

constexpr int64_t kMiB = 1 << 20;
constexpr int64_t kGiB = int64_t{1} << 30;
constexpr std::string_view kS3 = "/storage/v1/s3/";
constexpr std::string_view kObject = "/storage/v1/object/";

// A path whose escapes are malformed is used as it came, so the tests below still have text to
// match. Because decoding comes first, "/storage/v1/object/b%2Ff" reads as bucket b and file f.
std::string Decoded(const http::Request& r) {
  return base::PercentUnescape(r.path).value_or(r.path);
}

bool HasKey(const std::vector<std::pair<std::string, std::string>>& q, std::string_view key) {
  return std::any_of(q.begin(), q.end(), [&](const auto& kv) { return kv.first == key; });
}

// The header names an S3 signature covers, in lower case.
std::vector<std::string> SignedHeaders(const http::Request& r) {
  // The query's list is taken first, as presigned URLs carry it there; the Authorization header is
  // read only if the query gave nothing.
  std::string list;
  for (const auto& [k, v] : ParseQuery(r.query))
    if (k == "X-Amz-SignedHeaders") {
      list = v;
      break;
    }
  if (list.empty()) {
    const std::string auth = r.headers.Get("Authorization");
    if (auto at = auth.find("SignedHeaders="); at != std::string::npos) {
      // The 14 is the length of "SignedHeaders=". From "SignedHeaders=host;x-amz-date,
      // Signature=00" the cut at the comma leaves "host;x-amz-date".
      list = auth.substr(at + 14);
      list = list.substr(0, list.find(','));
    }
  }
  std::vector<std::string> out;
  std::string lower = base::Lower(base::TrimSpace(list));
  size_t i = 0;
  // Without the test for an empty list, the "<=" would yield one empty name for a request that
  // signs nothing.
  while (i <= lower.size() && !lower.empty()) {
    size_t j = lower.find(';', i);
    if (j == std::string::npos) j = lower.size();
    out.push_back(lower.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

}  // namespace

std::vector<std::pair<std::string, std::string>> ParseQuery(std::string_view q) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!q.empty()) {
    std::string_view pair = q.substr(0, q.find('&'));
    // The last pair has no "&" after it, so its size plus one would step past the end; the min
    // keeps remove_prefix within the view.
    q.remove_prefix(std::min(q.size(), pair.size() + 1));
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    // A pair without "=" is a key with an empty value: "?delete" becomes ("delete", ""), which is
    // how S3DeleteUntyped finds it.
    auto eq = pair.find('=');
    auto k = base::PercentUnescape(pair.substr(0, eq), base::Plus::kSpace);
    auto v = base::PercentUnescape(eq == std::string_view::npos ? "" : pair.substr(eq + 1), base::Plus::kSpace);
    if (k && v) out.emplace_back(std::move(*k), std::move(*v));
  }
  return out;
}

std::string EncodeQuery(std::vector<std::pair<std::string, std::string>> q) {
  std::stable_sort(q.begin(), q.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out;
  for (const auto& [k, v] : q) {
    if (!out.empty()) out += '&';
    out += base::PercentEscape(k, base::Plus::kSpace) + "=" + base::PercentEscape(v, base::Plus::kSpace);
  }
  return out;
}

int64_t StorageWireSize(const http::Request& r) {
  // A length past what any disk holds is still a declared one: cast, it
  // would read as undeclared and be let in to stream.
  if (r.content_length)
    return static_cast<int64_t>(std::min<uint64_t>(*r.content_length, std::numeric_limits<int64_t>::max()));
  auto n = http::ParseLength(r.headers.Get("X-Amz-Decoded-Content-Length"));
  // A decoded length that is absent, unreadable or past 2^50 counts as undeclared, so the upload
  // reserves nothing up front and pays for its room piece by piece.
  if (!n || *n > (uint64_t{1} << 50)) return -1;
  const auto d = static_cast<int64_t>(*n);
  // For 6400 decoded bytes this is 6400 + 100 + 4096 = 10596.
  return d + d / 64 + 4096;
}

bool StorageCreates(const http::Request& r) {
  const bool put = r.method == "PUT", post = r.method == "POST";
  if (!put && !post) return false;
  const std::string path = Decoded(r);
  if (path.starts_with(kS3)) {
    // With the outer slashes trimmed, "b/" has none left and is a bucket, not an object; "b/k"
    // still has one and makes a file.
    std::string_view rest = base::Trim(std::string_view(path).substr(kS3.size()), "/");
    return put && rest.find('/') != std::string_view::npos;
  }
  if (path == "/storage/v1/upload/resumable" || path == "/storage/v1/upload/resumable/") return post;
  // This rule and the next must come before the general object rule, whose list turns down
  // "upload" and "copy" as first segments.
  if (path.starts_with("/storage/v1/object/upload/sign/")) return put;
  if (path == "/storage/v1/object/copy") return post;
  if (!path.starts_with(kObject)) return false;
  std::string_view rest = std::string_view(path).substr(kObject.size());
  auto slash = rest.find('/');
  if (slash == std::string_view::npos) return false;
  // These first segments are operations, not buckets: a POST to object/list/b lists b and makes no
  // file.
  static constexpr std::string_view kNotObjects[] = {"list", "move",   "sign",   "copy",
                                                     "info", "public", "upload", "authenticated"};
  std::string_view first = rest.substr(0, slash);
  return std::find(std::begin(kNotObjects), std::end(kNotObjects), first) == std::end(kNotObjects);
}

bool S3DeleteUntyped(const http::Request& r) {
  if (r.method != "POST") return false;
  const std::string path = Decoded(r);
  if (!path.starts_with(kS3)) return false;
  std::string_view bucket = std::string_view(path).substr(kS3.size());
  // One closing slash is allowed, so "bucket/" and "bucket" are the same; "bucket/key" is turned
  // away by the next line.
  if (bucket.ends_with('/')) bucket.remove_suffix(1);
  if (bucket.empty() || bucket.find('/') != std::string_view::npos) return false;
  if (!HasKey(ParseQuery(r.query), "delete") || r.headers.Has("Content-Type")) return false;
  // If the signature covers content-type, adding one would break it, so such a request isn't
  // counted as untyped.
  auto signed_headers = SignedHeaders(r);
  return std::find(signed_headers.begin(), signed_headers.end(), "content-type") == signed_headers.end();
}

std::string LeftText(int64_t n) {
  // One GiB or more shows one decimal, as 3 << 29 gives "1.5 GB". Less is cut down to whole MB, so
  // 1048575 bytes read as "0 MB", and a negative room does too.
  if (n >= kGiB) return fmt::format("{:.1f} GB", static_cast<double>(n) / static_cast<double>(kGiB));
  return std::to_string(std::max<int64_t>(n, 0) / kMiB) + " MB";
}

void Gateway::StorageDown(Call& c, bool open) {
  // Tested before the wake hook, so a call never wakes storage that is switched off.
  if (c.db.storage_off) return GwAnswer(c.x, c.cors, 503, "File storage is off for this app.");
  if (u_.storage_wake && u_.storage_wake(c.app, !open)) {
    http::Headers h = c.cors;
    h.Set("Retry-After", "5");
    return GwAnswerWith(c.x, std::move(h), 503, "File storage is starting. Try again in a few seconds.");
  }
  // Only a call let in without a key gets the 404, and only after the wake hook has declined; a
  // keyed caller is told to try again.
  if (open && !c.db.storage) return GwAnswer(c.x, c.cors, 404, "Not found");
  http::Headers h = c.cors;
  h.Set("Retry-After", "30");
  GwAnswerWith(c.x, std::move(h), 503, "File storage isn't running right now. Try again in a moment.");
}

// Reserves the room for an upload and sets the hop's body reader. On false the caller has already
// been answered with a 413, and the request must not be forwarded.
bool Gateway::StorageBody(Call& c, AtEnd& settle, Hop& hop) {
  DiskUse& disk = u_.disk;
  const std::string& app = c.app;
  const int64_t limit = c.disk_mb * kMiB;
  // A failed measurement is only logged: the upload is still judged by ReserveDisk below.
  if (auto used = disk.DiskUseNow(app); !used) u_.log.Logf("qvd: measure {}'s disk: {}", app, used.error().Message());
  const int64_t wire = StorageWireSize(c.r);
  const DiskUse::Room room = disk.ReserveDisk(app, limit, std::max<int64_t>(wire, 0));
  // Set even when the upload fits, since the body reader can still run over the limit later and
  // the answer then needs this text.
  c.room_message = "The file is too large: this app has " + LeftText(room.room) + " of disk left.";
  hop.too_large = c.room_message;
  if (!room.fits) {
    http::Headers h = c.cors;
    // The body was never read, so the connection can't serve another request.
    h.Set("Connection", "close");
    GwAnswerWith(c.x, std::move(h), 413, c.room_message);
    return false;
  }
  auto counted = std::make_shared<CountedBody>();
  counted->allow = wire;
  if (wire >= 0) {
    // A declared upload has its room reserved already, so counting a piece can't fail. An
    // undeclared one asks TakeDisk for each piece and may be refused midway.
    counted->add = [&disk, app](int64_t n) {
      disk.SentDisk(app, n);
      return true;
    };
  } else {
    counted->add = [&disk, app, limit](int64_t n) { return disk.TakeDisk(app, limit, n); };
  }
  c.counted = counted;
  // What was reserved and never came goes back; what came for an answer
  // that stored nothing leaves the app's use again.
  settle.Set([&disk, app, counted, &c] {
    // Declared 2000, all sent, refused with a 403: the refund is 0 and the 2000 counted bytes are
    // taken off again. Declared 2000 but cut at 500: 1500 go back as unused reservation and the
    // 500 are taken off. This reads c at the end, so c must outlive settle.
    const int64_t n = counted->n.load();
    if (counted->allow >= 0) disk.RefundDisk(app, counted->allow - n);
    if (!c.stored) disk.AddDiskUse(app, -n);
  });
  if (c.r.content_length || c.r.headers.Has("Transfer-Encoding")) {
    hop.body = [&x = c.x, counted](char* buf, size_t n) -> base::Result<size_t> {
      if (counted->allow >= 0) {
        // A declared size is exactly what is taken: one byte more fails.
        const int64_t left = counted->allow - counted->n.load();
        // With 10 bytes left this asks for 11, so an overlong body shows itself as one byte too
        // many instead of passing as complete.
        n = std::min<size_t>(n, static_cast<size_t>(std::max<int64_t>(left, 0)) + 1);
      }
      auto got = x.Read(buf, n);
      if (!got) return base::Wrap(ErrGatewayCallerGone, got.error().Message());
      if (*got == 0) return size_t{0};
      const auto k = static_cast<int64_t>(*got);
      if (counted->allow >= 0 && counted->n.load() + k > counted->allow) return ErrGatewayOverLimit;
      if (!counted->add(k)) return ErrGatewayOverLimit;
      // Added only after the piece was accepted, so settle never gives back bytes that were
      // refused.
      counted->n += k;
      return *got;
    };
    hop.body_size = c.r.content_length;
  }
  return true;
}

void Gateway::StorageHeaders(Call& c, http::Headers& out) {
  out.Set("X-Forwarded-Host", c.r.headers.Get("Host"));
  std::string proto = c.r.headers.Get("X-Forwarded-Proto");
  out.Set("X-Forwarded-Proto", proto.empty() ? "https" : proto);
  if (S3DeleteUntyped(c.r)) out.Set("Content-Type", "application/xml");
}

void Gateway::StorageHop(Call& c, Hop& hop) {
  hop.answer = [this, &c](http::Response& head) -> base::Status {
    c.stored = head.status < 300;
    // How much a delete frees isn't known here, so the figure is marked stale rather than lowered.
    if (c.r.method == "DELETE" && c.stored) u_.disk.StaleDiskUse(c.app);
    if (c.stored && StorageCreates(c.r)) {
      // Without the hook the app counts as not imaged. A new 1000-byte file then costs 1000 +
      // 12288 = 13288 bytes, the 1000 having been counted as they streamed.
      const bool imaged = u_.storage_imaged && u_.storage_imaged(c.app);
      u_.disk.AddDiskUse(c.app, imaged ? 1024 : 12288);
    }
    if (u_.storage_full) {
      const int64_t sent = c.counted ? c.counted->n.load() : 0;
      if (auto left = u_.storage_full(c.app, c.r, head.status, sent)) return base::Err::Make<StorageFull>(*left);
    }
    return base::Ok();
  };
  // The storage service tells some missing things as a 400 whose body says
  // 404: the caller is told 404.
  hop.hold = [](const http::Response& head) {
    if (head.status != 400 || !head.headers.Get("Content-Type").starts_with("application/json")) return false;
    const std::string cl = head.headers.Get("Content-Length");
    // A JSON 400 without a length is held too; a declared one only up to 4096 bytes.
    if (cl.empty()) return true;
    auto n = http::ParseLength(cl);
    return n && *n <= 4096;
  };
  hop.held = [](http::Response& head, std::string_view first) {
    // Parsing with exceptions off gives a non-object for broken or cut JSON, and the 400 then
    // stands.
    auto v = base::json::Value::parse(first, nullptr, false);
    if (!v.is_object() || !v.contains("statusCode")) return;
    const auto& code = v["statusCode"];
    // The code may come as text or as a number. Only the status changes; the body goes on as it
    // was.
    if ((code.is_string() && code.get<std::string>() == "404") || (code.is_number() && code.get<double>() == 404))
      head.status = 404;
  };
  hop.hold_limit = 4097;
}

}  // namespace qv::daemon
