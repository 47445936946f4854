// Calls to a daemon: the one seam (API) that every app command is written
// against, and Client, its implementation for another server over HTTPS with
// an access token and for a paired machine reached through this computer's
// daemon. Answers become typed errors here, and text that a server sent is
// made harmless for a terminal before anyone prints it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/err.h"
#include "base/json.h"
#include "base/result.h"
#include "core/errors/errors.h"

namespace qv::http {
class Headers;
struct Response;
}  // namespace qv::http

namespace qv::remotes {

// This client's version, sent to servers and compared with theirs. "dev" is
// no version number, so it never compares older or newer than anything.
extern std::string Version;

// The one operation every command family uses. path is relative to /v1/,
// without a leading slash, segments already escaped. in is sent as the JSON
// body when given; a successful non-empty answer is decoded into out when
// given (an empty one leaves out as it was).
class API {
 public:
  virtual ~API() = default;
  virtual base::Status Do(std::string_view method, std::string_view path, const base::json::Value* in,
                          base::json::Value* out) = 0;
};

// A server's refusal without a catalogue id. Its text is the sentence.
class Refusal : public base::ErrorBase {
 public:
  Refusal(int status, std::string sentence) : status_(status), sentence_(std::move(sentence)) {}
  std::string Message() const override { return sentence_; }
  int Status() const { return status_; }
  const std::string& Sentence() const { return sentence_; }

 private:
  int status_;
  std::string sentence_;
};

// A one-line refusal that is a whole sentence for the user.
class Sentence : public base::ErrorBase {
 public:
  explicit Sentence(std::string s) : s_(std::move(s)) {}
  std::string Message() const override { return s_; }

 private:
  std::string s_;
};
base::Err SentenceErr(std::string s);

// The server has not had its risk notice accepted yet (a 409 answer).
class NoticeRequired : public base::ErrorBase {
 public:
  int version = 0;
  std::string text;
  std::string name;         // the app, when the refusal names one
  std::string preview_url;  // where it runs meanwhile, when it does
  // {"version", "text", "name"?, "preview_url"?}
  base::json::Value ToJSON() const;
  // "risk notice v%d not accepted"
  std::string Message() const override;
};
// The notice in a 409 body {"notice_required": {...}}, or nil.
base::Err NoticeFrom(std::string_view body);

// A 409 that says an app with that source exists already. It unwraps to
// the catalogued error it came with.
class ExistsError : public base::ErrorBase {
 public:
  ExistsError(base::Err err, std::string project, std::string name, std::string address, std::string source)
      : err_(std::move(err)),
        project(std::move(project)),
        name(std::move(name)),
        address(std::move(address)),
        source(std::move(source)) {}
  std::string Message() const override { return err_.Message(); }
  std::vector<base::Err> Unwrap() const override { return {err_}; }
  const errors::Error& Error() const;

 private:
  base::Err err_;

 public:
  std::string project, name, address, source;
};
// The "exists" answer in a 409 body (an Error with an id and an "exists"
// object), or nil. With clean set, the sentence, name and source are made
// printable.
base::Err ExistsFrom(int status, std::string_view body, bool clean);

// The catalogued error id with its placeholders filled.
using errors::CatalogErr;
base::Err AsErr(errors::Error e);

// Text from a server made safe to print: control characters other than tab
// dropped (line feeds and escapes included), invalid UTF-8 as U+FFFD.
std::string Printable(std::string_view text);

// A refusal found before anything was sent; the client prints it as
// "Nothing was sent: <text>.".
class Refused : public base::ErrorBase {
 public:
  explicit Refused(std::string msg) : msg_(std::move(msg)) {}
  std::string Message() const override { return msg_; }

