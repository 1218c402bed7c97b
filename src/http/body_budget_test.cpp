/*
 * Takes one budget of 100 through a refusal and a shared buffer's release.
 */
#include "http/body_budget.h"

#include <gtest/gtest.h>

namespace tapwise::http {
namespace {

TEST(BodyBudgetTest, TakesWhatFitsAndGetsItBackWithTheBuffer) {
  auto budget = std::make_shared<BodyBudget>(100);
  EXPECT_TRUE(budget->TryTake(60));
  // 60 + 41 would be 101; the refusal must leave 60 held.
  EXPECT_FALSE(budget->TryTake(41));
  EXPECT_EQ(budget->held(), 60);
  EXPECT_TRUE(budget->TryTake(40));

  auto body = ShareBody("sixty bytes", budget, 60);
  auto second_holder = body;
  body.reset();
  EXPECT_EQ(budget->held(), 100) << "a holder is left";
  second_holder.reset();
  // The 40 taken separately stay held.
  EXPECT_EQ(budget->held(), 40);

  EXPECT_EQ(*ShareBody("no budget", nullptr, 0), "no budget");
}

}  // namespace
}  // namespace tapwise::http
