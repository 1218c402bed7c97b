/*
 * Runs GzipReader over streams that GzipCompress builds in memory. Content tests go through
 * DecodeAll, which folds the decoded bytes or the failure into one string, its prefix telling
 * whether opening or a later read failed. Broken inputs are valid members patched or cut at
 * offsets from their ends: 10 header bytes in front, 8 trailer bytes (CRC-32, then length) behind.
 * Fake readers cover what content cannot show: who closes the source, and when the decoder asks it
 * for more.
 */
#include "base/gzip.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace tapwise::base {
namespace {

// Records whether it was closed and what Close reports.
class TrackedReader : public Reader {
 public:
  TrackedReader(std::string data, bool* closed, Status close_result = {})
      : inner_(std::move(data)), closed_(closed), close_result_(std::move(close_result)) {}
  // At most 5 bytes per call, so even the 10-byte gzip header has to be put together from several
  // reads.
  Result<size_t> Read(char* buf, size_t n) override { return inner_.Read(buf, n > 5 ? 5 : n); }
  Status Close() override {
    *closed_ = true;
    return close_result_;
  }

 private:
  StringReader inner_;
  bool* closed_;
  Status close_result_;
};

// Uses EXPECT because gtest's ASSERT macros need a void function; on failure the test goes on with
// an empty string.
std::string Compress(std::string_view data) {
  auto z = GzipCompress(data);
  EXPECT_TRUE(z.has_value());
  return z ? *z : std::string();
}

// Opens and reads everything; the error text when anything fails.
std::string DecodeAll(std::string compressed) {
  auto reader = GzipReader::Open(std::make_unique<StringReader>(std::move(compressed)));
  if (!reader) return "open error: " + reader.error().message();
  auto all = ReadAll(**reader);
  if (!all) return "read error: " + all.error().message();
  return *all;
}

TEST(GzipTest, RoundTrip) {
  std::string text;
  for (int i = 0; i < 50000; ++i) text += "event " + std::to_string(i) + "\n";
  EXPECT_EQ(DecodeAll(Compress(text)), text);
  // Empty input still makes a full member, which must read as a clean end and not as an error.
  EXPECT_EQ(DecodeAll(Compress("")), "");
}

TEST(GzipTest, MembersInARowReadAsOneStream) {
  // The empty middle member yields no bytes. Read must go on to the next member there, since
  // returning 0 would mean the end of the stream.
  EXPECT_EQ(DecodeAll(Compress("hello, ") + Compress("") + Compress("world")), "hello, world");
}

TEST(GzipTest, HeaderWithOptionalFields) {
  // A member with FEXTRA, FNAME, FCOMMENT and FHCRC set, built by hand around raw deflate
  // data taken from a compressed member.
  std::string plain = Compress("abc");
  // GzipCompress writes no optional header fields, so the deflate data starts right after the 10
  // fixed bytes.
  std::string deflate_and_trailer = plain.substr(10);
  // Flags 0x1e = 0x02 + 0x04 + 0x08 + 0x10, the four optional fields. Explicit lengths keep the
  // zero bytes, which would otherwise end the literal early.
  std::string header = std::string("\x1f\x8b\x08\x1e", 4) + std::string(6, '\0');
  header += std::string("\x02\x00xy", 4);  // FEXTRA of two bytes
  header += std::string("name\0", 5);
  header += std::string("comment\0", 8);
  // FHCRC holds the low 16 bits of the CRC-32 of the header bytes before it.
  std::string with_crc = header + "??";
  // CRC-32 worked out bit by bit, so the expected value does not come from the zlib routine that
  // the decoder itself uses.
  uint32_t crc = 0xFFFFFFFFu;
  for (unsigned char ch : header) {
    crc ^= ch;
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  crc ^= 0xFFFFFFFFu;
  // Low byte first: the decoder rebuilds the value as stored[0] | stored[1] << 8.
  with_crc[header.size()] = static_cast<char>(crc & 0xFF);
  with_crc[header.size() + 1] = static_cast<char>((crc >> 8) & 0xFF);
  EXPECT_EQ(DecodeAll(with_crc + deflate_and_trailer), "abc");

  std::string bad_crc = with_crc;
  // One flipped bit is enough, and it must fail in Open, because the header is read there.
  bad_crc[header.size()] ^= 1;
  EXPECT_EQ(DecodeAll(bad_crc + deflate_and_trailer), "open error: gzip: invalid header");
}

struct CorruptCase {
  const char* name;
  std::string data;
  std::string result;
};

TEST(GzipTest, BrokenStreamsFail) {
  const std::string good = Compress("some text to compress, some text to compress");
  std::string bad_crc = good;
  // The trailer is the last 8 bytes: size - 8 is the first byte of the CRC, size - 1 the highest
  // byte of the length.
  bad_crc[bad_crc.size() - 8] ^= 0x01;
  std::string bad_length = good;
  bad_length[bad_length.size() - 1] ^= 0x01;
  std::string bad_second = good + Compress("two");
  bad_second[bad_second.size() - 6] ^= 0x01;  // second member's CRC

  // Cutting 12 bytes removes the trailer and 4 bytes of deflate data; cutting 3 leaves 5 of the 8
  // trailer bytes. The garbage is longer than 10 bytes, so a whole header is read and rejected;
  // the lone 0x1f runs out first and gives "unexpected EOF" instead.
  const CorruptCase cases[] = {
      {"empty source", "", "open error: EOF"},
      {"plain text", "{\"type\":\"message\"}", "open error: gzip: invalid header"},
      {"short header", good.substr(0, 5), "open error: unexpected EOF"},
      {"checksum mismatch", bad_crc, "read error: gzip: invalid checksum"},
      {"length mismatch", bad_length, "read error: gzip: invalid checksum"},
      {"checksum of a later member", bad_second, "read error: gzip: invalid checksum"},
      {"truncated data", good.substr(0, good.size() - 12), "read error: unexpected EOF"},
      {"truncated trailer", good.substr(0, good.size() - 3), "read error: unexpected EOF"},
      {"only a header", good.substr(0, 10), "read error: unexpected EOF"},
      {"garbage after a member", good + "not a gzip member", "read error: gzip: invalid header"},
      {"partial second header", good + "\x1f", "read error: unexpected EOF"},
  };
  for (const auto& c : cases) EXPECT_EQ(DecodeAll(c.data), c.result) << c.name;
}

TEST(GzipTest, CorruptDeflateDataFails) {
  std::string good = Compress(std::string(1000, 'a') + "tail");
  // The low three bits of 0xff mark a final block of the reserved type 3, so inflate fails at
  // once. The header is untouched, which makes this a read error and not an open error.
  std::string bad = good.substr(0, 10) + std::string("\xff\xff\xff\xff", 4) + good.substr(14);
  std::string result = DecodeAll(bad);
  // Checks the prefix alone, as the rest of the message is zlib's own text.
  EXPECT_EQ(result.rfind("read error: flate: ", 0), 0u) << result;
}

TEST(GzipTest, CloseClosesTheOwnedSourceAndReturnsItsResult) {
  bool closed = false;
  auto reader = GzipReader::Open(
      std::make_unique<TrackedReader>(Compress("x"), &closed, Fail("close failed")));
  ASSERT_TRUE(reader.has_value());
  EXPECT_FALSE(closed);
  // The source's failure must come through, yet the reader counts as closed from here on, so the
  // source is not closed again.
  auto status = (*reader)->Close();
  EXPECT_TRUE(closed);
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().message(), "close failed");
  EXPECT_TRUE((*reader)->Close().has_value());  // second close is harmless
}

TEST(GzipTest, FailedOpenClosesTheOwnedSource) {
  bool closed = false;
  auto reader = GzipReader::Open(std::make_unique<TrackedReader>("not gzip at all", &closed));
  ASSERT_FALSE(reader.has_value());
  EXPECT_EQ(reader.error().message(), "gzip: invalid header");
  EXPECT_TRUE(closed);
}

TEST(GzipTest, BorrowedSourceStaysOpen) {
  bool closed = false;
  TrackedReader source(Compress("borrowed"), &closed);
  auto reader = GzipReader::OpenBorrowed(source);
  ASSERT_TRUE(reader.has_value());
  // Reading to the end must not close a borrowed source either; the flag is checked after both
  // steps.
  EXPECT_EQ(*ReadAll(**reader), "borrowed");
  EXPECT_TRUE((*reader)->Close().has_value());
  EXPECT_FALSE(closed);
}

// Hands out one chunk, then counts the calls that would have to wait for more.
class OneChunkReader : public Reader {
 public:
  explicit OneChunkReader(std::string chunk) : chunk_(std::move(chunk)) {}
  Result<size_t> Read(char* buf, size_t n) override {
    if (!sent_) {
      sent_ = true;
      // Bytes beyond n would be lost, as the chunk is sent once; the test's chunk fits easily in
      // the decoder's 64 KiB input buffer.
      size_t count = std::min(n, chunk_.size());
      chunk_.copy(buf, count);
      return count;
    }
    ++waits;
    return Fail("would wait");
  }
  int waits = 0;

 private:
  std::string chunk_;
  bool sent_ = false;
};

TEST(GzipTest, BytesOfAMemberComeOutBeforeItsTrailerArrives) {
  const std::string member = Compress("data: {\"type\":\"ping\"}\n\n");
  // Without the 8 trailer bytes the deflate data is still complete, so the text can be decoded in
  // full.
  OneChunkReader source(member.substr(0, member.size() - 8));  // trailer still in transit
  auto reader = GzipReader::OpenBorrowed(source);
  ASSERT_TRUE(reader.has_value());
  char buf[256];
  auto n = (*reader)->Read(buf, sizeof buf);
  ASSERT_TRUE(n.has_value()) << n.error().message();
  EXPECT_EQ(std::string(buf, *n), "data: {\"type\":\"ping\"}\n\n");
  EXPECT_EQ(source.waits, 0);
  // This call starts with the trailer check, finds no input left and asks the source, whose error
  // comes back unchanged.
  auto next = (*reader)->Read(buf, sizeof buf);
  ASSERT_FALSE(next.has_value());
  EXPECT_EQ(next.error().message(), "would wait");
}

}  // namespace
}  // namespace tapwise::base
