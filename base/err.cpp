/*
 * Builds errors as trees of immutable nodes: a plain error is a leaf, a wrap holds one cause and a
 * join several. A wrap's text is composed when it is made, a join's each time it is asked for. Is
 * and As share one walk, FindIf, which goes down through Unwrap and differs between them only in
 * the predicate.
 */
#include "base/err.h"

namespace qv::base {

std::vector<Err> ErrorBase::Unwrap() const { return {}; }

std::string Err::Message() const { return p_ ? p_->Message() : std::string(); }

namespace {

class PlainError final : public ErrorBase {
 public:
  explicit PlainError(std::string m) : msg_(std::move(m)) {}
  std::string Message() const override { return msg_; }

 private:
  std::string msg_;
};

class WrapError final : public ErrorBase {
 public:
  WrapError(std::string m, Err cause) : msg_(std::move(m)), cause_(std::move(cause)) {}
  std::string Message() const override { return msg_; }
  std::vector<Err> Unwrap() const override { return {cause_}; }

 private:
  std::string msg_;
  Err cause_;
};

class JoinError final : public ErrorBase {
 public:
  explicit JoinError(std::vector<Err> errs) : errs_(std::move(errs)) {}
  std::string Message() const override {
    std::string out;
    for (size_t i = 0; i < errs_.size(); ++i) {
      if (i) out += '\n';
      out += errs_[i].Message();
    }
    return out;
  }
  std::vector<Err> Unwrap() const override { return errs_; }

 private:
  std::vector<Err> errs_;
};

}  // namespace

Err New(std::string message) { return Err::Make<PlainError>(std::move(message)); }

Err Wrap(Err cause, std::string_view prefix) {
  if (!cause) return {};
  std::string m(prefix);
  m += ": ";
  // The cause's text must be read before the next line moves cause away.
  m += cause.Message();
  return Err::Make<WrapError>(std::move(m), std::move(cause));
}

// A nil cause still gives an error here, unlike in Wrap; its Unwrap then lists one nil Err, which
// FindIf skips.
Err WrapWith(Err cause, std::string message) {
  return Err::Make<WrapError>(std::move(message), std::move(cause));
}

Err Join(std::vector<Err> errs) {
  std::vector<Err> kept;
  for (auto& e : errs)
    if (e) kept.push_back(std::move(e));
  if (kept.empty()) return {};
  return Err::Make<JoinError>(std::move(kept));
}

namespace detail {
const ErrorBase* FindIf(const Err& err, bool (*pred)(const ErrorBase*, const void*), const void* arg) {
  if (!err) return nullptr;
  // Depth-first, the order a reader of the message would meet the causes.
  std::vector<Err> stack{err};
  while (!stack.empty()) {
    Err e = std::move(stack.back());
    stack.pop_back();
    if (!e) continue;
    if (pred(e.Get(), arg)) return e.Get();
    auto kids = e.Get()->Unwrap();
    // Pushed in reverse so that the first cause is popped first: for a join of a and b, a and all
    // it wraps are tried before b.
    for (auto it = kids.rbegin(); it != kids.rend(); ++it) stack.push_back(std::move(*it));
  }
  return nullptr;
}
}  // namespace detail

bool Is(const Err& err, const Err& target) {
  // A nil target matches only a nil err; FindIf would find nothing for either.
  if (!target) return !err;
  auto pred = [](const ErrorBase* e, const void* t) { return e == t; };
  return detail::FindIf(err, pred, target.Get()) != nullptr;
}

}  // namespace qv::base

namespace qv::base {

Err EmptyFailure() {
  // One value for all: a caller can still tell it from any real error by
  // identity, and no allocation is made on the fault's path.
  static const Err e = New("a failure was reported without saying why (a fault of this program)");
  return e;
}

}  // namespace qv::base