 private:
  std::string msg_;
};
bool IsRefused(const base::Err& err);

// A job's catalogued error (its sentence made printable), or nil.
base::Err ErrorOf(const base::json::Value& v);

// How requests travel: HTTPS for named servers, the daemon's Unix socket for
// the paired-machine road. A transport never follows redirects.
struct Answer {
  int status = 0;
  std::string version_header;  // X-Quorvane-Version
  std::string body;            // at most max_body bytes, the rest unread
  bool truncated = false;      // the answer was longer than max_body
};
// A request body that is read as it goes out and never held whole: size
// bytes, which read puts into buf (the count put there; an error ends the
// call with it).
struct BodySource {
  std::function<base::Result<size_t>(char* buf, size_t n)> read;
  uint64_t size = 0;
};
class Transport {
 public:
  virtual ~Transport() = default;
  // url is "https://host[:port]/path?query" (or "http://..." for a socket
  // transport, whose host is never looked up). A failure to get an answer is
  // an error; the caller turns it into the user's sentence.
  virtual base::Result<Answer> RoundTrip(const base::Context& ctx, std::string_view method, std::string_view url,
                                         const std::vector<std::pair<std::string, std::string>>& headers,
                                         const std::string& body, int64_t max_body) = 0;
  // RoundTrip with a body sent from body as it is read, with its size as
  // the Content-Length.
  virtual base::Result<Answer> RoundTripFrom(const base::Context& ctx, std::string_view method, std::string_view url,
                                             const std::vector<std::pair<std::string, std::string>>& headers,
                                             const BodySource& body, int64_t max_body) = 0;
  // A plain connected stream to the URL's server, for a connection that
  // is taken over after its handshake; the descriptor is the caller's.
  virtual base::Result<int> Connect(const base::Context& ctx, std::string_view url);
};

struct TLSOptions {
  // PEM certificates to trust instead of the system's store (a server that
  // made its own certificate, tests).
  std::string ca_pem;
};
std::shared_ptr<Transport> NewHTTPSTransport(TLSOptions opts = {});
// Every request goes to the Unix socket at path, whatever the URL's host.
std::shared_ptr<Transport> NewUnixTransport(std::string path);

struct Remote;

// The HTTPS and forwarding implementation of API.
class Client : public API {
 public:
  // Checks the address (QV-REMOTE-003) and takes the token. transport may be
  // null for the system's HTTPS.
  static base::Result<Client> New(const Remote& r, std::shared_ptr<Transport> transport);
  // For the paired-machine road: no check, no token; down turns a failure to
  // reach the daemon into the user's error.
  static Client NewForward(std::string base, std::shared_ptr<Transport> transport,
                           std::function<base::Err(const base::Err&)> down);

  Client WithHeaders(std::vector<std::pair<std::string, std::string>> h) const;
  // Told once, with the server's version, when it is newer than Version.
  Client& OnNewer(std::function<void(const std::string&)> f);
  const std::string& Address() const { return base_; }

  base::Status Do(std::string_view method, std::string_view path, const base::json::Value* in,
                  base::json::Value* out) override;
  // Do, also giving the HTTP status (0 when no answer came).
  base::Result<int> CallStatus(std::string_view method, std::string_view path, const base::json::Value* in,
                               base::json::Value* out);
  // One exchange with a raw body; status is 0 when no answer came. A zero
  // timeout means none.
  struct Sent {
    int status = 0;
    base::Err err;
  };
  Sent Send(std::string_view method, std::string_view path, std::string_view content_type, const std::string& body,
            std::chrono::milliseconds timeout, base::json::Value* out);
  // Send with a body read as it goes out.
  Sent SendFrom(std::string_view method, std::string_view path, std::string_view content_type,
                const BodySource& body, std::chrono::milliseconds timeout, base::json::Value* out);

  // The upload of a packed archive (fd read at offsets, size bytes) in
  // parts, or whole to a server without parts; the Upload record.
  base::Result<base::json::Value> Upload(int fd, int64_t size);
  // Packs source, uploads it and removes the archive on every way out.
  base::Result<base::json::Value> UploadPath(const std::string& source);
  // DELETE uploads/<id>; its failure is ignored.
  void ReleaseUpload(const std::string& id);
  // Pauses of the upload, replaced by tests.
  std::function<void(std::chrono::milliseconds)> sleep;
  std::function<std::chrono::steady_clock::time_point()> now;

  // Upper bound of one exchange; tests make it short.
  void SetTimeout(std::chrono::milliseconds t) { timeout_ = t; }

  // A WebSocket to path below /v1/, carried as a plain descriptor and the
  // bytes already read past the handshake.
  struct Opened {
    int fd = -1;
    std::string rest;
  };
  base::Result<Opened> OpenWebSocket(const base::Context& ctx, std::string_view path);

  // What an answer of 300 or more means.
  static base::Err RefusalOf(int status, std::string_view body);

 private:
  Client() = default;
  base::Err Unreachable(const base::Err& cause) const;
  using Trip = std::function<base::Result<Answer>(const base::Context&, const std::string& url,
                                                  const std::vector<std::pair<std::string, std::string>>& headers)>;
  Sent Exchange(std::string_view path, std::string_view content_type, std::chrono::milliseconds timeout,
                const Trip& trip, base::json::Value* out);

  std::string base_;
  std::string token_;
  std::shared_ptr<Transport> transport_;
  std::function<base::Err(const base::Err&)> down_;
  std::vector<std::pair<std::string, std::string>> hdr_;
  std::function<void(const std::string&)> newer_;
  bool told_newer_ = false;
  std::chrono::milliseconds timeout_{60000};
};

// Whether version a is older than b: dotted numbers with an optional
// leading "v", at least two parts, missing parts counting as 0. Anything
// that is no version is never older or newer.
bool VersionOlder(std::string_view a, std::string_view b);

// Escapes one path segment.
std::string PathEscape(std::string_view segment);
// Escapes one value of a query.
std::string QueryEscape(std::string_view value);
// Whether a and b are equal under Unicode simple case folding.
bool EqualFold(std::string_view a, std::string_view b);
// The lower-case form of one character.
char32_t LowerRune(char32_t r);

}  // namespace qv::remotes
