/*
 * Wraps a connected socket descriptor as an asynchronous Stream and supplies the address,
 * validation and JSON helpers for the front door records. Reads, writes, closing and deadline
 * changes are posted to one shared event loop. Deadline timers run on that loop too and cancel the
 * socket; each completion then reports a timeout, issues the operation again or passes the result
 * on. ReleaseFd stays outside this path and takes the descriptor away on the caller's thread.
 */
#include "qvd/frontdoor/frontdoor.h"
#include "base/sockaddr.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>

#include <boost/asio/error.hpp>
#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <nlohmann/json.hpp>

namespace qv::frontdoor {

namespace asio = boost::asio;

std::error_code ErrEOF() { return std::make_error_code(std::errc::no_message_available); }

base::SharedLoop& TheLoop() {
  // Never destroyed, as sockets may still post to it at a program's exit.
  static base::SharedLoop* loop = new base::SharedLoop("front door");
  return *loop;
}

namespace {

// The event loop of the sockets whose own operations are used (a provider
// that reads a stream before handing it on). The proxy takes descriptors
// away and never runs here.
asio::io_context& Loop() { return TheLoop().Context(); }

// Gives "@" for a Unix socket, whatever its path, and "" when the address can't be read.
std::string SockName(int fd, bool peer) {
  sockaddr_storage ss;
  if (!base::SockAddr(fd, peer, &ss)) return "";
  if (ss.ss_family == AF_UNIX) return "@";
  return base::HostPortText(ss);
}

// End of stream comes first because Asio keeps it in a category of its own; copied into the system
// category, its number would read as an unrelated errno.
std::error_code Translate(const boost::system::error_code& ec) {
  if (!ec) return {};
  if (ec == asio::error::eof) return ErrEOF();
  return std::error_code(ec.value(), std::system_category());
}

class SocketStreamImpl : public Stream, public std::enable_shared_from_this<SocketStreamImpl> {
 public:
  explicit SocketStreamImpl(int fd) : fd_(fd), sock_(Loop()), rtimer_(Loop()), wtimer_(Loop()) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    // Asio needs the address family to adopt a descriptor, so it is read from the socket itself.
    getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
    boost::system::error_code ec;
    sock_.assign(asio::generic::stream_protocol(ss.ss_family, 0), fd, ec);
    // After a failed assign the socket object doesn't own fd, so it is closed here. With fd_ at
    // -1, later operations complete with bad_file_descriptor.
    if (ec) {
      ::close(fd);
      fd_ = -1;
    }
  }
  ~SocketStreamImpl() override {
    boost::system::error_code ec;
    if (fd_ >= 0) sock_.close(ec);
  }

  void AsyncRead(void* data, std::size_t size, Handler h) override {
    Op(true, data, size, std::move(h));
  }
  void AsyncWrite(const void* data, std::size_t size, Handler h) override {
    Op(false, const_cast<void*>(data), size, std::move(h));
  }
  void Close() override {
    asio::post(Loop(), [self = shared_from_this()] {
      boost::system::error_code ec;
      if (self->fd_ >= 0) self->sock_.close(ec);
      // Completions of the operations aborted by the close see fd_ at -1 and report the abort
      // instead of starting again.
      self->fd_ = -1;
    });
  }
  std::string LocalAddr() const override { return SockName(fd_, false); }
  std::string RemoteAddr() const override { return SockName(fd_, true); }
  void SetReadDeadline(Time t) override { Arm(true, t); }
  void SetWriteDeadline(Time t) override { Arm(false, t); }
  int ReleaseFd() override {
    std::lock_guard lk(mu_);
    // A second call finds fd_ at -1. While busy_ is set the call is refused, since an operation is
    // using the socket.
    if (fd_ < 0 || busy_) return -1;
    boost::system::error_code ec;
    int fd = sock_.release(ec);
    if (ec) return -1;
    fd_ = -1;
    return fd;
  }

