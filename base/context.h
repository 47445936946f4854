// Context carries cancellation, a deadline and values down a call tree, and
// TaskGroup runs the background tasks that end when their context ends.
// Every blocking call and every loop in the daemon takes a Context.
#pragma once

#include <any>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <typeindex>
#include <vector>

#include "base/err.h"

namespace qv::base {

using Clock = std::chrono::steady_clock;

// The errors a context ends with.
extern const Err ErrCanceled;          // "context canceled"
extern const Err ErrDeadlineExceeded;  // "context deadline exceeded"

class ContextState;

class Context {
 public:
  // The same as Background().
  Context() = default;
  // A context that is never cancelled and has no values.
  static Context Background();

  // Children. Cancelling a parent cancels every child; a child's deadline
  // is the earlier of its own and its parent's.
  struct WithCancelResult;
  static WithCancelResult WithCancel(const Context& parent);
  static WithCancelResult WithDeadline(const Context& parent, Clock::time_point deadline);
  static WithCancelResult WithTimeout(const Context& parent, Clock::duration timeout);
  // A child that keeps the parent's values but is never cancelled by it.
  static Context WithoutCancel(const Context& parent);

  // Values by type: a context holds at most one value of each key type.
  template <class Key>
  static Context WithValue(const Context& parent, Key value) {
    return WithValueImpl(parent, std::type_index(typeid(Key)), std::any(std::move(value)));
  }
  template <class Key>
  const Key* Value() const {
    const std::any* a = ValueImpl(std::type_index(typeid(Key)));
    return a ? std::any_cast<Key>(a) : nullptr;
  }

  // Whether the context has ended, and why: ErrCanceled, ErrDeadlineExceeded
  // or nil while it goes on.
  bool Done() const;
  Err Error() const;
  std::optional<Clock::time_point> Deadline() const;

  // Blocks until the context ends or d passes; true when it ended.
  bool WaitFor(Clock::duration d) const;
  // Blocks until the context ends.
  void Wait() const;

  // Calls f once when the context ends (at once if it has). The callback
  // runs on the cancelling thread or the deadline timer, so it must be
  // short. Dropping the returned handle unregisters it.
  class Registration;
  [[nodiscard]] Registration OnDone(std::function<void()> f) const;

 private:
  explicit Context(std::shared_ptr<ContextState> s) : s_(std::move(s)) {}
  static Context WithValueImpl(const Context& parent, std::type_index key, std::any value);
  const std::any* ValueImpl(std::type_index key) const;
  std::shared_ptr<ContextState> s_;
  friend class ContextState;
};

// Ends the context it came with; safe to call more than once and from any
// thread.
using CancelFunc = std::function<void()>;

struct Context::WithCancelResult {
  Context ctx;
  CancelFunc cancel;
};

class Context::Registration {
 public:
  Registration() = default;
  Registration(Registration&&) noexcept;
  Registration& operator=(Registration&&) noexcept;
  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;
  ~Registration();

 private:
  friend class Context;
  Registration(std::weak_ptr<void> s, uint64_t id) : s_(std::move(s)), id_(id) {}
  void Unregister() noexcept;
  std::weak_ptr<void> s_;
  uint64_t id_ = 0;
};

// A group of background tasks, each a thread given the group's context.
// Close cancels the context and joins every task; tasks must return soon
// after their context ends.
class TaskGroup {
 public:
  explicit TaskGroup(const Context& parent);
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Starts f(ctx) on its own thread. After Close, Go does nothing.
  void Go(std::function<void(const Context&)> f);
  // Cancels the group's context and waits for every task.
  void Close();
  const Context& Ctx() const { return ctx_; }

 private:
  Context ctx_;
  CancelFunc cancel_;
  std::mutex mu_;
  bool closed_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace qv::base
