// The HTTP/1.1 messages that the server and the client of this folder pass
// around. Plain structs of our own so that nothing outside the two .cpp files
// sees the wire library.
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/err.h"

namespace qv::http {

// Header fields in the order they were added. Names compare without regard
// to letter case; a name may occur more than once.
class Headers {
 public:
  struct Field {
    std::string name;
    std::string value;
  };

  void Add(std::string name, std::string value);
  // Replaces every field of that name with one.
  void Set(std::string name, std::string value);
  void Del(std::string_view name);
  // The first value of the name, "" when there is none.
  std::string Get(std::string_view name) const;
  std::vector<std::string> Values(std::string_view name) const;
  bool Has(std::string_view name) const;
  const std::vector<Field>& All() const { return fields_; }
  // Room for n fields, for a set about to be filled.
  void Reserve(size_t n) { fields_.reserve(n); }
  bool Empty() const { return fields_.empty(); }

 private:
  std::vector<Field> fields_;
};

// Who is on the other end of a server connection. Credentials come from the
// kernel (SO_PEERCRED) and are read once, when the connection is accepted;
// has_cred is false when they could not be read (the peer already gone, or
// in a pid namespace this process cannot see).
struct Peer {
  enum class Kind { kNone, kUnix, kTcp };
  Kind kind = Kind::kNone;
  bool has_cred = false;  // Unix connections only
  int64_t uid = -1;
  int64_t gid = -1;
  int64_t pid = -1;
  // The peer process's start time in clock ticks after boot: with pid it
  // names one process even after the pid is reused.
  uint64_t start_time = 0;
  std::string address;  // TCP: "ip:port" of the remote end
};

struct Request {
  std::string method = "GET";
  // The request target as sent ("/v1/apps?x=1"); path and query are its two
  // halves, the query without its "?". The client sends target.
  std::string target = "/";
  std::string path;
  std::string query;
  Headers headers;
  std::string body;
  // Server side: the declared length, none for a body sent in chunks.
  std::optional<uint64_t> content_length;
  Peer peer;
  // Server side: ends when the connection is lost, the request's deadline
  // passes or the server is forced to close.
  base::Context ctx;
};

struct Response {
  int status = 200;
  Headers headers;
  std::string body;
};

// The standard reason phrase of a status ("Not Found"), "" when it has none.
std::string_view StatusText(int status);

// A request body past its limit (server) or an answer past the client's cap.
extern const base::Err ErrBodyTooLarge;  // "http: body too large"
// A client's time limit for connecting or for the answer's head passed.
extern const base::Err ErrTimeout;  // "http: no answer in time"

// The client could not reach the peer at all (nothing was sent); callers use
// it to tell "not running" from a failed exchange.
class DialError : public base::ErrorBase {
 public:
  explicit DialError(std::string message, base::Err cause = {})
      : message_(std::move(message)), cause_(std::move(cause)) {}
  std::string Message() const override { return message_; }
  std::vector<base::Err> Unwrap() const override {
    if (!cause_) return {};
    return {cause_};
  }

 private:
  std::string message_;
  base::Err cause_;
};

// A connection taken over for a protocol spoken after an HTTP exchange (a
// server's handler, or a client that got 101): the descriptor, now the
// taker's to close, and the bytes already read past the HTTP message.
struct Hijacked {
  int fd = -1;
  std::string buffered;
};

// A Content-Length value: decimal digits only.
std::optional<uint64_t> ParseLength(std::string_view v);

// The date forms of HTTP: an IMF-fixdate written, and any of the three
// forms read (IMF-fixdate, the obsolete RFC 850 form and asctime's).
std::string HTTPDate(time_t t);
std::optional<time_t> ParseHTTPDate(std::string_view s);
// Whether a list of entity tags ("*" for any) holds etag (with its quotes);
// weak_ok also takes a weak tag of the same text.
bool ETagListHas(std::string_view list, std::string_view etag, bool weak_ok);

}  // namespace qv::http
