// The header check of a visitor stream: read a PROXY version 2 header
// through a 4096-byte buffer within a time limit, judge it, and hand on a
// Stream whose connection starts with the bytes read past the header.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"
#include "qvd/frontdoor/frontdoor.h"
#include "qvd/frontdoor/relay/tunnel/proxy_header.h"
#include "qvd/frontdoor/relay/tunnel/tunnel.h"

namespace qv::tunnel {

inline constexpr size_t kHeaderBuffer = 4096;
// The program's own TLV type, the first of the range left to applications.
inline constexpr uint8_t kRecordTLV = 0xE0;
inline constexpr size_t kMaxRecord = 512;

// What the header says, once every check passed.
struct VisitorHeader {
  std::string kind, hostname, src_ip;
  uint16_t src_port = 0;
};

// The checks that follow a complete header: a TCP source, exactly one
// record TLV of at most 512 bytes, a known kind, a host name among the
// routes.
base::Result<VisitorHeader> CheckHeader(const ProxyHeader& h, const std::function<bool(const std::string&)>& is_route);

// What the bytes read so far make of a visitor stream, read through a
// buffer of room bytes: more to read, refused, or a header that passed
// CheckHeader, of consumed bytes (those after it are the visitor's own).
struct VisitorRead {
  enum Kind { kMore, kRefused, kAccepted } kind = kMore;
  VisitorHeader header;
  size_t consumed = 0;
};
VisitorRead JudgeVisitor(std::string_view have, size_t room, const std::function<bool(const std::string&)>& is_route);

// Reads the header asynchronously. A refused stream gets reset() and
// nothing else; a good one goes to deliver, which owns it from then on.
void ReadVisitorHeader(std::shared_ptr<frontdoor::Stream> s, std::function<void()> reset,
                       std::chrono::milliseconds timeout, std::string node,
                       std::function<bool(const std::string&)> is_route,
                       std::function<void(Stream, std::function<void()>)> deliver);

}  // namespace qv::tunnel
