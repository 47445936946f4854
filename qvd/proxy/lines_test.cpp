#include "qvd/proxy/lines.h"

#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace qv::proxy {
namespace {

namespace http = boost::beast::http;

TEST(Lines, BlocksComeBackAndCrossThreads) {
  // A freed block is the next one of its size.
  void* a = lines::Take(100);
  lines::Give(a, 100);
  void* b = lines::Take(97);
  EXPECT_EQ(a, b);
  lines::Give(b, 97);

  // Lines made on one thread and freed on another, after the first ended,
  // and lines of a thread's own that outlive its cache: the address
  // checker sees any block used after its free or never freed.
  Fields moved;
  std::thread([&] {
    thread_local Fields late;
    Fields f;
    for (int i = 0; i < 200; ++i) f.insert("X-Line-" + std::to_string(i), std::string(size_t(i) * 3, 'v'));
    late.insert(http::field::server, "kept past the cache");
    moved = std::move(f);
  }).join();
  ASSERT_EQ(std::distance(moved.begin(), moved.end()), 200);
  EXPECT_EQ(moved["X-Line-150"], std::string(450, 'v'));
  moved.clear();
  Fields again;
  again.insert(http::field::host, "app.test");
  EXPECT_EQ(again[http::field::host], "app.test");
}

}  // namespace
}  // namespace qv::proxy
