// The proxy's own reader of an app's answer head (status line, lines,
// Content-Length, hop-by-hop lines), which it reads before handing the rest
// to the general parser.
#include <cstring>
#include <vector>

#include "fuzz/fuzz.h"
#include "qvd/proxy/answer_head.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<char> buf(data, data + size);
  qv::proxy::AnswerHead head;
  auto r = qv::proxy::ParseAnswerHead(buf.data(), buf.size(), head);
  if (r == qv::proxy::HeadParse::kDone) {
    // The head lies within the bytes given, and the lines passed on within it.
    if (head.used > size || head.lines > head.used) std::abort();
  } else if (size > 0 && std::memcmp(buf.data(), data, size) != 0) {
    std::abort();  // left as it was
  }
  return 0;
}
