// One end of the front socket: frames of a 4-byte big-endian length and at
// most 65536 bytes of JSON, in both directions. Reads go through a buffer
// and collect every descriptor passed on the way (the LAN listeners travel
// that way), so descriptors that come with a later frame's bytes wait in
// the queue until a message takes them.
#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/err.h"
#include "base/fd.h"
#include "base/result.h"

namespace qv::frontlink {

inline constexpr size_t kMaxFrame = 65536;
// Room in one read's control buffer: one header and this many descriptors.
inline constexpr size_t kMaxPassed = 250;
// Every frame write has this long before the peer counts as gone.
inline constexpr std::chrono::seconds kWriteDeadline{10};

extern const base::Err ErrTooLarge;  // "frontlink: message over 64 KiB"

class Conn {
 public:
  explicit Conn(base::Fd fd);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // One whole frame's envelope. A deadline bounds the wait for it (the
  // greeting); none waits as long as it takes. A length over 65536 gives
  // ErrTooLarge and nothing more is read: the stream is out of step then.
  base::Result<std::string> ReadFrame(std::optional<std::chrono::milliseconds> deadline = std::nullopt);
  // The frame in one write, under the write lock, bounded by kWriteDeadline.
  // An envelope over 65536 bytes is refused with ErrTooLarge, nothing
  // written.
  base::Status WriteFrame(std::string_view env);
  // The same frame with fds passed in one control message on its first
  // bytes.
  base::Status WriteFrameWithFds(std::string_view env, std::span<const int> fds);

  // The first n queued descriptors, in arrival order. Fewer queued than n:
  // every queued one is closed and this fails.
  base::Result<std::vector<base::Fd>> Take(size_t n);
  size_t Queued() const;
  void CloseFDs();

  // Ends both directions: a blocked read returns, later writes fail.
  // Safe from any thread.
  void Shutdown();
  bool ShutDown() const;
  int Fd() const { return fd_.Get(); }

 private:
  base::Status Fill(std::optional<std::chrono::steady_clock::time_point> until);
  base::Status WriteAll(std::string_view data, std::span<const int> fds);

  base::Fd fd_;
  std::string buf_;   // bytes read and not yet taken (reader only)
  size_t start_ = 0;  // first unread byte of buf_
  std::mutex wmu_;    // one frame written at a time
  mutable std::mutex fmu_;  // guards fds_ and shut_
  std::vector<base::Fd> fds_;
  bool shut_ = false;
};

}  // namespace qv::frontlink
