// How long a call to a storage bucket may take. A service that accepts a
// connection and then sends nothing, or trickles, would otherwise hold a
// backup (and its app) for ever. Every field left at zero takes the
// default beside it; the defaults let a whole part of an upload through a
// slow home line.
#pragma once

#include <chrono>
#include <cstdint>

namespace qv::backup {

struct BucketLimits {
  // Until the connection stands (0: 30 s).
  std::chrono::milliseconds connect{0};
  // A whole call that carries no body: a listing, a look, a removal
  // (0: 5 minutes)...
  std::chrono::milliseconds call{0};
  // ...and the more it may take per MiB of body it sends or fetches (0: 64
  // s, so 16 kB/s: a 16 MiB part gets 22 minutes in all). A download whose
  // size the service doesn't tell has no whole-call limit: only the
  // low-speed limit below ends it.
  std::chrono::milliseconds per_mib{0};
  // A call ends when fewer than slow_bytes a second pass, on average, for
  // slow_window (0: 1024 bytes; 0: 2 minutes; whole seconds).
  int64_t slow_bytes = 0;
  std::chrono::seconds slow_window{0};
  // The pages a listing follows before it gives up (0: 1000, of up to 1000
  // objects each).
  int list_pages = 0;

  // These limits with every zero field at its default.
  BucketLimits Resolved() const {
    using namespace std::chrono_literals;
    BucketLimits r = *this;
    if (r.connect <= 0ms) r.connect = 30s;
    if (r.call <= 0ms) r.call = 5min;
    if (r.per_mib <= 0ms) r.per_mib = 64s;
    if (r.slow_bytes <= 0) r.slow_bytes = 1024;
    if (r.slow_window <= 0s) r.slow_window = 2min;
    if (r.list_pages <= 0) r.list_pages = 1000;
    return r;
  }
};

}  // namespace qv::backup
