// An output stream that one thread writes while another reads what has
// been written so far: a command under test prints on its own thread while
// the test waits for a line. A std::ostringstream read that way races with
// its writer.
#pragma once

#include <mutex>
#include <ostream>
#include <streambuf>
#include <string>

namespace qv::testing {

class SharedText : public std::ostream {
 public:
  SharedText() : std::ostream(&buf_) {}
  // What has been written so far.
  std::string str() const {
    std::lock_guard l(buf_.mu);
    return buf_.text;
  }

 private:
  struct Buf : std::streambuf {
    mutable std::mutex mu;
    std::string text;
    int_type overflow(int_type c) override {
      if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
      std::lock_guard l(mu);
      text += traits_type::to_char_type(c);
      return c;
    }
    std::streamsize xsputn(const char* s, std::streamsize n) override {
      std::lock_guard l(mu);
      text.append(s, static_cast<size_t>(n));
      return n;
    }
  };
  Buf buf_;
};

}  // namespace qv::testing
