// The relay's visitor header as the door reads it off each visitor stream:
// a PROXY version 2 header through a 4096-byte buffer, arriving a few
// bytes at a time, its record TLV judged against the routes.
//
// Input: a byte that sets how many bytes each read brings, then the
// stream's bytes.
//
// What must hold: however the bytes arrive, the verdict is the one the
// whole of them gets at once (within the buffer), and bytes after a
// verdict don't change it; an accepted stream's host is routed and of a
// known kind.
#include <algorithm>

#include "qvd/frontdoor/relay/tunnel/tunnel.h"

#include "fuzz/fuzz.h"
#include "qvd/frontdoor/relay/tunnel/visitor.h"

namespace {

bool Routed(const std::string& host) { return host == "app.example.com" || host == "shop.example.com"; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t piece = data[0] % 97 + 1;
  const std::string_view stream = qv::fuzz::Bytes(data + 1, size - 1);
  const size_t room = qv::tunnel::kHeaderBuffer;

  // As the door reads: into the buffer, a piece at a time, judged after
  // each read until it is refused or accepted.
  size_t have = 0;
  qv::tunnel::VisitorRead v;
  for (;;) {
    const size_t n = std::min({piece, room - have, stream.size() - have});
    if (n == 0) break;
    have += n;
    v = qv::tunnel::JudgeVisitor(stream.substr(0, have), room, Routed);
    if (v.kind != qv::tunnel::VisitorRead::kMore) break;
  }
  // Bytes that came after a verdict don't change it: the whole buffer's
  // worth judged at once gets the same.
  const auto whole = qv::tunnel::JudgeVisitor(stream.substr(0, std::min(room, stream.size())), room, Routed);
  if (whole.kind != v.kind) std::abort();
  if (v.kind == qv::tunnel::VisitorRead::kMore && have != stream.size()) std::abort();
  if (v.kind != qv::tunnel::VisitorRead::kAccepted) return 0;
  if (whole.consumed != v.consumed || whole.header.hostname != v.header.hostname ||
      whole.header.kind != v.header.kind || whole.header.src_ip != v.header.src_ip)
    std::abort();
  if (v.consumed == 0 || v.consumed > have || !Routed(v.header.hostname)) std::abort();
  if (std::find(qv::tunnel::Kinds.begin(), qv::tunnel::Kinds.end(), v.header.kind) == qv::tunnel::Kinds.end())
    std::abort();
  return 0;
}
