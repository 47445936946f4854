// Errors as values: cheap to copy, immutable, with an optional chain of
// causes that Is and As walk, the way wrapped errors work everywhere else in
// this tree. An empty Err means "no error".
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace qv::base {

class Err;

// The interface every kind of error implements. Custom error types derive
// from it and are made with Err::Make<T>(...).
class ErrorBase {
 public:
  virtual ~ErrorBase() = default;
  virtual std::string Message() const = 0;
  // The errors this one wraps: one for a wrap, several for a join.
  virtual std::vector<Err> Unwrap() const;
};

class Err {
 public:
  Err() = default;
  explicit Err(std::shared_ptr<const ErrorBase> p) : p_(std::move(p)) {}

  template <class T, class... Args>
  static Err Make(Args&&... args) {
    return Err(std::make_shared<const T>(std::forward<Args>(args)...));
  }

  // True when this holds an error.
  explicit operator bool() const { return p_ != nullptr; }
  bool IsNil() const { return p_ == nullptr; }
  // The error's full text; "" for no error.
  std::string Message() const;
  const ErrorBase* Get() const { return p_.get(); }
  // Identity: two Errs are the same error when they share one value.
  bool operator==(const Err& o) const { return p_ == o.p_; }

 private:
  std::shared_ptr<const ErrorBase> p_;
};

// A plain error with this text.
Err New(std::string message);
// "prefix: cause", keeping cause in the chain. A nil cause gives nil.
Err Wrap(Err cause, std::string_view prefix);
// A wrap with its own full text: text is the whole message, cause is kept
// for Is/As only.
Err WrapWith(Err cause, std::string message);
// Several errors as one, printed one per line; nil ones are dropped and a
// join of nothing is nil.
Err Join(std::vector<Err> errs);

// Whether target is err or anything err wraps, by identity.
bool Is(const Err& err, const Err& target);

// The first error in the chain of dynamic type T, or nullptr.
template <class T>
const T* As(const Err& err);

namespace detail {
const ErrorBase* FindIf(const Err& err, bool (*pred)(const ErrorBase*, const void*), const void* arg);
}

template <class T>
const T* As(const Err& err) {
  auto pred = [](const ErrorBase* e, const void*) { return dynamic_cast<const T*>(e) != nullptr; };
  return dynamic_cast<const T*>(detail::FindIf(err, pred, nullptr));
}

}  // namespace qv::base
