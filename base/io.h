// Byte streams: the one reading interface that uploads, request bodies and
// child-process pipes share, so that bodies stream through and are never
// held whole in memory.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace qv::base {

class Reader {
 public:
  virtual ~Reader() = default;
  // Up to n bytes into buf: the count read, 0 at the end of the stream.
  virtual Result<size_t> Read(char* buf, size_t n) = 0;
};

// Reads a descriptor it does not own.
class FdReader final : public Reader {
 public:
  explicit FdReader(int fd) : fd_(fd) {}
  Result<size_t> Read(char* buf, size_t n) override;

 private:
  int fd_;
};

// Reads a string it holds.
class StringReader final : public Reader {
 public:
  explicit StringReader(std::string s) : s_(std::move(s)) {}
  Result<size_t> Read(char* buf, size_t n) override;

 private:
  std::string s_;
  size_t off_ = 0;
};

// Reads each of its readers to the end in turn; a failing one ends the
// stream with its failure.
class MultiReader final : public Reader {
 public:
  explicit MultiReader(std::vector<std::unique_ptr<Reader>> parts) : parts_(std::move(parts)) {}
  Result<size_t> Read(char* buf, size_t n) override;

 private:
  std::vector<std::unique_ptr<Reader>> parts_;
  size_t at_ = 0;
};

// Writes all of data to fd, retrying short writes and interruptions.
Status WriteAll(int fd, std::string_view data);
// The same on a socket, where a peer that has gone is an error (false),
// never a SIGPIPE.
bool SendAll(int fd, std::string_view data);
// Copies between two connected sockets both ways until each side has ended
// its direction, or either fails; on the calling thread. Shutting both
// down from elsewhere ends it.
void Splice(int a, int b);

}  // namespace qv::base
