/*
 * Carries messages over a Unix socket as frames, each a 4-byte big-endian length followed by the
 * body, and passes file descriptors beside them. ReadFrame calls Fill until a whole frame is
 * buffered, while Fill puts arriving descriptors in a separate queue that Take empties in order.
 * Writes build a whole frame and send it under one lock. The read buffer has no lock, so only one
 * thread may read at a time; the descriptor queue and the shutdown flag share fmu_.
 */
#include "qvd/frontlink/conn.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/unix_socket.h"

namespace qv::frontlink {

const base::Err ErrTooLarge = base::New("frontlink: message over 64 KiB");
const base::Err ErrStateTooLarge = base::New("frontlink: message over 32 MiB");
const base::Err ErrEOF = base::New("EOF");

namespace {

using SteadyTime = std::chrono::steady_clock::time_point;

// Never negative, because poll takes a negative timeout as "wait forever". Fractions are cut off,
// so 1.7 ms left becomes 1.
int MsLeft(SteadyTime until) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
  return left.count() < 0 ? 0 : int(left.count());
}

}  // namespace

Conn::Conn(base::Fd fd, size_t read_limit, size_t write_limit)
    : fd_(std::move(fd)), read_limit_(read_limit), write_limit_(write_limit) {}

// Chosen by the connection's limit, not the message's size: a limit of exactly kMaxFrame still
// gives ErrTooLarge.
base::Err Conn::TooLarge(size_t limit) const { return limit > kMaxFrame ? ErrStateTooLarge : ErrTooLarge; }

Conn::~Conn() = default;

// Does one receive, which may bring part of a frame or several. Without a deadline it blocks in
// recvmsg.
base::Status Conn::Fill(std::optional<SteadyTime> until) {
  if (until) {
    pollfd p{fd_.Get(), POLLIN, 0};
    for (;;) {
      int r = ::poll(&p, 1, MsLeft(*until));
      if (r > 0) break;
      if (r == 0) return base::SysErr("frontlink: read", ETIMEDOUT);
      if (errno != EINTR) return base::SysErr("frontlink: poll", errno);
    }
  }
  // Drops consumed bytes only once they make up half the buffer, so no more is moved than was
  // consumed. With 100 bytes and start_ at 60, 40 move to the front; at 30 nothing happens.
  if (start_ > 0 && start_ * 2 >= buf_.size()) {
    buf_.erase(0, start_);
    start_ = 0;
  }
  char data[kMaxFrame + 4];
  // One control-message header and kMaxPassed descriptors, no more.
  alignas(cmsghdr) char ctl[CMSG_SPACE(kMaxPassed * sizeof(int))];
  iovec iov{data, sizeof data};
  msghdr m;
  std::memset(&m, 0, sizeof m);
  m.msg_iov = &iov;
  m.msg_iovlen = 1;
  m.msg_control = ctl;
  m.msg_controllen = sizeof ctl;
  ssize_t n;
  // MSG_CMSG_CLOEXEC marks received descriptors close-on-exec as they arrive, leaving no gap in
  // which a fork and exec could inherit them.
  while ((n = ::recvmsg(fd_.Get(), &m, MSG_CMSG_CLOEXEC)) < 0 && errno == EINTR) {
  }
  if (n < 0) return base::SysErr("frontlink: read", errno);
  // Whatever descriptors the kernel installed are ours to queue or close,
  // even when the control data was cut short (MSG_CTRUNC): those that did
  // not fit were never installed here.
  std::vector<base::Fd> got;
  if (m.msg_controllen >= sizeof(cmsghdr)) {
    for (cmsghdr* c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(&m, c)) {
      if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS || c->cmsg_len < CMSG_LEN(0)) continue;
      // The length covers header and payload, so with 4-byte ints a payload of 8 bytes means two
      // descriptors.
      size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
      for (size_t i = 0; i < count; i++) {
        int fd;
        std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
        got.emplace_back(fd);
      }
    }
  }
  // Queued before the bytes are appended, so once ReadFrame returns a frame, the descriptors
  // received with it are ready for Take.
  if (!got.empty()) {
    std::lock_guard lk(fmu_);
    for (auto& f : got) fds_.push_back(std::move(f));
  }
  if (n == 0) return ErrEOF;
  buf_.append(data, size_t(n));
  return base::Ok();
}

