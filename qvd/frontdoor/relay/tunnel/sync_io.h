// Blocking reads and writes over a frontdoor::Stream, for the node tasks,
// which are threads of their own. Never call these on the tunnel's loop:
// they wait for handlers that run there.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/result.h"
#include "qvd/frontdoor/frontdoor.h"

namespace qv::tunnel {

// n bytes exactly; a stream that ends first fails.
base::Status ReadExact(frontdoor::Stream& s, char* p, size_t n);
base::Status WriteAll(frontdoor::Stream& s, std::string_view data);
// At least one byte, up to n; the number read.
base::Result<size_t> ReadSome(frontdoor::Stream& s, char* p, size_t n);

// One control frame: a 4-byte big-endian length and that many bytes.
// Frames over 65536 bytes are neither read nor written.
base::Result<std::string> ReadFrame(frontdoor::Stream& s);
base::Status WriteFrame(frontdoor::Stream& s, std::string_view body);

}  // namespace qv::tunnel
