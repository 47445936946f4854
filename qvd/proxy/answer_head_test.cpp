/*
 * Tests ParseAnswerHead from both sides: heads it should take are read a second time by
 * Boost.Beast and the two readings compared, and heads it should leave alone are listed with the
 * result wanted for each. ReadByLibrary gives the reference reading from an untouched string,
 * because ParseAnswerHead moves lines within the buffer it is given. EachLine is exercised on the
 * way, since it splits the passed-on lines for that comparison. The last test sweeps all byte
 * values through sixteen places of a value.
 */
#include "qvd/proxy/answer_head.h"

#include <string>
#include <vector>

#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <gtest/gtest.h>

namespace qv::proxy {
namespace {

namespace http = boost::beast::http;

// What the wire library's parser makes of a head: nothing when it refuses
// it or wants more.
struct Library {
  // Stays false when the library reports an error or the head is incomplete; the other fields then
  // keep their defaults and mean nothing.
  bool ok = false;
  unsigned status = 0;
  std::optional<uint64_t> length;
  bool keep_alive = false;
  std::vector<std::pair<std::string, std::string>> lines;
};
// Feeds the whole head in one put, so a head without its blank line ends with is_header_done()
// false rather than waiting for more.
Library ReadByLibrary(const std::string& head) {
  http::response_parser<http::empty_body> p;
  p.skip(true);  // the head alone
  boost::system::error_code ec;
  p.put(boost::asio::buffer(head), ec);
  Library out;
  if (ec || !p.is_header_done()) return out;
  out.ok = true;
  out.status = p.get().result_int();
  if (auto l = p.content_length()) out.length = *l;
  out.keep_alive = p.keep_alive();
  // Copied into strings of their own: the names and values are views into p, which is gone once
  // this returns.
  for (auto& f : p.get()) out.lines.emplace_back(f.name_string(), f.value());
  return out;
}

// Must name the same lines as HopOf in answer_head.cpp, or the comparison of passed-on lines fails
// for a head that holds the odd one. Content-Length is not hop-by-hop, but it is here because the
// parser reports it in length instead of passing it on. Case is ignored, as one head below writes
// it in lower case.
bool HopByHop(std::string_view name) {
  for (std::string_view h : {"connection", "keep-alive", "proxy-connection", "te", "trailer", "transfer-encoding",
                             "upgrade", "proxy-authenticate", "proxy-authorization", "content-length"})
    if (boost::beast::iequals(name, h)) return true;
  return false;
}

// The heads cover the edges of "plain". In "keep-alive,, Close" the empty item is skipped and
// close wins, so keep_alive is false even for HTTP/1.1. The head with Keep-Alive, TE and Upgrade
// loses seven lines, one below the eight that ParseAnswerHead can note, and keeps "A: 1", "B: 2"
// and "C:3": 17 bytes with their line ends. The longest length has 19 digits, the most Decimal
// takes.
TEST(AnswerHead, PlainHeadsReadAsTheLibraryReadsThem) {
  // Each head our parser takes must read exactly as the wire library reads
  // it: status, length, whether the connection stays, and every line that
  // isn't hop-by-hop, in order.
  const std::vector<std::string> plain = {
      "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Type: text/plain\r\n\r\n",
      "HTTP/1.1 404 Not Found\r\nServer: app\r\nContent-Length: 0\r\nConnection: close\r\n\r\n",
      "HTTP/1.0 200 OK\r\nContent-Length: 3\r\nConnection: keep-alive\r\n\r\n",
      "HTTP/1.0 200 OK\r\nContent-Length: 3\r\n\r\n",
      "HTTP/1.1 204 \r\nX-A:  spaced value \t\r\n\r\n",
      "HTTP/1.1 304 Not Modified\r\nETag: \"x\"\r\nContent-Length: 99\r\n\r\n",
      "HTTP/1.1 200 OK\r\ncontent-length: 12\r\nSet-Cookie: a=1\r\nSet-Cookie: b=2\r\nX-Empty:\r\n\r\n",
      "HTTP/1.1 500 \xc3\xa9rreur\r\nContent-Length: 1\r\nX-Obs: caf\xc3\xa9\r\nConnection: keep-alive,, Close\r\n\r\n",
      "HTTP/1.1 200 OK\r\nKeep-Alive: timeout=5\r\nA: 1\r\nTE: x\r\nB: 2\r\nUpgrade: h2c\r\nTrailer: X\r\n"
      "Proxy-Connection: keep-alive\r\nProxy-Authenticate: Basic\r\nC:3\r\nContent-Length: 7\r\n\r\n",
      "HTTP/1.1 200 OK\r\nContent-Length: 1844674407370955161\r\n\r\n",
      // Long lines, read eight bytes at a time: tabs and bytes past 0x7f
      // belong in a value.
      "HTTP/1.1 200 OK\r\nX-Long: " + std::string(37, 'v') + "\t" + std::string(21, '\xff') + "\x80 end\r\n"
      "Content-Length: 0\r\n\r\n",
  };
  for (const auto& h : plain) {
    // Bytes after the head show that used stops right behind the blank line and that moving the
    // kept lines leaves the body alone.
    std::string buf = h + "body";
    AnswerHead a;
    // An assertion, not an expectation: unless the result is kDone, a holds only its defaults and
    // the checks below would compare nothing real.
    ASSERT_EQ(ParseAnswerHead(buf.data(), buf.size(), a), HeadParse::kDone) << h;
    EXPECT_EQ(a.used, h.size()) << h;
    EXPECT_EQ(buf.substr(a.used), "body") << "the body stays where it was: " << h;
    Library lib = ReadByLibrary(h);
    ASSERT_TRUE(lib.ok) << h;
    EXPECT_EQ(a.status, lib.status) << h;
    EXPECT_EQ(a.length, lib.length) << h;
    EXPECT_EQ(a.keep_alive, lib.keep_alive) << h;
    std::vector<std::pair<std::string, std::string>> got, want;
    // Cut at a.lines, not a.used: the bytes between the two are leftovers of the move.
    EachLine(std::string_view(buf).substr(0, a.lines),
             [&](std::string_view n, std::string_view v) { got.emplace_back(n, v); });
    // The library keeps the hop-by-hop lines, so they are taken out here. Comparing vectors of
    // pairs also checks order and repeats, such as the two Set-Cookie lines.
    for (auto& [n, v] : lib.lines)
      if (!HopByHop(n)) want.emplace_back(n, v);
    EXPECT_EQ(got, want) << h;
  }
}

// kMore is wanted only while the bytes so far could still begin a plain head: a CR as the last
// byte may yet get its LF, whereas a 0x1f is refused before its line is complete. The 20-digit
// length would fit in 64 bits but is refused for its digit count alone. The head with a NUL is
// built with its size, 48, since a plain literal would end at the NUL.
TEST(AnswerHead, OtherHeadsAreLeftToTheLibrary) {
  struct Case {
    std::string head;
    HeadParse want;
  };
  const std::vector<Case> cases = {
      {"HTTP/1.1 200 OK\r\nContent-Len", HeadParse::kMore},
      {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n", HeadParse::kMore},
      {"HTTP/1.1 2", HeadParse::kMore},
      // Framing the general parser must judge.
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", HeadParse::kOther},
      {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n", HeadParse::kOther},
      {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: 5\r\n\r\n", HeadParse::kOther},
      {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\n", HeadParse::kOther},
      {"HTTP/1.1 200 OK\r\nContent-Length: 5, 5\r\n\r\n", HeadParse::kOther},
      {"HTTP/1.1 200 OK\r\nContent-Length: +5\r\n\r\n", HeadParse::kOther},
      {"HTTP/1.1 200 OK\r\nContent-Length: 18446744073709551615\r\n\r\n", HeadParse::kOther},
      {"HTTP/1.1 200 OK\r\nServer: app\r\n\r\n", HeadParse::kOther},  // ends with the connection
      {"HTTP/1.1 100 Continue\r\n\r\n", HeadParse::kOther},
      {"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n", HeadParse::kOther},
      // Lines out of the plain form.
      {"HTTP/1.1 200 OK\nContent-Length: 0\n\n", HeadParse::kOther},
      {"HTTP/1.1 200 OK\r\nContent-Length: 0\n\r\n", HeadParse::kOther},
      {"HTTP/1.1 200 OK\r\nX-A: 1\r\n folded\r\nContent-Length: 0\r\n\r\n", HeadParse::kOther},
      {"HTTP/1.1 200 OK\r\nX-A : 1\r\nContent-Length: 0\r\n\r\n", HeadParse::kOther},
      {"HTTP/1.1 200 OK\r\n: 1\r\nContent-Length: 0\r\n\r\n", HeadParse::kOther},
      {"HTTP/1.1 200 OK\r\nX-A\r\nContent-Length: 0\r\n\r\n", HeadParse::kOther},
      {std::string("HTTP/1.1 200 OK\r\nX-A: a\0b\r\nContent-Length: 0\r\n\r\n", 48), HeadParse::kOther},
      {"HTTP/1.1 200 OK\r\nX-A: a\x7f\r\nContent-Length: 0\r\n\r\n", HeadParse::kOther},
      {"HTTP/1.1 200 OK\r\nConnection: close;x\r\nContent-Length: 0\r\n\r\n", HeadParse::kOther},
      {"HTTP/1.1 200 OK\r\nConnection: keep-alive, X-Hop\r\nX-Hop: 1\r\nContent-Length: 0\r\n\r\n", HeadParse::kOther},
      {"HTTP/1.1 200 O\x01K\r\nContent-Length: 0\r\n\r\n", HeadParse::kOther},
      // A control byte anywhere in a long line, wherever it falls in the
      // eight bytes read at a time.
      {"HTTP/1.1 200 OK\r\nX-A: " + std::string(19, 'v') + "\x01" + std::string(13, 'v') + "\r\n\r\n", HeadParse::kOther},
      {"HTTP/1.1 200 OK\r\nX-A: " + std::string(22, 'v') + "\x7f" + std::string(9, 'v') + "\r\n\r\n", HeadParse::kOther},
      {"HTTP/1.1 200 OK\r\nX-A: " + std::string(16, 'v') + "\rv" + std::string(9, 'v') + "\r\n\r\n", HeadParse::kOther},
      {"HTTP/1.1 200 OK\r\nX-A: " + std::string(16, 'v') + "\x1f", HeadParse::kOther},
      {"HTTP/1.1 200 OK\r\nX-A: " + std::string(23, 'v') + "\r", HeadParse::kMore},
      // The status line.
      {"HTTP/1.1 200\r\nContent-Length: 0\r\n\r\n", HeadParse::kOther},
      {"HTTP/2.0 200 OK\r\nContent-Length: 0\r\n\r\n", HeadParse::kOther},
      {"http/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", HeadParse::kOther},
      {"HTTP/1.1 20x OK\r\nContent-Length: 0\r\n\r\n", HeadParse::kOther},
      {"HTTP/1.1  200 OK\r\nContent-Length: 0\r\n\r\n", HeadParse::kOther},
      {"HTTP/1.1 099 Low\r\nContent-Length: 0\r\n\r\n", HeadParse::kOther},
  };
  for (const auto& c : cases) {
    std::string buf = c.head;
    AnswerHead a;
    EXPECT_EQ(ParseAnswerHead(buf.data(), buf.size(), a), c.want) << c.head;
    // The general parser reads these same bytes next, so a refusal may not leave lines half moved.
    // ParseAnswerHead keeps to this by moving nothing until its last check has passed.
    EXPECT_EQ(buf, c.head) << "the bytes are left as they were: " << c.head;
  }
}

TEST(AnswerHead, EachByteIsJudgedWhereverItFallsInALine) {
  // Lines are read eight bytes at a time: every byte, at each place of a
  // word, must be taken or refused as the general parser's rules have it.
  for (int b = 0; b < 256; ++b) {
    // Tab is the one byte below 0x20 that a value may hold. Bytes from 0x80 up are allowed, so 32
    // of the 256 values must be refused.
    const bool control = (b < 0x20 && b != '\t') || b == 0x7f;
    // "X-Byte: " is eight bytes long, so place 0 is the first byte of the line's second word and
    // place 8 the first of its third: each position within a word is tried twice.
    for (size_t place = 0; place < 16; ++place) {
      // The value is 16 bytes long whatever the place, so what follows it keeps its alignment. A
      // CR put here is never followed by LF, not even at place 15, where the line's own CR comes
      // next.
      std::string value = std::string(place, 'v') + char(b) + std::string(15 - place, 'w');
      std::string head = "HTTP/1.1 200 OK\r\nX-Byte: " + value + "\r\nContent-Length: 0\r\n\r\n";
      AnswerHead a;
      HeadParse got = ParseAnswerHead(head.data(), head.size(), a);
      EXPECT_EQ(got, control ? HeadParse::kOther : HeadParse::kDone) << "byte " << b << " at " << place;
    }
  }
}

}  // namespace
}  // namespace qv::proxy
