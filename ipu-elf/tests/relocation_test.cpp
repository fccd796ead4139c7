/*
 * Checks apply_relocation against a table of cases, one type and value at a time, mostly on an
 * eight-byte image, together with the bounds checks of read_u32 and write. In each case the image
 * is either patched to the expected bytes, or left untouched while an ElfError of kind Link
 * carries the expected message. Values are stored little-endian, and several types keep the image
 * bits outside their field. The error text shows whichever number failed its check: the raw value,
 * the difference from base, or the scaled quotient.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "ipu-elf/error.hpp"
#include "ipu-elf/relocation.hpp"

namespace {

using namespace ipu::elf;
using Bytes = std::vector<std::uint8_t>;

// Default base for the base-relative types; a value below it, such as kBase - 4, fails and is
// reported as the raw value 0x4bffc.
constexpr std::uint32_t kBase = 0x4c000;

// One relocation to apply; after is compared only when error is empty.
struct Case {
  std::uint32_t type;
  std::uint64_t value;
  std::size_t offset;
  Bytes before;
  Bytes after;          // expected image when it succeeds
  std::string error;    // expected message when it fails (the image is then unchanged)
  // A few cases override this to 0x4c002. Type 6 checks that value - base is a multiple of 4
  // (0x4c006 gives 1, while 0x4c004 fails with 2). Type 9 checks the value itself and drops the
  // low bits of the difference (0x4c008 gives 6 / 4 = 1).
  std::uint32_t base = kBase;
};

std::string describe(const Case& c) {
  return "type " + std::to_string(c.type) + " value " + std::to_string(c.value) + " offset " +
         std::to_string(c.offset);
}

// Builds the message for a value the type cannot encode; hex is given as lowercase digits without
// leading zeros, as the cases spell them.
std::string unrepresentable(std::uint32_t type, const char* hex) {
  return "link error: unrepresentable relocation type " + std::to_string(type) + " value 0x" + hex;
}

const Bytes kOnes{0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
const Bytes kZeros(8, 0);
// Message for a field that runs past the end of the image.
const std::string kOutside = "link error: relocation outside section";

TEST(Relocation, EveryTypeAtItsBounds) {
  // Worked examples: type 6 with 0x4c100 stores (0x4c100 - 0x4c000) / 4 = 0x40. Type 7 into all
  // ones gives (0xffffffff & ~0x3ffff) | 0x13040 = 0xfffd3040. Type 9 with 0x5c004 gives q =
  // 0x4001, so 0x001 goes to bits 0-11 and 0x4 to bits 16-19, which yields bytes 01 00 04 00.
  const std::vector<Case> cases = {
      // Type 0 does nothing, wherever it points.
      {0, 0x12345, 100, kOnes, kOnes, ""},
      // Type 1: one byte; the offset must lie inside the image.
      {1, 0xff, 7, kZeros, {0, 0, 0, 0, 0, 0, 0, 0xff}, ""},
      {1, 0x100, 0, kZeros, {}, unrepresentable(1, "100")},
      {1, 0x12, 8, kZeros, {}, unrepresentable(1, "12")},
      // Type 2: halfword.
      {2, 0xffff, 6, kZeros, {0, 0, 0, 0, 0, 0, 0xff, 0xff}, ""},
      {2, 0x10000, 0, kZeros, {}, unrepresentable(2, "10000")},
      {2, 1, 7, kZeros, {}, kOutside},
      // Type 3: bits 0-19 of a word, the rest kept.
      {3, 0xfffff, 0, kZeros, {0xff, 0xff, 0x0f, 0, 0, 0, 0, 0}, ""},
      {3, 0x12345, 0, kOnes, {0x45, 0x23, 0xf1, 0xff, 0xff, 0xff, 0xff, 0xff}, ""},
      {3, 0x100000, 0, kZeros, {}, unrepresentable(3, "100000")},
      {3, 0x100000, 100, kZeros, {}, unrepresentable(3, "100000")},  // the range check comes first
      {3, 0, 5, kZeros, {}, kOutside},
      // Type 4: word.
      {4, 0x4c123, 4, kZeros, {0, 0, 0, 0, 0x23, 0xc1, 0x04, 0x00}, ""},
      {4, 0xffffffff, 0, kZeros, {0xff, 0xff, 0xff, 0xff, 0, 0, 0, 0}, ""},
      {4, 0x100000000, 0, kZeros, {}, unrepresentable(4, "100000000")},
      {4, 0, 5, kZeros, {}, kOutside},
      // Type 5: doubleword, up to the image's end.
      {5, 0x0123456789abcdef, 0, kZeros, {0xef, 0xcd, 0xab, 0x89, 0x67, 0x45, 0x23, 0x01}, ""},
      {5, 0, 1, kOnes, {}, kOutside},
      // Type 6: halfword of (value - base) / 4.
      {6, 0x4c100, 0, kZeros, {0x40, 0, 0, 0, 0, 0, 0, 0}, ""},
      {6, kBase, 0, kOnes, {0, 0, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}, ""},
      {6, kBase - 4, 0, kZeros, {}, unrepresentable(6, "4bffc")},
      {6, kBase + 2, 0, kZeros, {}, unrepresentable(6, "2")},
      {6, kBase + 0x3fffc, 0, kZeros, {0xff, 0xff, 0, 0, 0, 0, 0, 0}, ""},
      {6, kBase + 0x40000, 0, kZeros, {}, unrepresentable(6, "10000")},
      {6, 0x4c006, 0, kZeros, {0x01, 0, 0, 0, 0, 0, 0, 0}, "", 0x4c002},
      {6, 0x4c004, 0, kZeros, {}, unrepresentable(6, "2"), 0x4c002},
      // Type 7: bits 0-17 of value / 4.
      {7, 0x4c100, 0, kOnes, {0x40, 0x30, 0xfd, 0xff, 0xff, 0xff, 0xff, 0xff}, ""},
      {7, 0x4c102, 0, kZeros, {}, unrepresentable(7, "4c102")},
      {7, 0xffffc, 0, kZeros, {0xff, 0xff, 0x03, 0, 0, 0, 0, 0}, ""},
      {7, 0x100000, 0, kZeros, {}, unrepresentable(7, "40000")},
      // Type 8: bits 0-18 of value / 4.
      {8, 0x1ffffc, 0, kOnes, {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}, ""},
      {8, 0x1ffffc, 0, kZeros, {0xff, 0xff, 0x07, 0, 0, 0, 0, 0}, ""},
      {8, 0x200000, 0, kZeros, {}, unrepresentable(8, "80000")},
      {8, 6, 0, kZeros, {}, unrepresentable(8, "6")},
      // Type 9: q = (value - base) / 4; q bits 0-11 to word bits 0-11, q bits 12-15 to 16-19.
      {9, 0x5c004, 0, kZeros, {0x01, 0x00, 0x04, 0x00, 0, 0, 0, 0}, ""},
      {9, kBase, 0, {0x00, 0xf0, 0, 0, 0, 0, 0, 0}, {0x00, 0xf0, 0, 0, 0, 0, 0, 0}, ""},
      {9, kBase + 0x3fffc, 0, kZeros, {0xff, 0x0f, 0x0f, 0x00, 0, 0, 0, 0}, ""},
      {9, kBase, 0, kOnes, {0x00, 0xf0, 0xf0, 0xff, 0xff, 0xff, 0xff, 0xff}, ""},
      {9, kBase + 0x40000, 0, kZeros, {}, unrepresentable(9, "10000")},
      {9, kBase - 4, 0, kZeros, {}, unrepresentable(9, "4bffc")},
      {9, kBase + 2, 0, kZeros, {}, unrepresentable(9, "4c002")},
      // An unaligned base: the low bits of the difference are dropped.
      {9, 0x4c008, 0, kZeros, {0x01, 0, 0, 0, 0, 0, 0, 0}, "", 0x4c002},
      // Types 14 to 16: halfword of value / 8, 16, 32.
      {14, 0x4c008, 0, kZeros, {0x01, 0x98, 0, 0, 0, 0, 0, 0}, ""},
      {14, 0x4c004, 0, kZeros, {}, unrepresentable(14, "4c004")},
      {14, 0x80000, 0, kZeros, {}, unrepresentable(14, "10000")},
      {15, 0xffff0, 0, kZeros, {0xff, 0xff, 0, 0, 0, 0, 0, 0}, ""},
      {15, 0x4c008, 0, kZeros, {}, unrepresentable(15, "4c008")},
      {15, 0x100000, 0, kZeros, {}, unrepresentable(15, "10000")},
      {16, 0x1fffe0, 6, kZeros, {0, 0, 0, 0, 0, 0, 0xff, 0xff}, ""},
      {16, 0x4c010, 0, kZeros, {}, unrepresentable(16, "4c010")},
      {16, 0x200000, 0, kZeros, {}, unrepresentable(16, "10000")},
      {16, 0x20, 7, kZeros, {}, kOutside},
      // Type 17: bits 0-20.
      {17, 0x100000, 0, kOnes, {0x00, 0x00, 0xf0, 0xff, 0xff, 0xff, 0xff, 0xff}, ""},
      {17, 0x1fffff, 4, kZeros, {0, 0, 0, 0, 0xff, 0xff, 0x1f, 0x00}, ""},
      {17, 0x200000, 0, kZeros, {}, unrepresentable(17, "200000")},
      // Unknown types.
      {10, 0, 0, kZeros, {}, "link error: unknown Zoredivo relocation 10"},
      {12, 0, 0, kZeros, {}, "link error: unknown Zoredivo relocation 12"},
      {13, 0, 0, kZeros, {}, "link error: unknown Zoredivo relocation 13"},
      {18, 0, 0, kZeros, {}, "link error: unknown Zoredivo relocation 18"},
      {255, 0, 0, kZeros, {}, "link error: unknown Zoredivo relocation 255"},
  };
  // Each case starts from a fresh copy of before, so a failed relocation can be checked to have
  // left every byte as it was.
  for (const Case& c : cases) {
    Bytes image = c.before;
    try {
      apply_relocation(image, c.offset, c.type, c.value, c.base);
      // Reaching this line means nothing was thrown, so the case must be one that expects success.
      EXPECT_EQ(c.error, "") << describe(c);
      EXPECT_EQ(image, c.after) << describe(c);
    } catch (const ElfError& e) {
      EXPECT_EQ(e.kind(), ElfError::Kind::Link);
      EXPECT_EQ(e.message(), c.error) << describe(c);
      EXPECT_EQ(image, c.before) << describe(c);
    }
  }
}

TEST(Relocation, ReadAndWriteBounds) {
  Bytes image{1, 2, 3, 4, 5};
  // Offset 1 reads bytes 2, 3, 4, 5 little-endian; offset 2 would need a sixth byte.
  EXPECT_EQ(read_u32(image, 1), 0x05040302u);
  EXPECT_THROW(read_u32(image, 2), ElfError);
  // SIZE_MAX must be rejected rather than letting offset plus four wrap back inside the image.
  EXPECT_THROW(read_u32(image, static_cast<std::size_t>(-1)), ElfError);
  const Bytes two{9, 9};
  // Two bytes at offset 3 fill indexes 3 and 4, ending exactly at the end of the image.
  write(image, 3, two);
  EXPECT_EQ(image, (Bytes{1, 2, 3, 9, 9}));
  EXPECT_THROW(write(image, 4, two), ElfError);
  EXPECT_THROW(write(image, static_cast<std::size_t>(-1), two), ElfError);
  // The failed writes leave the image as the successful write left it.
  EXPECT_EQ(image, (Bytes{1, 2, 3, 9, 9}));
}

}  // namespace
