// One end of the front socket: frames of a 4-byte big-endian length and
// JSON: at most 65536 bytes from the front, and at most 32 MiB from the
// daemon, whose whole desired state (every app's routes with their header
// rules) goes out in one "setup" and one route push. Reads go through a buffer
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
// What the daemon may send in one frame. The front takes its routes from
// one message, and a map of routes cannot be split without changing what a
// message means; 32 MiB is room for thousands of apps with their header
// rules, and still a bound on what one frame costs the front.
inline constexpr size_t kMaxStateFrame = size_t(32) << 20;
// Room in one read's control buffer: one header and this many descriptors.
inline constexpr size_t kMaxPassed = 250;
// Every frame write has this long before the peer counts as gone.
inline constexpr std::chrono::seconds kWriteDeadline{10};

extern const base::Err ErrTooLarge;       // "frontlink: message over 64 KiB"
extern const base::Err ErrStateTooLarge;  // "frontlink: message over 32 MiB"

class Conn {
 public:
  // The limits of frames read and written here: kMaxFrame, or
  // kMaxStateFrame on the side that carries the daemon's state.
  explicit Conn(base::Fd fd, size_t read_limit = kMaxFrame, size_t write_limit = kMaxFrame);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // One whole frame's envelope. A deadline bounds the wait for it (the
  // greeting); none waits as long as it takes. A length over the read limit
  // gives ErrTooLarge (ErrStateTooLarge) and nothing more is read: the
  // stream is out of step then.
  base::Result<std::string> ReadFrame(std::optional<std::chrono::milliseconds> deadline = std::nullopt);
  // The frame in one write, under the write lock, bounded by kWriteDeadline.
  // An envelope over the write limit is refused with ErrTooLarge
  // (ErrStateTooLarge), nothing written.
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

  base::Err TooLarge(size_t limit) const;

  base::Fd fd_;
  const size_t read_limit_, write_limit_;
  std::string buf_;   // bytes read and not yet taken (reader only)
  size_t start_ = 0;  // first unread byte of buf_
  std::mutex wmu_;    // one frame written at a time
  mutable std::mutex fmu_;  // guards fds_ and shut_
  std::vector<base::Fd> fds_;
  bool shut_ = false;
};

}  // namespace qv::frontlink
