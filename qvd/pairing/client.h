// Everything this daemon sends to another machine: the unsigned pairing
// request and every signed call. Other machines are reached only at their
// online addresses, over HTTPS with verified certificates, at public IP
// addresses, never through a proxy and never following a redirect, so a
// paired machine (or a name that resolves oddly) can't steer these calls
// into this computer's own network.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/err.h"
#include "base/result.h"
#include "qvd/pairing/calls.h"
#include "qvd/pairing/pairing.h"
#include "qvd/pairing/store.h"

namespace qv::pairing {

// No usable answer came back; the text and the chain are the cause's.
class Unreachable : public base::ErrorBase {
 public:
  explicit Unreachable(base::Err cause) : cause_(std::move(cause)) {}
  std::string Message() const override { return cause_.Message(); }
  std::vector<base::Err> Unwrap() const override { return {cause_}; }
  const base::Err& Cause() const { return cause_; }

 private:
  base::Err cause_;
};
base::Err MakeUnreachable(base::Err cause);

// The other machine answered a pairing request but did not accept it.
class Refused : public base::ErrorBase {
 public:
  Refused(int status, std::string body) : status_(status), body_(std::move(body)) {}
  std::string Message() const override;
  int Status() const { return status_; }
  const std::string& Body() const { return body_; }

 private:
  int status_;
  std::string body_;
};

extern const base::Err ErrNoRedirect;  // "pairing: the other machine answered with a redirect, which is never followed"

// Whether an address may be dialled: global unicast, not private, not in
// the shared, benchmark or reserved ranges, judged through the IPv4 inside
// IPv4-mapped, NAT64 and 6to4 forms.
bool PublicAddr(std::string_view ip);

// A connection to host:port opened by someone else (tests, or a door of
// this daemon's own), with the PEM certificates to trust for it.
struct Dialled {
  int fd = -1;
  std::string ca_pem;
};
using DialFunc = std::function<base::Result<Dialled>(const base::Context& ctx, const std::string& host_port)>;

// An answer of a signed call.
struct Answer {
  int status = 0;
  std::string content_type;
  std::string body;
  bool truncated = false;  // the body was cut at the limit asked for
};

// A streamed request body: read fills buf and gives the count, 0 only at
// the end.
using BodyRead = std::function<base::Result<size_t>(char* buf, size_t n)>;
// Where the body of a successful answer goes as it arrives.
using BodySink = std::function<base::Status(std::string_view chunk)>;
// What a successful answer's head says, before any of its body: its
// status, its Content-Type and its length when the head gives one.
using AnswerHead =
    std::function<base::Status(int status, std::string_view content_type, std::optional<uint64_t> length)>;

class Client {
 public:
  std::string self;  // this machine's host id
  const Signer* signer = nullptr;
  std::function<std::string()> address;  // this machine's online address, "" when none
  DialFunc dial;                         // none: the public-only dialer
  Clock now;

  // Sends hello (with its request proof) to the machine at address (as
  // typed) and gives back its answering hello, unchecked.
  base::Result<Hello> Pair(const base::Context& ctx, std::string_view address, const Hello& hello);
  // A signed call whose body is held whole; max_body bounds the answer.
  base::Result<Answer> Do(const base::Context& ctx, const Machine& m, std::string_view method,
                          std::string_view target, const std::string& body, std::string_view body_sum,
                          std::string_view content_type, int64_t max_body);
  // A signed call whose body is streamed and signed by its length.
  base::Result<Answer> Stream(const base::Context& ctx, const Machine& m, std::string_view method,
                              std::string_view target, const BodyRead& body, int64_t length,
                              std::string_view content_type, int64_t max_body);
  // A signed call whose body is read as it goes out, its digest known.
  base::Result<Answer> DoFrom(const base::Context& ctx, const Machine& m, std::string_view method,
                              std::string_view target, const BodyRead& body, int64_t length,
                              std::string_view body_sum, std::string_view content_type, int64_t max_body);
  // A signed call without a body whose answer, when its status is below
  // 300, is handed to sink as it arrives (at most max_body bytes; more is
  // a failure), so that a large download is never held in memory; any
  // other answer is kept in the Answer, up to 64 KiB.
  base::Result<Answer> Fetch(const base::Context& ctx, const Machine& m, std::string_view method,
                             std::string_view target, const BodySink& sink, int64_t max_body);
  // A signed call whose successful answer (status below 300) is handed on
  // as it arrives, so that a stream of events reaches the caller while it
  // runs: head once, then sink with each piece as it is read (at most
  // max_body bytes in all; more is a failure once what came was handed
  // on). Any other answer is kept in the Answer, up to 64 KiB. The request
  // body is held whole (body) or read as it goes out (stream, its digest
  // known), as for Do and DoFrom.
  base::Result<Answer> Relay(const base::Context& ctx, const Machine& m, std::string_view method,
                             std::string_view target, const std::string* body, const BodyRead* stream,
                             int64_t length, std::string_view body_sum, std::string_view content_type,
                             const AnswerHead& head, const BodySink& sink, int64_t max_body);
  // A JSON call: the status and at most 16 MiB of the answer.
  base::Result<std::pair<int, std::string>> DoJSON(const base::Context& ctx, const Machine& m,
                                                   std::string_view method, std::string_view target,
                                                   const std::string* body = nullptr);

 private:
  std::chrono::system_clock::time_point Now() const { return now ? now() : std::chrono::system_clock::now(); }
  base::Result<Answer> Send(const base::Context& ctx, const Machine& m, std::string_view method,
                            std::string_view target, const std::string* body, const BodyRead* stream,
                            int64_t length, std::string_view body_header, std::string_view signed_sum,
                            std::string_view content_type, int64_t max_body, const BodySink* sink = nullptr,
                            const AnswerHead* head = nullptr);
};

namespace internal {
struct Exchange {
  std::string method, address, target;  // address in normal form
  std::vector<std::pair<std::string, std::string>> headers;
  const std::string* body = nullptr;
  const BodyRead* stream = nullptr;
  const BodySink* sink = nullptr;
  const AnswerHead* head = nullptr;  // with sink: told before the body
  int64_t length = 0;
  int64_t max_body = 0;
};
// One HTTPS exchange; a failure to get an answer is Unreachable.
base::Result<Answer> RoundTrip(const base::Context& ctx, const DialFunc& dial, const Exchange& x);
}  // namespace internal

}  // namespace qv::pairing
