// A check that a Result holds a value, whose failure shows the error's
// message rather than only "false":
//   ASSERT_TRUE(IsOk(r));
//   EXPECT_TRUE(IsOk(st)) << "while closing";
#pragma once

#include <gtest/gtest.h>

#include "base/result.h"

// In base's namespace, beside Result, so that argument-dependent lookup finds
// it from every test without a using-declaration.
namespace qv::base {

template <class T>
::testing::AssertionResult IsOk(const Result<T>& r) {
  if (r) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << r.error().Message();
}

}  // namespace qv::base
