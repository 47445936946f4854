// A yamux multiplexer: many ordered byte streams with their own flow
// control over one connection, as the relay's TCP transport carries them.
// Frames are a 12-byte header (version 0, type, flags, stream id, length)
// and, for data, that many bytes. Each side grants its peer a receive window
// per stream (256 KiB here) and widens it with window updates as the reader
// takes bytes, so one slow reader never stalls the other streams.
//
// A session runs on the transport's completion handlers and on the tunnel's
// own event loop (timers and the handlers it completes); nothing here takes
// a thread of its own. Streams are frontdoor::Streams so that a visitor
// stream goes to the proxy as it is.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "base/context.h"
#include "base/err.h"
#include "base/result.h"
#include "qvd/frontdoor/frontdoor.h"

namespace qv::tunnel::yamux {

extern const base::Err ErrSessionClosed;  // "yamux: session closed"
extern const base::Err ErrRemoteGoAway;   // "yamux: remote end is not accepting connections"
extern const base::Err ErrTimeout;        // "yamux: i/o deadline reached"

// The initial and largest receive window of a stream.
inline constexpr uint32_t kInitialWindow = 256 * 1024;

struct Options {
  // Streams the peer opened that nobody has accepted yet; more are reset.
  int accept_backlog = 256;
  // Pings the peer every interval and ends the session when one goes
  // unanswered for write_timeout.
  bool keepalive = true;
  std::chrono::milliseconds keepalive_interval{30000};
  // A frame that can't be written within this ends the session.
  std::chrono::milliseconds write_timeout{10000};
  uint32_t max_stream_window = kInitialWindow;
  // A stream we opened that the peer never acknowledges ends the session.
  std::chrono::milliseconds stream_open_timeout{75000};
  // After our half-close, how long the peer has to close its half before
  // the stream is reset.
  std::chrono::milliseconds stream_close_timeout{300000};
};

class Session;

// One stream of a session. Close ends it for its user and sends our
// half-close (FIN); the stream goes once the peer's FIN arrived too.
// CloseWrite sends the FIN and keeps reading. Reset ends both directions
// at once (RST).
class Stream : public frontdoor::Stream {
 public:
  virtual uint32_t ID() const = 0;
  virtual void CloseWrite() = 0;
  virtual void Reset() = 0;
};

class Session {
 public:
  // The client opens odd stream ids, the server even ones. The session
  // owns the transport and closes it when it ends.
  static std::shared_ptr<Session> Client(std::shared_ptr<frontdoor::Stream> transport, Options opts = {});
  static std::shared_ptr<Session> Server(std::shared_ptr<frontdoor::Stream> transport, Options opts = {});
  virtual ~Session() = default;

  // A new stream; the peer learns of it with the stream's first frame,
  // sent at once. Fails once the session ended or the peer went away.
  virtual base::Result<std::shared_ptr<Stream>> Open() = 0;
  // The next stream the peer opened.
  virtual base::Result<std::shared_ptr<Stream>> Accept(const base::Context& ctx) = 0;
  // One ping's round trip.
  virtual base::Result<std::chrono::nanoseconds> Ping(const base::Context& ctx) = 0;
  // Tells the peer to open no more streams; existing ones carry on.
  virtual base::Status GoAway() = 0;
  // Ends every stream and the transport.
  virtual void Close() = 0;
  virtual bool Closed() const = 0;
  // Runs f once, when the session has ended (at once when it has).
  virtual void OnClose(std::function<void()> f) = 0;
  // Why the session ended; none while it runs or after a plain Close.
  virtual base::Err CloseError() const = 0;
  virtual int NumStreams() const = 0;
};

}  // namespace qv::tunnel::yamux
