// Context carries cancellation, a deadline and values down a call tree.
// Every blocking call and every loop in the daemon takes a Context. The
// background tasks that end with a context are base/task_group.h: this
// header is in nearly every file, threads are not.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <typeindex>

#include "base/err.h"

namespace qv::base {

using Clock = std::chrono::steady_clock;

// The errors a context ends with.
extern const Err ErrCanceled;          // "context canceled"
extern const Err ErrDeadlineExceeded;  // "context deadline exceeded"

// The name of the one thread that ends contexts at their deadlines. The
// first deadline starts it, and it lives as long as the process.
inline constexpr const char* kDeadlineThreadName = "qv-deadlines";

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
  // The key type alone says what the stored value is, so it is kept as an
  // untyped pointer rather than a std::any.
  template <class Key>
  static Context WithValue(const Context& parent, Key value) {
    return WithValueImpl(parent, std::type_index(typeid(Key)), std::make_shared<const Key>(std::move(value)));
  }
  template <class Key>
  const Key* Value() const {
    return static_cast<const Key*>(ValueImpl(std::type_index(typeid(Key))));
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
  static Context WithValueImpl(const Context& parent, std::type_index key, std::shared_ptr<const void> value);
  const void* ValueImpl(std::type_index key) const;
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

}  // namespace qv::base
