/*
 * Checks the size limit, error passing and shared reading. A reader that yields at most seven
 * bytes per call makes the loops run many times, so limits are reached part-way through a stream.
 */
#include "base/reader.h"

#include <gtest/gtest.h>

namespace tapwise::base {
namespace {

// Hands out its bytes in small pieces, then fails when told to.
class PiecewiseReader final : public Reader {
 public:
  PiecewiseReader(std::string data, bool fail_at_end)
      : data_(std::move(data)), fail_(fail_at_end) {}
  Result<size_t> Read(char* buf, size_t n) override {
    // The failure comes only after the last byte has been handed out, so the caller already holds
    // data when it arrives.
    if (pos_ == data_.size()) {
      if (fail_) return Fail("connection reset");
      return 0;
    }
    size_t count = std::min({n, size_t{7}, data_.size() - pos_});
    data_.copy(buf, count, pos_);
    pos_ += count;
    return count;
  }

 private:
  std::string data_;
  bool fail_;
  size_t pos_ = 0;
};

TEST(ReadAllBoundedTest, HoldsAtMostTheLimit) {
  struct Case {
    std::string name;
    size_t size;
    int64_t declared;
    // With size 101, fourteen reads give 98 bytes and the last three pass the limit of 100. The
    // row declaring 101 has only 10 real bytes, so only the check on the declared length can
    // refuse it.
    bool too_large;
  } cases[] = {
      {"under", 50, -1, false},
      {"exactly the limit", 100, -1, false},
      {"one byte over", 101, -1, true},
      {"declared over, refused unread", 10, 101, true},
      {"declared within", 100, 100, false},
      {"empty", 0, -1, false},
  };
  for (const Case& c : cases) {
    PiecewiseReader reader(std::string(c.size, 'x'), false);
    auto read = ReadAllBounded(reader, 100, c.declared);
    ASSERT_TRUE(read.has_value()) << c.name;
    EXPECT_EQ(read->too_large, c.too_large) << c.name;
    EXPECT_EQ(read->data, c.too_large ? "" : std::string(c.size, 'x')) << c.name;
  }
}

TEST(ReadAllBoundedTest, ReadErrorsComeBackAsTheyAre) {
  PiecewiseReader reader("abc", true);
  auto read = ReadAllBounded(reader, 100);
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().message(), "connection reset");
}

TEST(SharedStringReaderTest, ReadsTheSharedBytesInPlace) {
  auto bytes = std::make_shared<const std::string>("shared body");
  SharedStringReader reader(bytes);
  auto all = ReadAll(reader);
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(*all, "shared body");
  // The test and the reader each hold one reference; had the reader copied the bytes, the count
  // would be 1.
  EXPECT_EQ(bytes.use_count(), 2);
}

}  // namespace
}  // namespace tapwise::base
