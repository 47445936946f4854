// An HTTP/1.1 server on a few I/O threads. Handlers run on a separate pool of
// worker threads, because they block on disk, databases and child processes
// and must never stall the connections of others.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <sys/types.h>

#include "base/http/http.h"
#include "base/result.h"

namespace qv::http {

// The connection of one request, for streaming handlers. Used only from the
// handler's own thread, and only until the handler returns.
class Exchange {
 public:
  virtual ~Exchange() = default;
  // Reads the request body as it arrives: the count of bytes put in buf, 0 at
  // its end. Past the body limit it fails with ErrBodyTooLarge.
  virtual base::Result<size_t> Read(char* buf, size_t n) = 0;
  // The answer's status line and header. Without a Content-Length header the
  // body is sent in chunks. Called at most once; Write calls it with 200.
  virtual base::Status WriteHeader(int status, const Headers& headers) = 0;
  // Sends body bytes at once (no buffering beyond the kernel's).
  virtual base::Status Write(std::string_view data) = 0;
  // The head and a whole small body together, as WriteHeader and Write
  // would send them: one trip to the connection instead of two.
  virtual base::Status WriteAnswer(int status, const Headers& headers, std::string_view body) {
    QV_TRY(WriteHeader(status, headers));
    return Write(body);
  }
  // Sends length bytes of the file fd from offset as the next part of the
  // body. The server may take them over and send them after the handler
  // returned, reading the file in pieces, so that a peer that reads slowly
  // holds no handler thread; what is written after them is then queued
  // behind them (keep it small). The caller keeps fd; the server reads a
  // duplicate. By default they are read and written here, as Write does.
  virtual base::Status SendFile(int fd, uint64_t offset, uint64_t length);
  // Takes the connection away from the server. Only before the header is
  // written; the server then neither answers nor closes it.
  virtual base::Result<Hijacked> Hijack() = 0;
  // Ends an answer that can't be finished (its source failed halfway): the
  // connection is closed once the handler returns, with the body cut off,
  // so the peer never takes a part for the whole. Nothing by default.
  virtual void Abort() {}
};

using Handler = std::function<Response(const Request&)>;
// The request comes without its body, which the handler reads through the
// exchange; the answer goes out through it too. A handler that writes
// nothing sends 200 with an empty body.
using StreamHandler = std::function<void(const Request&, Exchange&)>;

struct ServerOptions {
  // Exactly one of the two.
  Handler handler;
  StreamHandler stream_handler;

  // Largest request body, in bytes; below 0 means no limit. A request that
  // declares more is answered 413 before its body is read; a body sent in
  // chunks is cut off when it passes the limit. body_limit, when set, picks
  // the limit per request from its head (no body yet).
  int64_t max_body = 1 << 20;
  // Runs on an I/O thread: it must not block.
  std::function<int64_t(const Request&)> body_limit;
  size_t max_header_bytes = 64 << 10;
  // The answer to a request the server refuses by itself, before any
  // handler (a header over max_header_bytes 431, a request it can't read
  // 400, a declared body over the limit 413), by its status. The status and
  // the connection's close are the server's; headers and body are taken
  // from here, so a server whose callers read a shaped error gets one. Runs
  // on an I/O thread: it must not block. None gives a line of plain text.
  std::function<Response(int status)> refusal;

  // Time to the end of a request's header: from the connection's start for
  // its first request, from the first byte for later ones.
  std::chrono::milliseconds header_timeout{10000};
  // Time from the start of a request (as above) to the end of its answer; 0
  // is no limit (long polls and streams).
  std::chrono::milliseconds request_timeout{0};
  // How long a kept-alive connection may wait for its next request.
  std::chrono::milliseconds idle_timeout{120000};
  // How long a write to the peer may make no progress before the
  // connection is closed, so that a peer that stops reading lets go of
  // what its answer holds; 0 is no limit.
  std::chrono::milliseconds write_timeout{60000};

  int io_threads = 2;
  // Handler threads are started as needed up to this number; requests beyond
  // it wait for a free one.
  int max_workers = 64;

  // Failures that concern no one request (accept errors, a handler that
  // threw); called from any thread. None by default.
  std::function<void(const std::string&)> log;
};

class Server {
 public:
  static base::Result<std::unique_ptr<Server>> Start(ServerOptions opts);
  ~Server();  // closes at once if Close was not called
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Listens on a Unix stream socket at path with the file mode given (a
  // stale socket left there is replaced, a live one is an error) and
  // serves it.
  base::Status ListenUnix(const std::string& path, mode_t mode = 0600);
  // Binds host:port (port 0 picks one) and serves it; the bound port.
  base::Result<int> ListenTcp(const std::string& host, int port);
  // Serves a listening socket made elsewhere; the server owns it from now
  // (it is closed on failure too).
  base::Status ServeListener(int fd);
  // Serves one accepted connection; the server owns it from now.
  base::Status ServeConn(int fd);
  // Each fails once Close has begun.

  // Stops accepting, closes idle connections and waits for the requests in
  // flight to be answered. When ctx ends first, every connection is closed
  // under its request, the requests' contexts end, and the context's error
  // is returned once the handlers have returned. Then the threads stop.
  // Safe to call more than once; never from a handler.
  base::Status Close(const base::Context& ctx);

  struct Impl;

 private:
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace qv::http
