// Fd owns one file descriptor; SysError is the error of a failed system
// call, keeping errno so callers can tell ECONNREFUSED from EACCES.
#pragma once

#include <utility>

#include <string>
#include <string_view>

#include "base/err.h"
#include "base/result.h"

namespace qv::base {

// Unique ownership of a descriptor: closed when destroyed or reset. Every
// descriptor this tree opens is opened close-on-exec, so an Fd never leaks
// into a child unless it is placed there on purpose.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) noexcept : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.Release()) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) Reset(o.Release());
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { Reset(); }

  int Get() const { return fd_; }
  bool Valid() const { return fd_ >= 0; }
  explicit operator bool() const { return fd_ >= 0; }
  // Gives up ownership without closing.
  [[nodiscard]] int Release() noexcept { return std::exchange(fd_, -1); }
  // Closes the held descriptor (if any) and takes fd.
  void Reset(int fd = -1) noexcept;
  // A close-on-exec duplicate.
  Result<Fd> Dup() const;

 private:
  int fd_ = -1;
};

// Both ends of a close-on-exec pipe.
struct PipeFds {
  Fd read;
  Fd write;
};
Result<PipeFds> MakePipe();

// The error of a failed system call: Message() is "<what>: <errno text>",
// the errno text in lower case ("no such file or directory").
class SysError : public ErrorBase {
 public:
  SysError(std::string what, int code) : what_(std::move(what)), code_(code) {}
  std::string Message() const override;
  int Code() const { return code_; }

 private:
  std::string what_;
  int code_;
};

// Err for a failed call; what is e.g. "files: open /x" and code is errno.
Err SysErr(std::string what, int code);
// The errno of err's chain, or 0 when it holds no SysError.
int ErrnoOf(const Err& err);
// strerror text with a lower-case first letter, safe from any thread.
std::string ErrnoText(int code);

}  // namespace qv::base
