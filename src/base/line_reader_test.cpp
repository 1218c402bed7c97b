/*
 * Tests how LineReader splits a stream into lines, whatever sizes the reads come in. ChunkedReader
 * supplies the text in pieces and can end with an error, and ReadLines drains a LineReader into a
 * vector in which a failure becomes the last element. Tests of content and limits compare that
 * vector; those for final errors and for line endings call Next directly, since the vector does
 * not show them.
 */
#include "base/line_reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace tapwise::base {
namespace {

// Hands out its data a few bytes per call, then optionally fails.
class ChunkedReader : public Reader {
 public:
  // The chunk must be above zero, as a read of 0 bytes means the end of the stream to LineReader.
  ChunkedReader(std::string data, size_t chunk, bool fail_at_end = false)
      : data_(std::move(data)), chunk_(chunk), fail_at_end_(fail_at_end) {}
  Result<size_t> Read(char* buf, size_t n) override {
    if (pos_ == data_.size()) {
      if (fail_at_end_) return Fail("connection reset");
      return 0;
    }
    size_t count = std::min({n, chunk_, data_.size() - pos_});
    data_.copy(buf, count, pos_);
    pos_ += count;
    return count;
  }

 private:
  std::string data_;
  size_t chunk_;
  bool fail_at_end_;
  size_t pos_ = 0;
};

// All lines, or the error text as the last element prefixed with "error: ".
std::vector<std::string> ReadLines(Reader& r, size_t limit) {
  LineReader lines(r, limit);
  std::vector<std::string> out;
  for (;;) {
    auto line = lines.Next();
    if (!line) {
      out.push_back("error: " + line.error().message());
      return out;
    }
    if (!*line) return out;
    // Copied, because the view points into the reader's buffer, which the next call may overwrite.
    out.emplace_back(**line);
  }
}

struct SplitCase {
  const char* name;
  std::string input;
  std::vector<std::string> lines;
};

TEST(LineReaderTest, SplitsLines) {
  const SplitCase cases[] = {
      {"empty", "", {}},
      {"one line with LF", "a\n", {"a"}},
      {"last line without LF", "a\nb", {"a", "b"}},
      {"empty lines kept", "\n\nx\n", {"", "", "x"}},
      {"CRLF", "a\r\nb\r\n", {"a", "b"}},
      {"one CR dropped only", "a\r\r\n", {"a\r"}},
      {"CR inside a line", "a\rb\n", {"a\rb"}},
      {"CR at the very end", "a\r", {"a"}},
      {"lone CR line", "\r\n", {""}},
  };
  for (const auto& c : cases) {
    // One byte per read parts "\r" from "\n"; the largest size hands over each input in one read.
    for (size_t chunk : {size_t{1}, size_t{3}, size_t{1 << 20}}) {
      ChunkedReader r(c.input, chunk);
      EXPECT_EQ(ReadLines(r, 64 * 1024), c.lines) << c.name << " chunk " << chunk;
    }
  }
}

struct LimitCase {
  const char* name;
  size_t line_bytes;  // bytes before the line feed
  bool with_lf;
  bool ok;
};

TEST(LineReaderTest, LimitCountsTheLineFeed) {
  constexpr size_t kLimit = 65536;
  // With its line feed a line of 65535 bytes takes 65536, which fits, and one of 65536 takes
  // 65537. Without one, 65536 pending bytes already reach the limit.
  const LimitCase cases[] = {
      {"line and LF exactly the limit", kLimit - 1, true, true},
      {"one byte more", kLimit, true, false},
      {"last line one short of the limit", kLimit - 1, false, true},
      {"last line at the limit", kLimit, false, false},
  };
  for (const auto& c : cases) {
    std::string line(c.line_bytes, 'x');
    std::string input = "first\n" + line + (c.with_lf ? "\n" : "");
    ChunkedReader r(input, 4000);
    auto lines = ReadLines(r, kLimit);
    if (c.ok) {
      ASSERT_EQ(lines.size(), 2u) << c.name;
      EXPECT_EQ(lines[1], line) << c.name;
    } else {
      ASSERT_EQ(lines.size(), 2u) << c.name;
      EXPECT_EQ(lines[0], "first") << c.name;
      EXPECT_EQ(lines[1], "error: bufio.Scanner: token too long") << c.name;
    }
  }
}

TEST(LineReaderTest, CarriageReturnCountsTowardTheLimit) {
  std::string line(9, 'x');
  StringReader fits(line + "\n");
  EXPECT_EQ(ReadLines(fits, 10), std::vector<std::string>{line});
  // Nine bytes, "\r" and "\n" make 11, over the limit of 10, although the line without its ending
  // has only 9.
  StringReader too_long(line + "\r\n");
  EXPECT_EQ(ReadLines(too_long, 10).back(), "error: bufio.Scanner: token too long");
}

TEST(LineReaderTest, LongLinesGrowTheBufferUpToALargeLimit) {
  // The buffer doubles from 16 KiB to 4 MiB to hold this line, below the 10 MiB limit; the second
  // copy has no line feed and ends with the stream.
  std::string big(3 * 1024 * 1024, 'y');
  std::string input = "short\n" + big + "\nafter\n" + big;
  ChunkedReader r(input, 1 << 16);
  auto lines = ReadLines(r, 10 * 1024 * 1024);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "short");
  EXPECT_EQ(lines[1], big);
  EXPECT_EQ(lines[2], "after");
  EXPECT_EQ(lines[3], big);
}

TEST(LineReaderTest, ReadErrorIsReturnedAfterTheLinesBeforeIt) {
  ChunkedReader r("a\nb\npartial", 2, /*fail_at_end=*/true);
  LineReader lines(r, 1024);
  EXPECT_EQ(**lines.Next(), "a");
  EXPECT_EQ(**lines.Next(), "b");
  // "partial" is already buffered, but with no line feed it is not returned once the read fails.
  auto failed = lines.Next();
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "connection reset");
  EXPECT_FALSE(lines.Next().has_value());  // errors are final
}

TEST(LineReaderTest, ManyLinesAcrossBufferRefills) {
  std::string input;
  std::vector<std::string> expected;
  for (int i = 0; i < 20000; ++i) {
    // Lengths vary from line to line, so line ends fall at shifting places in the buffer, which
    // the limit caps at 1024 bytes.
    expected.push_back("line " + std::to_string(i) + std::string(i % 97, '.'));
    input += expected.back() + (i % 3 == 0 ? "\r\n" : "\n");
  }
  ChunkedReader r(input, 7777);
  EXPECT_EQ(ReadLines(r, 1024), expected);
}

}  // namespace
}  // namespace tapwise::base

namespace tapwise::base {
namespace {

// Each line's own ending, so that a relay can pass the lines on as they came.
TEST(LineReaderTest, SaysHowEachLineEnded) {
  for (size_t chunk : {1, 3, 64}) {
    ChunkedReader reader("a\r\nb\n\r\n\nlast\r", chunk);
    LineReader lines(reader);
    std::vector<std::string> seen;
    for (auto line = lines.Next(); line && *line; line = lines.Next()) {
      // ending() is read before the next call to Next, which replaces it.
      seen.push_back(std::string(**line) + "|" + std::string(lines.ending()));
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"a|\r\n", "b|\n", "|\r\n", "|\n", "last|\r"}))
        << chunk;
  }
}

}  // namespace
}  // namespace tapwise::base
