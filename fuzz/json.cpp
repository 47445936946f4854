// The JSON reader every request body, record and state file goes through,
// in its lenient form (request bodies: keys matched without regard to case,
// the first value only) and its strict one (peers' records). What it writes
// it must read back, and what it wrote once must read back the same (the
// first round may change a number's form: -0.0 is written "-0", read as 0).
#include "fuzz/fuzz.h"
#include "base/json.h"
#include "base/json_value.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = qv::fuzz::Bytes(data, size);
  for (auto mode : {qv::base::json::Mode::kLenient, qv::base::json::Mode::kStrict}) {
    auto v = qv::base::json::Parse(text, mode);
    if (!v) continue;
    std::string once = qv::base::json::Marshal(*v);
    auto back = qv::base::json::Parse(once, mode);
    if (!back) std::abort();
    std::string twice = qv::base::json::Marshal(*back);
    auto again = qv::base::json::Parse(twice, mode);
    if (!again || qv::base::json::Marshal(*again) != twice) std::abort();
  }
  return 0;
}
