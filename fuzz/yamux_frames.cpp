// The relay tunnel's yamux frames as the peer sends them: a server session
// reads the input as its transport's bytes (stream opens, data against the
// windows, window updates, pings, go-aways, resets, half-closes), the
// streams the peer opened are accepted and read, and the session ends at
// the input's end.
//
// What must hold, read against the frames as the input lays them out: what
// a stream gives its reader is the data of that stream's own frames, in
// order, from a frame's start on, never another stream's bytes or a
// header's; a stream is accepted only where the peer opened it; and every
// frame the session writes is well formed and answers a frame it read (a
// window update or reset of a stream the peer opened, a ping's answer with
// the ping's value).
#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <chrono>
#include <cstring>
#include <future>
#include <thread>

#include <boost/asio/post.hpp>

#include "fuzz/fuzz.h"
#include "base/context.h"
#include "qvd/frontdoor/relay/tunnel/loop.h"
#include "qvd/frontdoor/relay/tunnel/yamux.h"

namespace {

using qv::frontdoor::Stream;

// A transport that reads the input in reads of the sizes asked for and
// takes every write; each completes on the tunnel's loop, as a socket's.
class Feed final : public Stream {
 public:
  explicit Feed(std::string in) : in_(std::move(in)) {}
  void AsyncRead(void* data, std::size_t size, Handler h) override {
    size_t n = std::min(size, in_.size() - off_);
    std::memcpy(data, in_.data() + off_, n);
    off_ += n;
    boost::asio::post(qv::tunnel::Loop(), [h = std::move(h), n] {
      h(n == 0 ? qv::frontdoor::ErrEOF() : std::error_code(), n);
    });
  }
  void AsyncWrite(const void* data, std::size_t size, Handler h) override {
    {
      std::lock_guard lk(mu_);
      out_.append(static_cast<const char*>(data), size);
    }
    boost::asio::post(qv::tunnel::Loop(), [h = std::move(h), size] { h({}, size); });
  }
  void Close() override {}
  std::string LocalAddr() const override { return "127.0.0.1:1"; }
  std::string RemoteAddr() const override { return "127.0.0.1:2"; }
  void SetReadDeadline(Time) override {}
  void SetWriteDeadline(Time) override {}
  std::string Written() {
    std::lock_guard lk(mu_);
    return out_;
  }

 private:
  std::mutex mu_;
  std::string out_;
  std::string in_;
  size_t off_ = 0;  // reads come one after the other, never two at once
};

// One read of a stream, waited for: 0 at its end or on an error.
size_t ReadSome(Stream& s, char* p, size_t n) {
  std::promise<size_t> got;
  s.AsyncRead(p, n, [&got](std::error_code ec, size_t k) { got.set_value(ec ? 0 : k); });
  return got.get_future().get();
}

uint32_t Get32(const unsigned char* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

struct Header {
  uint8_t version, type;
  uint16_t flags;
  uint32_t id, length;
};
Header HeaderAt(std::string_view in, size_t at) {
  auto p = reinterpret_cast<const unsigned char*>(in.data() + at);
  return {p[0], p[1], uint16_t(p[2] << 8 | p[3]), Get32(p + 4), Get32(p + 8)};
}

// The input as frames, up to the first one no session reads on from.
struct Frames {
  std::map<uint32_t, std::string> data;                 // each stream's frames' data, one after the other
  std::map<uint32_t, std::vector<size_t>> starts;       // where each of its frames begins in that
  std::set<uint32_t> opened;                            // streams the peer opened
  std::set<uint32_t> pings;                             // the values of its pings
};
Frames Lay(std::string_view in) {
  Frames f;
  for (size_t at = 0; at + 12 <= in.size();) {
    Header h = HeaderAt(in, at);
    at += 12;
    if (h.version != 0 || h.type > 3) break;
    if (h.type == 2 && (h.flags & 1)) f.pings.insert(h.length);
    if (h.type > 1) continue;
    if (h.flags & 1) f.opened.insert(h.id);
    if (h.type == 1) continue;
    size_t n = std::min<size_t>(h.length, in.size() - at);
    f.starts[h.id].push_back(f.data[h.id].size());
    f.data[h.id].append(in.substr(at, n));
    at += n;
  }
  return f;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace std::chrono_literals;
  qv::tunnel::yamux::Options o;
  o.keepalive = false;
  o.accept_backlog = 16;
  const std::string_view in = qv::fuzz::Bytes(data, size);
  const Frames frames = Lay(in);
  auto feed = std::make_shared<Feed>(std::string(in));
  auto s = qv::tunnel::yamux::Session::Server(feed, o);
  char buf[65536];
  for (int i = 0; i < 64; i++) {
    auto ctx = qv::base::Context::WithTimeout(qv::base::Context::Background(), 20ms);
    auto st = s->Accept(ctx.ctx);
    if (!st) break;
    const uint32_t id = (*st)->ID();
    if (!frames.opened.count(id)) qv::fuzz::Fail("a stream accepted that the peer never opened: " + std::to_string(id));
    std::string got;
    for (int j = 0; j < 64; j++) {
      size_t n = ReadSome(**st, buf, sizeof buf);
      if (n == 0) break;
      got.append(buf, n);
    }
    (*st)->Close();
    if (got.empty()) continue;
    auto d = frames.data.find(id);
    bool theirs = false;
    if (d != frames.data.end())
      for (size_t start : frames.starts.at(id))
        if (d->second.compare(start, got.size(), got) == 0 && d->second.size() - start >= got.size()) {
          theirs = true;
          break;
        }
    if (!theirs) qv::fuzz::Fail("stream " + std::to_string(id) + " gave bytes that are not its frames' data");
  }
  for (int i = 0; i < 200 && !s->Closed(); i++) std::this_thread::sleep_for(1ms);
  s->Close();
  // What the session wrote: window updates and resets of the peer's
  // streams, answers to its pings; never data (nothing here writes any).
  const std::string out = feed->Written();
  for (size_t at = 0; at + 12 <= out.size(); at += 12) {
    Header h = HeaderAt(out, at);
    if (h.version != 0) qv::fuzz::Fail("the session wrote a frame of another version");
    if (h.type == 1) {
      if (!frames.opened.count(h.id)) qv::fuzz::Fail("a window update of a stream the peer never opened");
    } else if (h.type == 2) {
      if (h.flags != 2 || !frames.pings.count(h.length)) qv::fuzz::Fail("a ping answer to no ping of the peer's");
    } else {
      qv::fuzz::Fail("the session wrote a frame of type " + std::to_string(h.type));
    }
  }
  if (out.size() % 12 != 0) qv::fuzz::Fail("the session wrote part of a frame");
  return 0;
}
