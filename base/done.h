// Done is a one-way signal that many parties can wait on: it starts open and
// is closed once, by whoever owns the work it stands for. Copies share one
// state, so the owner can close it from a background task while callers
// hold their own copy. It is the "closed channel" the runtime hands out when
// it finishes something in the background (the stop of replaced copies).
#pragma once

#include <chrono>
#include <memory>

namespace qv::base {

class Done {
 public:
  // An open signal.
  Done();
  // A signal that is closed already.
  static Done Closed();

  // Closes the signal and wakes every waiter; later calls do nothing.
  void Close() const;
  bool IsClosed() const;
  // Blocks until the signal is closed.
  void Wait() const;
  // Blocks until the signal is closed or d passes; true when it closed.
  bool WaitFor(std::chrono::steady_clock::duration d) const;

 private:
  struct State;
  std::shared_ptr<State> s_;
};

}  // namespace qv::base
