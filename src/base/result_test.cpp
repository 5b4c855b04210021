/*
 * Checks that a Result hands on either its value or its error, text and kind together, through the
 * GW_TRY macros, and that it can hold a move-only type.
 */
#include "base/result.h"

#include <gtest/gtest.h>

#include <memory>

namespace gw {
namespace {

Result<int> half(int v) {
  if (v % 2) return err("odd value");
  return v / 2;
}

Result<int> quarter(int v) {
  GW_TRY(int h, half(v));
  return half(h);
}

Status check_even(int v) {
  GW_TRY_STATUS(half(v));
  return {};
}

TEST(Result, CarriesValueOrOneErrorText) {
  EXPECT_EQ(*quarter(8), 2);
  // 6 halves to 3, which passes GW_TRY, so the error comes from the second half(). In
  // check_even(3) it is GW_TRY_STATUS that returns it.
  EXPECT_EQ(quarter(6).error_text(), "odd value");
  EXPECT_TRUE(check_even(4).ok());
  EXPECT_EQ(check_even(3).error_text(), "odd value");
}

TEST(Result, TheKindTravelsWithTheText) {
  auto busy = []() -> Result<int> { return err("device in use", ErrorKind::Busy); };
  auto passed_on = [&]() -> Status {
    GW_TRY(int v, busy());
    return v > 0 ? Status() : err("unreachable");
  };
  const Status s = passed_on();
  EXPECT_EQ(s.error().kind, ErrorKind::Busy);
  EXPECT_EQ(s.error_text(), "device in use");
  EXPECT_EQ(half(3).error().kind, ErrorKind::Other);
}

TEST(Result, MovesOnlyValues) {
  Result<std::unique_ptr<int>> r = std::make_unique<int>(5);
  ASSERT_TRUE(r.ok());
  std::unique_ptr<int> p = std::move(r).value();
  EXPECT_EQ(*p, 5);
}

}  // namespace
}  // namespace gw
