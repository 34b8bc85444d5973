// The result type: a value or the reason there is none, and nothing in between.
#include <gtest/gtest.h>

#include <memory>
#include <variant>

#include "shell/result.h"

using namespace vesk;

namespace {

struct Refused {
  int status;
  std::string text;
};

Result<int> half(int n) {
  if (n % 2 != 0) return failure(std::to_string(n) + " is odd");
  return n / 2;
}

}  // namespace

TEST(Result, HoldsEitherTheValueOrTheReason) {
  auto even = half(8);
  ASSERT_TRUE(even);
  EXPECT_EQ(*even, 4);
  EXPECT_EQ(even.valueOr(-1), 4);
  EXPECT_THROW((void)even.error(), std::bad_variant_access);

  auto odd = half(7);
  ASSERT_FALSE(odd);
  EXPECT_EQ(odd.error(), "7 is odd");
  EXPECT_EQ(odd.valueOr(-1), -1);
  EXPECT_THROW((void)odd.value(), std::bad_variant_access);

  // A text as the value is told apart from a text as the reason.
  Result<std::string> text = std::string("value");
  Result<std::string> failed = failure("reason");
  EXPECT_TRUE(text.ok());
  EXPECT_EQ(*text, "value");
  EXPECT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), "reason");

  // A value that can only move, and a reason that is a record.
  Result<std::unique_ptr<int>> owned = std::make_unique<int>(3);
  std::unique_ptr<int> taken = std::move(owned).value();
  EXPECT_EQ(*taken, 3);
  Result<int, Refused> refused = failureOf(Refused{503, "full"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().status, 503);
  EXPECT_EQ(refused.error().text, "full");
}

TEST(Result, StatusCarriesOnlySuccessOrTheReason) {
  Status done;
  EXPECT_TRUE(done);
  EXPECT_THROW((void)done.error(), std::bad_optional_access);
  Status failed = failure("no bus");
  EXPECT_FALSE(failed);
  EXPECT_EQ(failed.error(), "no bus");
}
