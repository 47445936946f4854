// A visitor's request as the proxy's chain sees it, whichever server side
// (HTTP/1.x, HTTP/2) it came through: its head and body, the answer written
// back, the writers that wrap that answer, and the proxy's own answers.
// Included only by this folder's .cpp files, through internal.h.
#pragma once

#include <atomic>
#include <optional>

#include "qvd/proxy/lines.h"
#include "qvd/proxy/proxy.h"
#include "qvd/proxy/wire.h"

namespace qv::proxy {

// What the proxy knows of one connection.
struct Meta {
  std::string kind;  // "frontdoor" or the relay stream's kind
  std::string hostname;
  std::string src;  // relay streams: the visitor's "ip:port"
  bool front = false;
  std::string project;
  std::string visitor;
  bool per_request = false;
  bool lan = false;
  // A local preview's connection: the preview it came to (preview.cpp),
  // kept alive by the connection.
  struct PreviewSite* preview = nullptr;
};

// The visitor's connection once a protocol upgrade took it over.
class Link {
 public:
  virtual ~Link() = default;
  virtual task<std::pair<error_code, size_t>> ReadSome(asio::mutable_buffer b) = 0;
  virtual task<error_code> WriteAll(asio::const_buffer b) = 0;
  // Sends what the peer needs to see the end of our direction.
  virtual task<> ShutdownWrite() = 0;
  virtual void Close() = 0;
};

// The visitor's request body. Read gives asio::error::eof at its end.
class Body {
 public:
  virtual ~Body() = default;
  virtual task<std::pair<error_code, size_t>> Read(asio::mutable_buffer b) = 0;
};

// The answer to the visitor.
class Writer {
 public:
  virtual ~Writer() = default;
  Fields& Header() { return header_; }
  // The app's own lines for the head, "Name: value" and CR LF each, without
  // the hop-by-hop lines and the length: written after Header()'s as they
  // are, by a writer that takes them so (TakesLines) instead of a line
  // apiece in Header(). The text must stay until the head is written.
  virtual bool TakesLines() const { return false; }
  void PassLines(std::string_view lines) { lines_ = lines; }
  // length: the body's length when known; no_body: HEAD, 204, 304 and
  // the like.
  virtual task<error_code> WriteHeader(unsigned status, std::optional<uint64_t> length,
                                       bool no_body = false) = 0;
  virtual task<error_code> Write(asio::const_buffer b) = 0;
  virtual task<error_code> Finish() = 0;
  // The same calls for a writer that can often settle them without
  // waiting, which spares a coroutine: the result when settled, else
  // nothing, and then the caller makes the call above with the same
  // arguments (a write may have begun; the call goes on with it).
  virtual std::optional<error_code> WriteHeaderNow(unsigned, std::optional<uint64_t>, bool) { return std::nullopt; }
  virtual std::optional<error_code> WriteNow(asio::const_buffer) { return std::nullopt; }
  virtual std::optional<error_code> FinishNow() { return std::nullopt; }
  // Whether the next bytes of the body can go straight from a file to the
  // visitor's socket (sendfile), without passing through a buffer here: a
  // plain connection and an answer of known length. TLS must see the bytes.
  virtual bool CanSendFile() const { return false; }
  // Sends n bytes of the file fd from off as the body's next bytes, only
  // where CanSendFile said so. A file shorter than that ends the answer
  // (Abort) with asio::error::eof.
  virtual task<error_code> SendFile(int fd, uint64_t off, uint64_t n);
  // The same as far as it goes without waiting: the result once all of it
  // went, else nothing, with off and n moved past what went, and then the
  // caller calls SendFile with them. A writer that can't settle it so does
  // nothing here.
  virtual std::optional<error_code> SendFileNow(int, uint64_t&, uint64_t&) { return std::nullopt; }
  // Cuts the answer off: the connection (HTTP/2: the stream) is reset.
  virtual void Abort() = 0;
  bool HeaderSent() const { return header_sent_; }
  // After a 101 was written: the visitor's connection, or null where
  // upgrades cannot happen (HTTP/2).
  virtual std::unique_ptr<Link> Hijack() { return nullptr; }

