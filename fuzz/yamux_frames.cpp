// The relay tunnel's yamux frames as the peer sends them: a server session
// reads the input as its transport's bytes (stream opens, data against the
// windows, window updates, pings, go-aways, resets, half-closes), the
// streams the peer opened are accepted and read, and the session ends at
// the input's end.
#include <atomic>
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
  void AsyncWrite(const void*, std::size_t size, Handler h) override {
    boost::asio::post(qv::tunnel::Loop(), [h = std::move(h), size] { h({}, size); });
  }
  void Close() override {}
  std::string LocalAddr() const override { return "127.0.0.1:1"; }
  std::string RemoteAddr() const override { return "127.0.0.1:2"; }
  void SetReadDeadline(Time) override {}
  void SetWriteDeadline(Time) override {}

 private:
  std::string in_;
  size_t off_ = 0;  // reads come one after the other, never two at once
};

// One read of a stream, waited for: 0 at its end or on an error.
size_t ReadSome(Stream& s, char* p, size_t n) {
  std::promise<size_t> got;
  s.AsyncRead(p, n, [&got](std::error_code ec, size_t k) { got.set_value(ec ? 0 : k); });
  return got.get_future().get();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace std::chrono_literals;
  qv::tunnel::yamux::Options o;
  o.keepalive = false;
  o.accept_backlog = 16;
  auto s = qv::tunnel::yamux::Session::Server(std::make_shared<Feed>(std::string(qv::fuzz::Bytes(data, size))), o);
  char buf[65536];
  for (int i = 0; i < 64; i++) {
    auto ctx = qv::base::Context::WithTimeout(qv::base::Context::Background(), 20ms);
    auto st = s->Accept(ctx.ctx);
    if (!st) break;
    for (int j = 0; j < 64; j++) {
      if (ReadSome(**st, buf, sizeof buf) == 0) break;
    }
    (*st)->Close();
  }
  for (int i = 0; i < 200 && !s->Closed(); i++) std::this_thread::sleep_for(1ms);
  s->Close();
  return 0;
}
