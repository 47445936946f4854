/*
 * Turns one listening socket into threads: an acceptor takes connections, and a thread for each
 * runs the handler and then closes the descriptor. The threads and the owner meet in State under
 * mu, where open lets the destructor cut sockets that a thread is blocked on and conns lets it
 * join the threads. Waiting threads are woken with shutdown, and the close comes only after the
 * wait is over. The free functions are for the handlers' own use.
 */
#include "qvd/signin/conn_server.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "base/log.h"
#include "base/sockaddr.h"

namespace qv::signin {

// max stands for no deadline and gives 1 << 30 ms, about 12 days, which fits poll's int. Less than
// a whole millisecond left rounds down to 0, so it counts as passed.
int MillisLeft(base::Clock::time_point deadline) {
  if (deadline == base::Clock::time_point::max()) return 1 << 30;
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - base::Clock::now()).count();
  return left <= 0 ? 0 : int(std::min<long long>(left, 1 << 30));
}

bool SendAll(int fd, std::string_view data, base::Clock::time_point deadline) {
  while (!data.empty()) {
    // MSG_DONTWAIT turns a full send buffer into EAGAIN even on a blocking socket, so the waiting
    // happens in poll, which the deadline bounds.
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      const int wait = MillisLeft(deadline);
      if (wait == 0) return false;
      pollfd p{fd, POLLOUT, 0};
      const int r = ::poll(&p, 1, wait);
      if (r < 0 && errno != EINTR) return false;
      continue;
    }
    if (n <= 0) return false;
    data.remove_prefix(size_t(n));
  }
  return true;
}

bool FromSignIn(int fd, std::string_view listener, const std::string& app, const std::string& signin_ip) {
  sockaddr_storage ss{};
  std::string ip;
  if (base::SockAddr(fd, true, &ss)) ip = base::IPText(ss);
  // Both sides must be known: an unread address and an absent container are both empty strings and
  // would otherwise compare equal.
  if (!ip.empty() && !signin_ip.empty() && ip == signin_ip) return true;
  base::Logf("qvd: {} of {}: a connection from {} refused (not its sign-in service)", listener, app,
             ip.empty() ? "?" : ip);
  return false;
}

struct ConnServer::State {
  std::function<void(int fd)> handle;
  std::mutex mu;  // guards the fields below
  int listener = -1;
  std::set<int> open;  // descriptors of connections in flight, cut at the end
  struct Running {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> ended;
  };
  std::vector<Running> conns;
  std::thread acceptor;

  void Accept();
};

void ConnServer::State::Accept() {
  for (;;) {
    int lfd;
    {
      std::lock_guard lk(mu);
      lfd = listener;
    }
    if (lfd < 0) return;
    const int c = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;  // the listener was closed
    }
    std::lock_guard lk(mu);
    open.insert(c);
    // A thread that has ended still holds its stack until it is joined:
    // reap those before adding one, so a long-lived server stays small.
    std::erase_if(conns, [](Running& r) {
      if (!r.ended->load()) return false;
      r.thread.join();
      return true;
    });
    auto ended = std::make_shared<std::atomic<bool>>(false);
    conns.push_back({std::thread([this, c, ended] {
                       handle(c);
                       {
                         // Closed under the lock, so the number isn't
                         // reused by an accept before it is forgotten.
                         std::lock_guard lk(mu);
                         open.erase(c);
                         ::close(c);
                       }
                       // Set only after mu is released: Accept joins flagged threads while holding
                       // mu, and a flagged thread that still needed mu would deadlock it.
                       ended->store(true);
                     }),
                     ended});
  }
}

ConnServer::ConnServer(std::function<void(int fd)> handle) : s_(std::make_shared<State>()) {
  s_->handle = std::move(handle);
}

void ConnServer::Serve(base::Fd listener) {
  std::lock_guard lk(s_->mu);
  s_->listener = listener.Release();
  // The thread borrows State by plain pointer, which holds because the destructor joins it. A
  // second call would assign over a joinable std::thread, which terminates the process.
  s_->acceptor = std::thread([s = s_.get()] { s->Accept(); });
}

void ConnServer::Close() {
  std::lock_guard lk(s_->mu);
  // Shutting a listening socket down wakes the accept that waits on it.
  if (s_->listener >= 0) ::shutdown(s_->listener, SHUT_RDWR);
}

void ConnServer::Track(int fd) {
  std::lock_guard lk(s_->mu);
  s_->open.insert(fd);
}

// Must come before the caller closes fd, or the destructor could shut down a reused number.
void ConnServer::Untrack(int fd) {
  std::lock_guard lk(s_->mu);
  s_->open.erase(fd);
}

ConnServer::~ConnServer() {
  Close();
  // Joined before anything is taken apart: from here on conns can't grow, and the listener can be
  // closed without accept4 still using its number.
  if (s_->acceptor.joinable()) s_->acceptor.join();
  std::vector<State::Running> conns;
  {
    std::lock_guard lk(s_->mu);
    if (s_->listener >= 0) ::close(s_->listener);
    s_->listener = -1;
    for (int fd : s_->open) ::shutdown(fd, SHUT_RDWR);
    // Moved out so that the joins below run without mu, which a thread still needs to erase its
    // descriptor.
    conns.swap(s_->conns);
  }
  for (auto& r : conns) r.thread.join();
}

void Splice(ConnServer& server, int c, int up, std::string first, base::Clock::time_point deadline) {
  server.Track(up);
  std::mutex done_mu;
  std::condition_variable done_cv;
  int done = 0;
  auto copy = [&](int from, int to, std::string head) {
    if (SendAll(to, head)) {
      char b[16384];
      for (;;) {
        const ssize_t n = ::read(from, b, sizeof b);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0 || !SendAll(to, std::string_view(b, size_t(n)))) break;
      }
    }
    std::lock_guard lk(done_mu);
    done++;
    done_cv.notify_all();
  };
  // The closures refer to locals of this function, so both threads must be joined before it
  // returns.
  std::thread to_up(copy, c, up, std::move(first));
  std::thread to_client(copy, up, c, std::string());
  {
    std::unique_lock lk(done_mu);
    if (deadline == base::Clock::time_point::max()) {
      done_cv.wait(lk, [&] { return done > 0; });
    } else {
      done_cv.wait_until(lk, deadline, [&] { return done > 0; });
    }
  }
  // The first copy to end, or the deadline, ends both.
  ::shutdown(c, SHUT_RDWR);
  ::shutdown(up, SHUT_RDWR);
  to_up.join();
  to_client.join();
  server.Untrack(up);
}

}  // namespace qv::signin
