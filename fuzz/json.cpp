// The JSON reader every request body, record and state file goes through,
// in its lenient form (request bodies: keys matched without regard to case,
// the first value only) and its strict one (peers' records); what it reads
// must write out and read back the same.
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
    if (qv::base::json::Marshal(*back) != once) std::abort();
  }
  return 0;
}