base::Result<std::string> Conn::ReadFrame(std::optional<std::chrono::milliseconds> deadline) {
  std::optional<SteadyTime> until;
  // One deadline covers the whole frame, however many receives it takes. After a timeout the bytes
  // already read stay buffered and the next call carries on from them.
  if (deadline) until = std::chrono::steady_clock::now() + *deadline;
  while (buf_.size() - start_ < 4) QV_TRY(Fill(until));
  const auto* p = reinterpret_cast<const unsigned char*>(buf_.data() + start_);
  // Bytes 00 00 01 02 give 258. The length is taken out now because Fill may move the buffer and
  // leave p dangling.
  size_t n = (size_t(p[0]) << 24) | (size_t(p[1]) << 16) | (size_t(p[2]) << 8) | size_t(p[3]);
  // Checked before the body is awaited, so an oversized length cannot grow the buffer. start_ does
  // not advance, so further reads fail the same way.
  if (n > read_limit_) return TooLarge(read_limit_);
  while (buf_.size() - start_ < 4 + n) {
    if (auto st = Fill(until); !st) {
      // The length has arrived but the body is incomplete, so this end is reported differently
      // from ErrEOF.
      if (base::Is(st.error(), ErrEOF)) return base::New("frontlink: unexpected EOF");
      return st.error();
    }
  }
  std::string env = buf_.substr(start_ + 4, n);
  // Bytes past this frame stay for the next call.
  start_ += 4 + n;
  return env;
}

// The caller holds wmu_, which keeps frames from mixing. The deadline spans the whole frame, and
// an error may leave part of it sent, after which the peer can no longer find the next frame's
// start.
base::Status Conn::WriteAll(std::string_view data, std::span<const int> fds) {
  SteadyTime until = std::chrono::steady_clock::now() + kWriteDeadline;
  size_t sent = 0;
  while (sent < data.size()) {
    // Descriptors are offered until some bytes go out; a try that ends in EAGAIN leaves sent at 0,
    // so they are offered again. MSG_NOSIGNAL turns a closed peer into an error instead of
    // SIGPIPE.
    ssize_t n = base::SendMsgOnce(fd_.Get(), data.substr(sent), sent == 0 ? fds : std::span<const int>{},
                                  MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) {
      sent += size_t(n);  // the descriptors went with the first part
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return base::SysErr("frontlink: write", errno);
    pollfd p{fd_.Get(), POLLOUT, 0};
    int r = ::poll(&p, 1, MsLeft(until));
    if (r == 0) return base::SysErr("frontlink: write", ETIMEDOUT);
    if (r < 0 && errno != EINTR) return base::SysErr("frontlink: poll", errno);
  }
  return base::Ok();
}

base::Status Conn::WriteFrame(std::string_view env) { return WriteFrameWithFds(env, {}); }

base::Status Conn::WriteFrameWithFds(std::string_view env, std::span<const int> fds) {
  if (env.size() > write_limit_) return TooLarge(write_limit_);
  // Length and body share one buffer, so even an empty message has 4 bytes for the descriptors to
  // travel with.
  std::string frame(4 + env.size(), '\0');
  size_t n = env.size();
  frame[0] = char(n >> 24);
  frame[1] = char(n >> 16);
  frame[2] = char(n >> 8);
  frame[3] = char(n);
  std::memcpy(frame.data() + 4, env.data(), n);
  std::lock_guard lk(wmu_);
  return WriteAll(frame, fds);
}

// Gives all n or none, oldest first. Asking for 2 with 3 queued leaves the third; with only 1
// queued, that one is dropped too, so it cannot be matched to a later message.
base::Result<std::vector<base::Fd>> Conn::Take(size_t n) {
  std::lock_guard lk(fmu_);
  if (fds_.size() < n) {
    fds_.clear();
    return base::New("frontlink: set_lan without its listeners");
  }
  std::vector<base::Fd> out;
  for (size_t i = 0; i < n; i++) out.push_back(std::move(fds_[i]));
  fds_.erase(fds_.begin(), fds_.begin() + long(n));
  return out;
}

size_t Conn::Queued() const {
  std::lock_guard lk(fmu_);
  return fds_.size();
}

void Conn::CloseFDs() {
  std::lock_guard lk(fmu_);
  fds_.clear();
}

// Wakes a reader or writer blocked on the socket but keeps the descriptor open, so other threads
// cannot end up using a reused number. Only the first call acts.
void Conn::Shutdown() {
  std::lock_guard lk(fmu_);
  if (shut_) return;
  shut_ = true;
  ::shutdown(fd_.Get(), SHUT_RDWR);
}

bool Conn::ShutDown() const {
  std::lock_guard lk(fmu_);
  return shut_;
}

}  // namespace qv::frontlink
