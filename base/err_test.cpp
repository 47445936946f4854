/*
 * Checks that wraps and joins keep their causes findable, and that Result carries errors through
 * the macros and Catch. The small functions Half, Quarter and Check exist to run the macros in
 * real early returns.
 */
#include "base/err.h"

#include <gtest/gtest.h>

#include "base/result.h"

namespace qv::base {
namespace {

// Is compares identity, so the tests must share this one value; a second New with the same text
// would not match.
const Err kSentinel = New("not found");

struct CodeError : ErrorBase {
  explicit CodeError(int c) : code(c) {}
  std::string Message() const override { return "code " + std::to_string(code); }
  int code;
};

TEST(Err, WrapAndJoinKeepTheChainForIsAndAs) {
  Err coded = Err::Make<CodeError>(7);
  Err wrapped = Wrap(Wrap(kSentinel, "open x"), "load");
  EXPECT_EQ(wrapped.Message(), "load: open x: not found");
  EXPECT_TRUE(Is(wrapped, kSentinel));
  EXPECT_FALSE(Is(wrapped, New("not found")));  // same text, other error

  Err joined = Join({Err(), wrapped, Wrap(coded, "step")});
  EXPECT_EQ(joined.Message(), "load: open x: not found\nstep: code 7");
  EXPECT_TRUE(Is(joined, kSentinel));
  ASSERT_NE(As<CodeError>(joined), nullptr);
  EXPECT_EQ(As<CodeError>(joined)->code, 7);
  // This chain holds only the sentinel and its wraps; the CodeError went into the join alone.
  EXPECT_EQ(As<CodeError>(wrapped), nullptr);

  EXPECT_FALSE(Join({Err(), Err()}));
  EXPECT_FALSE(Wrap(Err(), "x"));
}

Result<int> Half(int v) {
  if (v % 2) return New("odd");
  return v / 2;
}

Result<int> Quarter(int v) {
  QV_ASSIGN(int h, Half(v));
  QV_ASSIGN(int q, Half(h));
  return q;
}

Status Check(int v) {
  QV_TRY(Half(v));
  return Ok();
}

TEST(Result, EarlyReturnMacrosPassTheFirstError) {
  EXPECT_EQ(Quarter(8).value(), 2);
  // Half(6) gives 3 and passes, then Half(3) fails, so the error comes from the second macro; 8
  // goes through 4 to 2.
  EXPECT_EQ(Quarter(6).error().Message(), "odd");
  EXPECT_TRUE(Check(2).has_value());
  EXPECT_FALSE(Check(3).has_value());
}

// A failure built from no error (a nil wrap, a default Err) still says it
// failed and why, through the macros too.
TEST(Result, AnEmptyErrorIsRefusedForOneThatSaysSo) {
  // A Result made from a nil Err must not count as success, so it holds EmptyFailure instead, the
  // same value each time.
  Result<int> r = Err();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error());
  EXPECT_EQ(r.error(), EmptyFailure());
  Status s = Wrap(Err(), "reading");
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().Message(), "");
  auto passed = []() -> Status {
    QV_TRY(Status(Err()));
    return Ok();
  }();
  ASSERT_FALSE(passed);
  EXPECT_EQ(passed.error(), EmptyFailure());
}

TEST(Result, CatchTurnsExceptionsIntoErrors) {
  auto r = Catch("parse", []() -> int { throw std::runtime_error("bad byte"); });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "parse: bad byte");
  EXPECT_EQ(Catch("x", [] { return 3; }).value(), 3);
}

}  // namespace
}  // namespace qv::base