 protected:
  Fields header_;
  std::string_view lines_;
  bool header_sent_ = false;
};

struct Request {
  http::request_header<Fields> head;
  // The declared length, when the request had a Content-Length.
  std::optional<uint64_t> length;
  // The request has a body of unknown length (chunked, or an HTTP/2 stream
  // without a length that did not end with its headers).
  bool unknown_length = false;
  // HTTP/2 request (no upgrades).
  bool h2 = false;
  Meta meta;
  Body* body = nullptr;
  // Set once the visitor went away.
  std::atomic<bool> gone{false};
  // The escaped path sent to the app in place of the joined one (mounts).
  std::optional<std::string> out_path;
};

// The escaped path of the request's target, and its decoded form (the
// escaped one where it does not decode).
std::string_view EscapedPath(const Request& req);
std::string DecodedPath(const Request& req);

// Sends one of the proxy's own HTML pages.
task<> Html(Writer& w, unsigned status, std::string page);

// Sends the proxy's own plain-text answer.
task<> PlainError(Writer& w, unsigned status, std::string_view msg);

// Applies an app's header rules to the answer: on the first final status
// (not 5xx, 408 or 413) the rules' headers replace the app's own.
class HeaderWriter : public Writer {
 public:
  HeaderWriter(Writer& inner, std::vector<proxy::Header> set) : inner_(inner), set_(std::move(set)) {}
  task<error_code> WriteHeader(unsigned status, std::optional<uint64_t> length, bool no_body = false) override;
  task<error_code> Write(asio::const_buffer b) override;
  task<error_code> Finish() override { return inner_.Finish(); }
  // The head goes through WriteHeader above first, as with Write.
  bool CanSendFile() const override { return header_sent_ && inner_.CanSendFile(); }
  task<error_code> SendFile(int fd, uint64_t off, uint64_t n) override { return inner_.SendFile(fd, off, n); }
  void Abort() override { inner_.Abort(); }
  std::unique_ptr<Link> Hijack() override { return inner_.Hijack(); }

 private:
  Writer& inner_;
  std::vector<proxy::Header> set_;
  bool done_ = false;
};

// The headers of every rule whose source matches the decoded path, in rule
// order.
std::vector<Header> MatchingHeaders(const std::vector<HeaderRule>& rules, std::string_view path);

// "cache-control" -> "Cache-Control": each letter after the start or a "-"
// upper-cased, the rest lower-cased.
std::string CanonicalHeader(std::string_view name);

// The password gate's lockout key of a request: the visitor's address
// (an IPv6 visitor's /64), or the app for a front-door visitor whose
// address is unknown.
std::string LockoutKey(const Request& req, const std::string& app, const std::string& visitor);

// Reports the first status of an answer once: to the shield's count and
// the visit line.
class WatchWriter : public Writer {
 public:
  explicit WatchWriter(Writer& inner) : inner_(inner) {}
  task<error_code> WriteHeader(unsigned status, std::optional<uint64_t> length, bool no_body = false) override;
  task<error_code> Write(asio::const_buffer b) override;
  task<error_code> Finish() override { return inner_.Finish(); }
  std::optional<error_code> WriteHeaderNow(unsigned status, std::optional<uint64_t> length, bool no_body) override;
  std::optional<error_code> WriteNow(asio::const_buffer b) override;
  std::optional<error_code> FinishNow() override { return inner_.FinishNow(); }
  bool TakesLines() const override { return inner_.TakesLines(); }
  bool CanSendFile() const override { return header_sent_ && inner_.CanSendFile(); }
  task<error_code> SendFile(int fd, uint64_t off, uint64_t n) override;
  void Abort() override { inner_.Abort(); }
  std::unique_ptr<Link> Hijack() override;

  unsigned code = 0;  // the first status written
  int64_t bytes = 0;
  bool hijacked = false;

 private:
  void Head(unsigned status);
  Writer& inner_;
};

// Plain-text answers the proxy writes itself.
inline constexpr std::string_view kNotFound = "404 page not found";
inline constexpr std::string_view kStarting = "The app is starting.";
inline constexpr std::string_view kTooLarge = "The upload is too large: the limit is 100 MB.";
inline constexpr std::string_view kTooSlow = "The request didn't arrive in time.";
inline constexpr std::string_view kNotAnswering = "The app isn't answering right now. Try again in a moment.";
inline constexpr std::string_view kTookTooLong = "The app took too long to answer. Try again in a moment.";
inline constexpr std::string_view kBadRequest = "Bad request";

// Header limits of the servers and their times.
inline constexpr size_t kH1HeaderLimit = 61440;
inline constexpr size_t kH2HeaderLimit = 65216;

}  // namespace qv::proxy
