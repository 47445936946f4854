// The relay service's answers as its client reads them: a success's JSON
// body, a failure's catalogued error record, or neither. Whatever a node
// sends, a failure reaches the door as an error record with an id.
//
// Input: the HTTP status (decimal), NUL, the status line, NUL, the body.
#include <nlohmann/json.hpp>

#include "fuzz/fuzz.h"
#include "base/err.h"
#include "core/errors/errors.h"
#include "qvd/frontdoor/relay/relay.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qv::fuzz::Fields f(data, size);
  const long status = qv::fuzz::Status(f.Next());
  std::string status_line(f.Next());
  std::string body(f.Rest());

  nlohmann::json answer;
  auto st = qv::relay::ReadAnswer(status, body, "edge-1.test", status_line, &answer);
  if (!st) {
    const auto* rec = qv::base::As<qv::errors::Error>(st.error());
    if (rec == nullptr || rec->id.empty()) std::abort();
  } else if (status >= 300) {
    std::abort();
  }
  (void)qv::relay::ReadAnswer(status, body, "edge-1.test", status_line, nullptr);
  return 0;
}
