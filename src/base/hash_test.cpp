/*
 * Checks both digest encodings against fixed values for "abc" and empty input, and the shape and
 * variety of RandomHex output.
 */
#include "base/hash.h"

#include <gtest/gtest.h>

#include <set>

#include "base/random.h"

namespace tapwise::base {
namespace {

TEST(HashTest, Sha256KnownVectors) {
  EXPECT_EQ(Sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(Sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(Sha256Hex(std::string_view("a\0b", 3)), Sha256Hex(std::string_view("a\0b", 3)));
  // The explicit length keeps the zero byte; hashing that stopped there would give the digest of
  // "a".
  EXPECT_NE(Sha256Hex(std::string_view("a\0b", 3)), Sha256Hex("a"));
}

TEST(HashTest, Sha256Base64KnownVectors) {
  EXPECT_EQ(Sha256Base64("abc"), "ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0=");
  EXPECT_EQ(Sha256Base64(""), "47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU=");
}

TEST(RandomTest, RandomHexIsLowerCaseHexOfTheRequestedLength) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    std::string id = RandomHex(8);
    // Two digits per byte, so 8 bytes give 16. Among 50 values of 64 random bits, a repeat is
    // practically impossible.
    ASSERT_EQ(id.size(), 16u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 50u);
  EXPECT_EQ(RandomHex(0), "");
}

}  // namespace
}  // namespace tapwise::base
