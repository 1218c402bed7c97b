#include "http/body_buffers.h"

#include <gtest/gtest.h>

#include "http/body_budget.h"

namespace tapwise::http {
namespace {

constexpr size_t kKiB = 1024;

TEST(BodyBuffersTest, ALargeBodyIsReadIntoTheBufferAnEarlierOneGaveBack) {
  auto buffers = std::make_shared<BodyBuffers>();
  std::string first = buffers->Take(500 * kKiB);
  EXPECT_GE(first.capacity(), 500 * kKiB);
  first.assign(500 * kKiB, 'x');
  const char* pages = first.data();
  auto budget = std::make_shared<BodyBudget>(1 << 20);
  ASSERT_TRUE(budget->TryTake(500 * kKiB));
  auto shared = ShareBody(std::move(first), budget, 500 * kKiB, buffers);
  shared.reset();
  EXPECT_EQ(budget->held(), 0);
  EXPECT_EQ(buffers->kept(), 1u);

  std::string second = buffers->Take(400 * kKiB);
  EXPECT_EQ(second.data(), pages);
  EXPECT_TRUE(second.empty());
  EXPECT_EQ(buffers->kept(), 0u);
}

TEST(BodyBuffersTest, KeepsOnlyBuffersWorthKeepingWithinItsBounds) {
  BodyBuffers buffers({.min_bytes = 64 * kKiB, .max_buffer_bytes = kKiB * kKiB, .max_buffers = 2});
  EXPECT_EQ(buffers.Take(10 * kKiB).capacity(), std::string().capacity()) << "small: no room set";
  struct Case {
    const char* name;
    size_t capacity;
    size_t kept_after;
  };
  const Case cases[] = {
      {"small", 10 * kKiB, 0},
      {"larger than the bound", 2 * kKiB * kKiB, 0},
      {"first", 100 * kKiB, 1},
      {"second", 200 * kKiB, 2},
      {"a third replaces the smallest", 300 * kKiB, 2},
  };
  for (const Case& c : cases) {
    std::string buffer;
    buffer.reserve(c.capacity);
    buffers.Give(std::move(buffer));
    EXPECT_EQ(buffers.kept(), c.kept_after) << c.name;
  }
  // The smallest kept buffer that has room is handed out.
  EXPECT_GE(buffers.Take(150 * kKiB).capacity(), 200 * kKiB);
  EXPECT_LT(buffers.Take(150 * kKiB).capacity(), 300 * kKiB + 1) << "then the 300 KiB one";
  EXPECT_EQ(buffers.kept(), 0u);
}

}  // namespace
}  // namespace tapwise::http
