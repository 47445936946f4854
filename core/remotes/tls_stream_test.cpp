#include "core/remotes/tls_stream.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <gtest/gtest.h>

#include "core/remotes/tls_test_server.h"

namespace qv::remotes {
namespace {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using namespace std::chrono_literals;

// The caller writes more than a server that isn't reading yet takes. While
// the caller's end is open nothing is lost, however long the server waits;
// once the caller has closed it, what was left is sent for the flush limit
// only, then the connection goes, so the server, reading at last, finds
// the end before the rest.
TEST(TLSStream, ASlowServerGetsEverythingAndAClosedCallerWaitsOnlyTheFlushLimit) {
  for (const bool close_first : {false, true}) {
    SCOPED_TRACE(close_first ? "the caller closes first" : "the caller waits");
    const testing::Cert cert = testing::MakeCert();
    asio::io_context ioc;
    ssl::context sctx{ssl::context::tls_server};
    sctx.use_certificate_chain(asio::buffer(cert.cert_pem));
    sctx.use_private_key(asio::buffer(cert.key_pem), ssl::context::pem);
    asio::ip::tcp::acceptor acc(ioc, {asio::ip::address_v4::loopback(), 0});
    const int port = acc.local_endpoint().port();
    std::promise<void> full;
    std::promise<size_t> sent_all;
    auto server = std::async(std::launch::async, [&]() -> size_t {
      asio::ip::tcp::socket sock(ioc);
      acc.accept(sock);
      ssl::stream<asio::ip::tcp::socket> s(std::move(sock), sctx);
      s.handshake(ssl::stream_base::server);
      // Reads nothing until the caller can write no more, and then, when
      // the caller has closed, not before the flush limit has passed.
      full.get_future().wait();
      std::this_thread::sleep_for(close_first ? 3s : 1500ms);
      const size_t want = close_first ? SIZE_MAX : sent_all.get_future().get();
      if (want == 0) return 0;
      size_t got = 0;
      char buf[65536];
      boost::system::error_code ec;
      while (!ec && got < want) got += s.read_some(asio::buffer(buf), ec);
      return got;
    });

    // Whichever way the case ends, the server is let go.
    struct Release {
      std::promise<void>& full;
      std::promise<size_t>& sent_all;
      int fd = -1;
      bool done = false;
      ~Release() {
        if (fd >= 0) ::close(fd);
        if (done) return;
        full.set_value();
        sent_all.set_value(0);
      }
    } release{full, sent_all};
    base::TaskGroup pumps(base::Context::Background());
    auto fd = OpenTLSStream(base::Context::Background(), pumps, "127.0.0.1", std::to_string(port), cert.cert_pem, 1s);
    ASSERT_TRUE(fd) << fd.error().Message();
    release.fd = *fd;
    ::fcntl(*fd, F_SETFL, ::fcntl(*fd, F_GETFL) | O_NONBLOCK);
    const std::string chunk(64 << 10, 'x');
    size_t sent = 0;
    int refused = 0;
    for (auto until = std::chrono::steady_clock::now() + 10s; refused < 3 && std::chrono::steady_clock::now() < until;) {
      ssize_t n = ::send(*fd, chunk.data(), chunk.size(), MSG_NOSIGNAL);
      if (n > 0) {
        sent += size_t(n);
        refused = 0;
        continue;
      }
      ASSERT_EQ(errno, EAGAIN) << "the connection was dropped while the server was only slow: " << std::strerror(errno);
      ++refused;
      std::this_thread::sleep_for(100ms);
    }
    ASSERT_GT(sent, size_t{1} << 20);
    if (close_first) {
      ::close(*fd);
      release.fd = -1;
    }
    release.done = true;
    full.set_value();
    sent_all.set_value(close_first ? 0 : sent);
    ASSERT_EQ(server.wait_for(30s), std::future_status::ready) << "the server never got to the end";
    const size_t got = server.get();
    if (close_first) {
      EXPECT_LT(got, sent) << "everything was sent: the pump waited for the server to read";
      EXPECT_GT(got, size_t{0});
    } else {
      EXPECT_EQ(got, sent);
    }
  }
}

// The pump is its group's task: closing the group while the caller still
// holds its end sends what the caller wrote, ends the connection, and
// returns once the pump is done, well within the flush limit.
TEST(TLSStream, ClosingTheGroupFlushesAndWaitsForThePump) {
  const testing::Cert cert = testing::MakeCert();
  asio::io_context ioc;
  ssl::context sctx{ssl::context::tls_server};
  sctx.use_certificate_chain(asio::buffer(cert.cert_pem));
  sctx.use_private_key(asio::buffer(cert.key_pem), ssl::context::pem);
  asio::ip::tcp::acceptor acc(ioc, {asio::ip::address_v4::loopback(), 0});
  const int port = acc.local_endpoint().port();
  auto server = std::async(std::launch::async, [&]() -> std::string {
    asio::ip::tcp::socket sock(ioc);
    acc.accept(sock);
    ssl::stream<asio::ip::tcp::socket> s(std::move(sock), sctx);
    s.handshake(ssl::stream_base::server);
    std::string got;
    char buf[4096];
    boost::system::error_code ec;
    while (!ec) got.append(buf, s.read_some(asio::buffer(buf), ec));
    return got;
  });
  base::TaskGroup pumps(base::Context::Background());
  auto fd = OpenTLSStream(base::Context::Background(), pumps, "127.0.0.1", std::to_string(port), cert.cert_pem, 20s);
  ASSERT_TRUE(fd) << fd.error().Message();
  ASSERT_EQ(::send(*fd, "hello", 5, MSG_NOSIGNAL), 5);
  std::this_thread::sleep_for(200ms);
  const auto start = std::chrono::steady_clock::now();
  pumps.Close();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  ASSERT_EQ(server.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(server.get(), "hello");
  char c;
  EXPECT_EQ(::recv(*fd, &c, 1, 0), 0) << "the caller's end is still carried";
  ::close(*fd);
}

}  // namespace
}  // namespace qv::remotes