 private:
  // A pending operation that was cancelled because the other direction's
  // deadline passed is issued again; one whose own deadline passed fails
  // with timed_out.
  void Op(bool read, void* data, std::size_t size, Handler h) {
    // Holding self keeps the stream alive until the handler has run. The caller must keep data
    // valid for as long, as it isn't copied.
    auto self = shared_from_this();
    asio::post(Loop(), [self, read, data, size, h = std::move(h)]() mutable {
      if (self->fd_ < 0) return h(std::make_error_code(std::errc::bad_file_descriptor), 0);
      // An expired flag stays set until the deadline is changed, so an operation started after the
      // deadline fails without touching the socket.
      if (read ? self->rexpired_ : self->wexpired_)
        return h(std::make_error_code(std::errc::timed_out), 0);
      {
        std::lock_guard lk(self->mu_);
        self->busy_ = true;
      }
      auto done = [self, read, data, size, h = std::move(h)](boost::system::error_code ec,
                                                             std::size_t n) mutable {
        {
          std::lock_guard lk(self->mu_);
          self->busy_ = false;
        }
        // Cancelling the socket hits both directions. When a read deadline passes while a write
        // waits, the read finds rexpired_ set and times out; the write finds wexpired_ clear and
        // goes through Op again with the same buffer and handler.
        if (ec == asio::error::operation_aborted && self->fd_ >= 0) {
          if (read ? self->rexpired_ : self->wexpired_)
            return h(std::make_error_code(std::errc::timed_out), 0);
          return self->Op(read, data, size, std::move(h));
        }
        h(Translate(ec), n);
      };
      if (read)
        self->sock_.async_read_some(asio::buffer(data, size), std::move(done));
      else
        self->sock_.async_write_some(asio::buffer(data, size), std::move(done));
    });
  }

  void Arm(bool read, Time t) {
    asio::post(Loop(), [self = shared_from_this(), read, t] {
      auto& timer = read ? self->rtimer_ : self->wtimer_;
      (read ? self->rexpired_ : self->wexpired_) = false;
      // A wait that is still pending finishes with an error, which its handler ignores, so the old
      // deadline no longer counts.
      timer.cancel();
      if (t == Time{}) return;
      timer.expires_at(t);
      timer.async_wait([self, read](boost::system::error_code ec) {
        if (ec) return;
        (read ? self->rexpired_ : self->wexpired_) = true;
        boost::system::error_code ignored;
        if (self->fd_ >= 0) self->sock_.cancel(ignored);
      });
    });
  }

  int fd_;
  asio::generic::stream_protocol::socket sock_;
  asio::steady_timer rtimer_, wtimer_;
  bool rexpired_ = false, wexpired_ = false;
  std::mutex mu_;
  bool busy_ = false;
};

}  // namespace

std::shared_ptr<Stream> SocketStream(int fd) { return std::make_shared<SocketStreamImpl>(fd); }

std::string CanonicalIP(std::string_view ip) {
  std::string s(ip);
  char buf[INET6_ADDRSTRLEN] = {};
  in_addr a4{};
  if (inet_pton(AF_INET, s.c_str(), &a4) == 1) {
    inet_ntop(AF_INET, &a4, buf, sizeof buf);
    return buf;
  }
  in6_addr a6{};
  if (inet_pton(AF_INET6, s.c_str(), &a6) != 1) return "";
  if (IN6_IS_ADDR_V4MAPPED(&a6)) {
    std::memcpy(&a4, &a6.s6_addr[12], 4);
    inet_ntop(AF_INET, &a4, buf, sizeof buf);
    return buf;
  }
  inet_ntop(AF_INET6, &a6, buf, sizeof buf);
  return buf;
}

bool ValidStep(std::string_view s) {
  // Matching is exact and case-sensitive. The empty step is valid, while ValidState refuses an
  // empty state.
  return s == kStepNone || s == kStepSigningIn || s == kStepEnablingHTTPS || s == kStepEnablingFunnel;
}

bool ValidState(std::string_view s) {
  return s == kStateOffline || s == kStateGoingOnline || s == kStateOnline || s == kStateError;
}

nlohmann::ordered_json ToJSON(const Event& e) {
  // The ordered type keeps keys in the order they are added: provider, step, url, ready, error.
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["provider"] = e.provider;
  if (!e.step.empty()) j["step"] = e.step;
  if (!e.url.empty()) j["url"] = e.url;
  if (e.ready) j["ready"] = true;
  if (e.err) j["error"] = errors::ToJSON(*e.err);
  return j;
}

nlohmann::ordered_json ToJSON(const Status& s) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["state"] = s.state;
  if (!s.address.empty()) j["address"] = s.address;
  if (s.err) j["error"] = errors::ToJSON(*s.err);
  if (s.action) j["action"] = ToJSON(*s.action);
  return j;
}

}  // namespace qv::frontdoor
