// Sending a packed archive to another server in numbered parts, each tried
// again when the connection or the server fails, then waiting while the
// server unpacks it. A server without parts gets the whole archive in one
// request, streamed from the file.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/fd.h"
#include "core/remotes/pack.h"
#include "core/remotes/remotes.h"
#include "core/remotes/fields.h"

namespace qv::remotes {

using base::Err;
using base::Result;
namespace json = base::json;
using namespace std::chrono_literals;

namespace {

// The first try counts, so a call that keeps failing is made 5 times with 4 pauses of 3 s between.
constexpr int kPartTries = 5;
constexpr auto kPartRetryWait = 3s;
constexpr auto kPartTimeout = 300s;
constexpr auto kUnpackWait = std::chrono::minutes(30);
constexpr auto kPollEvery = 2s;
constexpr auto kCallTimeout = 60s;

// Loops because pread may return less than asked. It takes its own offset, so the descriptor's
// position neither matters nor moves. length must not be negative, since the cast would turn it
// into a huge size; 0 gives an empty string without a read.
Result<std::string> ReadAt(int fd, int64_t offset, int64_t length) {
  std::string buf(static_cast<size_t>(length), '\0');
  size_t done = 0;
  while (done < buf.size()) {
    ssize_t n = ::pread(fd, buf.data() + done, buf.size() - done, static_cast<off_t>(offset + static_cast<int64_t>(done)));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::SysErr("read the archive", errno);
    if (n == 0) return base::New("remotes: the archive is shorter than it was");
    done += static_cast<size_t>(n);
  }
  return buf;
}


}  // namespace

Result<json::Value> Client::Upload(int fd, int64_t size) {
  auto pause = [this](std::chrono::milliseconds d) {
    if (sleep) {
      sleep(d);
    } else {
      std::this_thread::sleep_for(d);
    }
  };
  auto clock = [this] { return now ? now() : std::chrono::steady_clock::now(); };
  // Tries one call again on no answer, 429 and 500 and above.
  auto again = [&](const std::function<Sent()>& call) -> Err {
    Sent s;
    for (int t = 1;; ++t) {
      s = call();
      // Ends on success, on the last try, or on an answer that asking again won't change: 413
      // returns at once, while 503, 429 or status 0 go round again.
      if (!s.err || t == kPartTries || (s.status != 0 && s.status < 500 && s.status != 429)) return s.err;
      pause(kPartRetryWait);
    }
  };

  json::Value parts;
  const std::string start = json::Marshal(json::Value({{"size", size}}));
  Sent st = Send("POST", "uploads/parts", "application/json", start, kCallTimeout, &parts);
  if (st.err) {
    // Just 404 and 403 lead to the single request. Another failure, such as 401, is returned as it
    // is, with nothing to delete because no upload was begun.
    if (st.status != 404 && st.status != 403) return st.err;
    // The whole archive in one request, read from the file as it goes out.
    int64_t at = 0;
    BodySource whole;
    whole.size = static_cast<uint64_t>(size);
    whole.read = [fd, size, &at](char* buf, size_t n) -> Result<size_t> {
      // Stops at size even if the file has grown: with size 10 and at 8, a 4-byte buffer gets 2
      // bytes, and the next call returns 0.
      const size_t want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(n), size - at));
      if (want == 0) return size_t{0};
      for (;;) {
        ssize_t got = ::pread(fd, buf, want, static_cast<off_t>(at));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return base::SysErr("read the archive", errno);
        if (got == 0) return base::New("remotes: the archive is shorter than it was");
        at += got;
        return static_cast<size_t>(got);
      }
    };
    json::Value up;
    Sent one = SendFrom("POST", "uploads", "application/x-tar", whole, 0ms, &up);
    if (one.err) return one.err;
    return up;
  }
  const std::string id = Str(parts, "id");
  const std::string base = "uploads/parts/" + PathEscape(id);
  // Deletes the upload begun on the server and hands back the error it was given. The outcome of
  // the DELETE is dropped so that it can't hide the cause.
  auto give_up = [&](Err e) -> Err {
    (void)Send("DELETE", base, "application/json", "", kCallTimeout, nullptr);
    return e;
  };
  const int64_t part_size = Num(parts, "part_size");
  const int64_t count = Num(parts, "parts");
  if (part_size <= 0 && size > 0) return give_up(base::New("remotes: the server named no part size"));
  for (int64_t n = 0; n < count; ++n) {
    const int64_t offset = n * part_size;
    // The last part may be short: size 10 with part_size 4 gives 4, 4 and 2. A fourth part would
    // start at 12, get length -2 and be refused below.
    const int64_t length = std::min(part_size, size - offset);
    if (length < 0) return give_up(base::New("remotes: the server asked for more parts than the archive has"));
    auto bytes = ReadAt(fd, offset, length);
    if (!bytes) return give_up(bytes.error());
    const std::string path = fmt::format("{}/{}", base, n);
    if (Err e = again([&] { return Send("PUT", path, "application/octet-stream", *bytes, kPartTimeout, nullptr); })) {
      return give_up(e);
    }
  }
  // The reply replaces parts, so the loop below judges the state in this answer before it polls
  // for another.
  if (Err e = again([&] { return Send("POST", base + "/done", "application/json", "", kCallTimeout, &parts); })) {
    return give_up(e);
  }
  const auto deadline = clock() + kUnpackWait;
  while (true) {
    const std::string state = Str(parts, "state");
    if (state == "ready") {
      auto it = parts.find("upload");
      if (it == parts.end() || !it->is_object()) return give_up(base::New("the server's answer names no upload"));
      // The one way out of this loop that leaves the upload on the server, since the caller is
      // about to use it.
      return *it;
    }
    if (state == "failed") {
      auto it = parts.find("error");
      errors::Error e;
      if (it != parts.end() && it->is_object() && json::Unmarshal(json::Marshal(*it), e, json::Mode::kLenient)) {
        e.sentence = Printable(e.sentence);
        return give_up(AsErr(std::move(e)));
      }
      return give_up(base::New("the server couldn't unpack the upload"));
    }
    // Checked after the state, so an answer of ready or failed still counts when it comes past the
    // deadline.
    if (clock() >= deadline) {
      return give_up(Err::Make<Refusal>(0, "The server is still unpacking the upload. Try again in a few minutes."));
    }
    pause(kPollEvery);
    if (Err e = again([&] { return Send("GET", base, "application/json", "", kCallTimeout, &parts); })) {
      return give_up(e);
    }
  }
}

Result<json::Value> Client::UploadPath(const std::string& source) {
  QV_ASSIGN(Packed p, Pack(source));
  auto up = Upload(p.f.Get(), p.size);
  // Runs whether the upload worked or not, which is why the result waits in up instead of being
  // returned directly.
  p.Remove();
  return up;
}

void Client::ReleaseUpload(const std::string& id) {
  (void)Send("DELETE", "uploads/" + PathEscape(id), "application/json", "", kCallTimeout, nullptr);
}

}  // namespace qv::remotes
