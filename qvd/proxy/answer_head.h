// The head of an app's answer, read by a short parser of our own when it
// is of the plain kind almost every answer is: a final status, a body
// framed by one Content-Length (or none where no body may follow), no
// Transfer-Encoding, every line well formed, no Connection line naming
// other lines. Anything else (an interim or protocol-switching status,
// chunked or connection-delimited bodies, folded lines, a byte out of
// place) is left to the wire library's parser, which reads the same bytes
// again and decides. Included by this folder's .cpp files and tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace qv::proxy {

struct AnswerHead {
  unsigned status = 0;
  unsigned version = 11;  // 10 or 11
  std::optional<uint64_t> length;
  bool keep_alive = true;
  // The head took this many bytes; the lines to pass on lie at its start.
  size_t used = 0;
  size_t lines = 0;
};

enum class HeadParse {
  kDone,   // out holds the head
  kMore,   // plain so far, but the head doesn't end within the bytes given
  kOther,  // not of the plain kind: for the general parser
};

// Parses the head at the start of the size bytes at data. On kDone the
// lines to pass on to the visitor ("Name: value" and CR LF each, as the app
// wrote them, without the hop-by-hop lines and Content-Length) are moved
// to the start of data, out.lines bytes of them; the rest of the head's
// bytes are left undefined. Otherwise data is as it was.
HeadParse ParseAnswerHead(char* data, size_t size, AnswerHead& out);

// Calls f(name, value) for each line of such passed-on lines, the value
// without the blanks around it.
template <class F>
void EachLine(std::string_view lines, F f) {
  while (!lines.empty()) {
    size_t end = lines.find("\r\n");
    std::string_view line = lines.substr(0, end);
    lines.remove_prefix(end == std::string_view::npos ? lines.size() : end + 2);
    size_t colon = line.find(':');
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    f(line.substr(0, colon), value);
  }
}

}  // namespace qv::proxy
