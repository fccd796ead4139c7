/*
 * Checks UTF-8 validation, lossy repair, and SHA-256 with its hex rendering. lossy_utf8 must
 * replace each maximal invalid part with one replacement character and copy valid text unchanged.
 * The incremental Sha256 must produce the same digest as the one-shot sha256 whatever the split of
 * its input.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ipu-platform/sha256.hpp"
#include "ipu-platform/utf8.hpp"

namespace {

using ipu::platform::is_valid_utf8;
using ipu::platform::lossy_utf8;

TEST(Utf8, ValidSequences) {
  // The empty string counts as valid.
  for (const char* s : {"", "abc", "\xc3\xa9", "\xe2\x82\xac", "\xf0\x9d\x84\x9e", "\xf4\x8f\xbf\xbf", "\xed\x9f\xbf"})
    EXPECT_TRUE(is_valid_utf8(s)) << s;
}

TEST(Utf8, InvalidSequences) {
  // Overlong, surrogate, above U+10FFFF, truncated, lone continuation, never-valid bytes.
  for (const char* s : {"\xc0\xaf", "\xe0\x80\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xe2\x82", "a\x80", "\xff",
                        "\xc2"})
    EXPECT_FALSE(is_valid_utf8(s)) << s;
}

TEST(Utf8, LossyReplacesMaximalInvalidParts) {
  const std::string r = "\xef\xbf\xbd";
  EXPECT_EQ(lossy_utf8("a\xff" "b"), "a" + r + "b");
  EXPECT_EQ(lossy_utf8("\xe2\x82"), r);
  EXPECT_EQ(lossy_utf8("\xf0\x9d\x84" "a"), r + "a");
  // A truncated valid prefix, as in the second and third cases, collapses into one replacement.
  // This three-byte sequence instead yields one replacement per byte.
  EXPECT_EQ(lossy_utf8("\xed\xa0\x80"), r + r + r);
  EXPECT_EQ(lossy_utf8("\xe2\x82\xac ok"), "\xe2\x82\xac ok");
}

// The span borrows s, so with a temporary string it must be used within the same full expression,
// as each call here does.
std::span<const std::uint8_t> bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Digests of the empty input, a short one, a two-block one and a million-byte one cover padding
// across block boundaries.
TEST(Sha256, KnownVectors) {
  using ipu::platform::sha256;
  using ipu::platform::to_hex;
  EXPECT_EQ(to_hex(sha256(bytes(""))), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(to_hex(sha256(bytes("abc"))), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(to_hex(sha256(bytes("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"))),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
  EXPECT_EQ(to_hex(sha256(bytes(std::string(1000000, 'a')))),
            "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

TEST(Sha256, StreamingEqualsOneShot) {
  std::string data(1000, '\0');
  // The i * 7 pattern makes the bytes vary, so misplaced pieces would change the digest.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
  ipu::platform::Sha256 hash;
  // The pieces are 1, 0, 63 and 936 bytes: the first 64-byte block completes only across calls,
  // and the empty update must change nothing.
  hash.update(bytes(data.substr(0, 1)));
  hash.update({});
  hash.update(bytes(data.substr(1, 63)));
  hash.update(bytes(data.substr(64)));
  // Finishing the moved-to object checks that the move carries the partial state.
  ipu::platform::Sha256 moved = std::move(hash);
  EXPECT_EQ(moved.finish(), ipu::platform::sha256(bytes(data)));
}

TEST(ToHex, TwoLowerCaseDigitsPerByte) {
  std::vector<std::uint8_t> v{0x00, 0x0f, 0xa0, 0xff};
  // Each byte becomes exactly two lower-case digits, zero-padded, so 0x0f gives "0f".
  EXPECT_EQ(ipu::platform::to_hex(v), "000fa0ff");
}

}  // namespace
