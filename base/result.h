// Result<T>: a value or an Err, and the early-return macros that keep call
// sites flat. Exceptions never cross a component boundary; Result does.
#pragma once

#include <tl/expected.hpp>

#include "base/err.h"

namespace qv::base {

// The error a failed Result holds when it was given no error.
Err EmptyFailure();

template <class T = void>
class [[nodiscard]] Result : public tl::expected<T, Err> {
 public:
  using Base = tl::expected<T, Err>;
  using Base::Base;
  Result(const Base& b) : Base(b) {}
  Result(Base&& b) : Base(std::move(b)) {}
  // An error converts to a failed Result of any type. An empty one would
  // make a failure that says nothing, which every caller reads as a fault
  // with no cause: it becomes an error that says whose fault it is.
  Result(Err e) : Base(tl::unexpected<Err>(e ? std::move(e) : EmptyFailure())) {}
};

// Status is a Result that carries no value.
using Status = Result<void>;

inline Status Ok() { return {}; }

}  // namespace qv::base

#define QV_CONCAT_INNER(a, b) a##b
#define QV_CONCAT(a, b) QV_CONCAT_INNER(a, b)

// QV_TRY(expr): return expr's error from the enclosing function, else go on.
#define QV_TRY(expr)                                            \
  do {                                                          \
    auto&& qv_try_r_ = (expr);                                  \
    if (!qv_try_r_) return ::qv::base::Err(qv_try_r_.error()); \
  } while (0)

// QV_ASSIGN(lhs, expr): lhs = value of expr, or return its error.
//   QV_ASSIGN(auto cfg, LoadConfig(path));
#define QV_ASSIGN(lhs, expr) QV_ASSIGN_IMPL(QV_CONCAT(qv_assign_r_, __LINE__), lhs, expr)
#define QV_ASSIGN_IMPL(tmp, lhs, expr)                  \
  auto tmp = (expr);                                    \
  if (!tmp) return ::qv::base::Err(std::move(tmp).error()); \
  lhs = std::move(tmp).value()

// Coroutine forms of the two above.
#define QV_CO_TRY(expr)                                            \
  do {                                                             \
    auto&& qv_try_r_ = (expr);                                     \
    if (!qv_try_r_) co_return ::qv::base::Err(qv_try_r_.error()); \
  } while (0)
#define QV_CO_ASSIGN(lhs, expr) QV_CO_ASSIGN_IMPL(QV_CONCAT(qv_assign_r_, __LINE__), lhs, expr)
#define QV_CO_ASSIGN_IMPL(tmp, lhs, expr)                    \
  auto tmp = (expr);                                         \
  if (!tmp) co_return ::qv::base::Err(std::move(tmp).error()); \
  lhs = std::move(tmp).value()

namespace qv::base {

// Runs f, turning any exception it throws into an error "prefix: what".
// This is how a library that throws is kept behind a component's edge.
template <class F>
auto Catch(std::string_view prefix, F&& f) -> Result<std::invoke_result_t<F>> {
  try {
    if constexpr (std::is_void_v<std::invoke_result_t<F>>) {
      f();
      return {};
    } else {
      return f();
    }
  } catch (const std::exception& e) {
    return Wrap(New(e.what()), prefix);
  } catch (...) {
    return Wrap(New("unknown exception"), prefix);
  }
}

}  // namespace qv::base
