// The records every front door shares with the reverse proxy and the
// daemon: the visitor connection a front door hands over (Conn), the
// progress of a front door's setup (Event, Step) and the state of one app
// on one front door (Status, State).
//
// Conn is a type-erased asynchronous stream so that one record fits every
// kind of front door: a TCP or Unix socket, a TLS stream, or one stream of a
// multiplexed relay tunnel. The proxy adopts the descriptor of a plain
// socket (ReleaseFd) and goes through the virtual operations for anything
// else.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/result.h"
#include "base/shared_loop.h"
#include "core/errors/errors.h"

namespace qv::frontdoor {

// Who ends TLS.
using TLSMode = std::string;
// The connection carries the visitor's TLS bytes; the proxy ends TLS with
// the connection's certificate source.
inline constexpr std::string_view kTLSHost = "host";
// TLS was ended before the connection reached the proxy: plain HTTP.
inline constexpr std::string_view kTLSProvider = "provider";

// One stream connection. Completion handlers may run on any thread; a
// handler is called exactly once. Close may be called from any thread while
// operations are pending: they complete with an error.
class Stream {
 public:
  using Handler = std::function<void(std::error_code, std::size_t)>;
  using Time = std::chrono::steady_clock::time_point;

  virtual ~Stream() = default;
  // Reads at least one byte into data, or fails; the end of the stream is
  // ErrEOF().
  virtual void AsyncRead(void* data, std::size_t size, Handler h) = 0;
  // Writes at least one byte of data.
  virtual void AsyncWrite(const void* data, std::size_t size, Handler h) = 0;
  virtual void Close() = 0;
  virtual std::string LocalAddr() const = 0;
  virtual std::string RemoteAddr() const = 0;
  // A deadline makes pending and later operations fail with
  // std::errc::timed_out once it passes; Time{} clears it.
  virtual void SetDeadline(Time t) {
    SetReadDeadline(t);
    SetWriteDeadline(t);
  }
  virtual void SetReadDeadline(Time t) = 0;
  virtual void SetWriteDeadline(Time t) = 0;
  // A stream that is a plain socket gives its descriptor away (the stream
  // no longer owns it) so the receiver can serve it directly; -1 for any
  // other stream.
  virtual int ReleaseFd() { return -1; }
};

// The error a read completes with at the end of the stream.
std::error_code ErrEOF();

// A Stream over a connected socket descriptor (TCP or Unix); it owns fd.
// Its own operations run on a small shared event loop; ReleaseFd hands the
// descriptor on.
std::shared_ptr<Stream> SocketStream(int fd);

// The loop SocketStream's sockets run on. Each program part that takes
// streams from the doors (the daemon, the separate front) holds it while it
// runs; the last one's release waits for the loop's work to end.
base::SharedLoop& TheLoop();

// What a TLS client said in its hello, for choosing a certificate.
struct ClientHello {
  std::string server_name;
  std::vector<std::string> protocols;
};

// A certificate chain and its private key, PEM encoded.
struct Certificate {
  std::string chain_pem;
  std::string key_pem;
};

using GetCertificateFunc =
    std::function<base::Result<std::shared_ptr<const Certificate>>(const ClientHello&)>;

// One accepted visitor connection. Passed by value; whoever receives it
// owns the stream and must close it.
struct Conn {
  std::shared_ptr<Stream> conn{};
  // The app this connection is for.
  std::string project{};
  // The host name the door serves the app under; empty when it has none.
  std::string hostname{};
  // The visitor's IP address (an IPv4-mapped IPv6 address in IPv4 form);
  // empty when the door does not know it.
  std::string visitor_ip{};
  TLSMode tls{};
  // The certificate source for TLS "host"; empty for "provider".
  GetCertificateFunc get_certificate{};
  // "lan" for connections through the LAN door; empty otherwise.
  std::string via{};

  // The stream operations, forwarded unchanged to conn.
  void AsyncRead(void* data, std::size_t size, Stream::Handler h) const {
    conn->AsyncRead(data, size, std::move(h));
  }
  void AsyncWrite(const void* data, std::size_t size, Stream::Handler h) const {
    conn->AsyncWrite(data, size, std::move(h));
  }
  void Close() const { conn->Close(); }
  std::string LocalAddr() const { return conn->LocalAddr(); }
  std::string RemoteAddr() const { return conn->RemoteAddr(); }
  void SetDeadline(Stream::Time t) const { conn->SetDeadline(t); }
  void SetReadDeadline(Stream::Time t) const { conn->SetReadDeadline(t); }
  void SetWriteDeadline(Stream::Time t) const { conn->SetWriteDeadline(t); }
};

// An IP address in canonical text: IPv4-mapped IPv6 as dotted IPv4, IPv6
// compressed; "" when ip does not parse.
std::string CanonicalIP(std::string_view ip);

// The setup step that waits for the user.
using Step = std::string;
inline constexpr std::string_view kStepNone = "";
inline constexpr std::string_view kStepSigningIn = "signing-in";
inline constexpr std::string_view kStepEnablingHTTPS = "enabling-https";
inline constexpr std::string_view kStepEnablingFunnel = "enabling-funnel";
bool ValidStep(std::string_view s);

// One report from a front door's setup. An event with a url is an action
// for the user while setup runs; one without reports the outcome.
struct Event {
  std::string provider{};  // "tailscale" or "cloudflare"
  Step step{};
  std::string url{};
  bool ready = false;
  std::shared_ptr<const errors::Error> err{};
};

// The state of one app on one front door.
using State = std::string;
inline constexpr std::string_view kStateOffline = "offline";
inline constexpr std::string_view kStateGoingOnline = "going-online";
inline constexpr std::string_view kStateOnline = "online";
inline constexpr std::string_view kStateError = "error";
bool ValidState(std::string_view s);

struct Status {
  State state{};
  std::string address{};
  std::shared_ptr<const errors::Error> err{};
  std::shared_ptr<const Event> action{};
};

// The JSON forms carried inside front link messages; empty fields are
// left out, "provider" and "state" are always written.
nlohmann::ordered_json ToJSON(const Event& e);
nlohmann::ordered_json ToJSON(const Status& s);

}  // namespace qv::frontdoor
