// SharedLoop is one event loop on one thread for the users of a library in
// one process (the tunnel's sessions, the front door's sockets). Its thread
// runs while someone holds the loop and is joined when the last hold goes,
// once the work left on it has run, so an owner that closes knows that none
// of its handlers runs afterwards. Apart from <thread> and Asio, which only
// shared_loop.cpp compiles.
#pragma once

#include <chrono>
#include <memory>

namespace boost::asio {
class io_context;
}  // namespace boost::asio

namespace qv::base {

class SharedLoop {
 public:
  // Keeps the loop's thread running while it lives.
  class Hold {
   public:
    Hold() = default;
    Hold(Hold&& o) noexcept : loop_(o.loop_) { o.loop_ = nullptr; }
    Hold& operator=(Hold&& o) noexcept;
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
    ~Hold() { Release(); }
    // Gives the hold back now; the last one waits for the loop's thread.
    void Release();

   private:
    friend class SharedLoop;
    explicit Hold(SharedLoop* l) : loop_(l) {}
    SharedLoop* loop_ = nullptr;
  };

  // limit bounds how long the last hold waits for work that never ends (a
  // socket left open): past it the loop is stopped, its handlers kept for
  // the next run, and the wait is logged.
  explicit SharedLoop(const char* name, std::chrono::milliseconds limit = std::chrono::seconds(5));
  ~SharedLoop();
  SharedLoop(const SharedLoop&) = delete;
  SharedLoop& operator=(const SharedLoop&) = delete;

  Hold Take();
  // The loop. A caller off the loop's thread that reaches it while nobody
  // holds it keeps the thread running for good, as a process-lifetime loop,
  // so work posted from code that took no hold is never left unrun.
  boost::asio::io_context& Context();
  // Whether the loop's thread runs.
  bool Running() const;

 private:
  struct State;
  void Give();
  std::unique_ptr<State> s_;
};

}  // namespace qv::base
