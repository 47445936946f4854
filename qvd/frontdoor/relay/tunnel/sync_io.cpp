/*
 * Turns a stream's asynchronous reads and writes into calls that block the calling thread until
 * the completion handler has run. Wait starts one operation and sleeps on a future; ReadSome makes
 * one such call, while ReadExact and WriteAll repeat it over partial results. ReadFrame and
 * WriteFrame put length-prefixed control frames on top of those loops.
 */
#include "qvd/frontdoor/relay/tunnel/sync_io.h"

#include <future>

#include "qvd/frontdoor/relay/tunnel/tunnel.h"

namespace qv::tunnel {

namespace {

base::Err IOError(std::error_code ec) {
  if (ec == frontdoor::ErrEOF()) return base::New("EOF");
  return base::New(ec.message());
}

std::pair<std::error_code, size_t> Wait(bool read, frontdoor::Stream& s, char* p, size_t n) {
  // Shared, because a promise cannot be copied and the handler must keep it alive until set_value
  // has returned, even if this thread has already woken and left.
  auto pr = std::make_shared<std::promise<std::pair<std::error_code, size_t>>>();
  auto fut = pr->get_future();
  auto h = [pr](std::error_code ec, size_t got) { pr->set_value({ec, got}); };
  if (read) s.AsyncRead(p, n, h);
  else s.AsyncWrite(p, n, h);
  return fut.get();
}

}  // namespace

base::Result<size_t> ReadSome(frontdoor::Stream& s, char* p, size_t n) {
  auto [ec, got] = Wait(true, s, p, n);
  if (ec) return tl::unexpected(IOError(ec));
  return got;
}

base::Status ReadExact(frontdoor::Stream& s, char* p, size_t n) {
  while (n > 0) {
    QV_ASSIGN(size_t got, ReadSome(s, p, n));
    p += got;
    n -= got;
  }
  return {};
}

base::Status WriteAll(frontdoor::Stream& s, std::string_view data) {
  while (!data.empty()) {
    auto [ec, got] = Wait(false, s, const_cast<char*>(data.data()), data.size());
    if (ec) return tl::unexpected(IOError(ec));
    data.remove_prefix(got);
  }
  return {};
}

base::Result<std::string> ReadFrame(frontdoor::Stream& s) {
  unsigned char len[4];
  QV_TRY(ReadExact(s, reinterpret_cast<char*>(len), 4));
  uint32_t n = uint32_t(len[0]) << 24 | uint32_t(len[1]) << 16 | uint32_t(len[2]) << 8 | len[3];
  // Checked before the body is allocated, so the peer's length cannot demand a huge buffer. Length
  // bytes 00 00 01 02 give 1 * 256 + 2 = 258.
  if (n > kMaxControl) return tl::unexpected(ErrControlTooLarge);
  std::string body(n, '\0');
  QV_TRY(ReadExact(s, body.data(), n));
  return body;
}

base::Status WriteFrame(frontdoor::Stream& s, std::string_view body) {
  if (body.size() > kMaxControl) return tl::unexpected(ErrControlTooLarge);
  std::string f(4, '\0');
  uint32_t n = uint32_t(body.size());
  f[0] = char(n >> 24);
  f[1] = char(n >> 16);
  f[2] = char(n >> 8);
  f[3] = char(n);
  f.append(body);
  return WriteAll(s, f);
}

}  // namespace qv::tunnel
