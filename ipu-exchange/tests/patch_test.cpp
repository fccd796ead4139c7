/*
 * Tests the functions that fill fields of exchange rows after planning. finalize_point_receiver
 * consumes the patch index in a receiver row's first word and writes a tile number into the word
 * that index names. patch_receiver_address writes a receive window index and flag bits into
 * receive words. patch_sender_address writes an address into the send word. Each refusal case
 * checks that the call throws ExchangeError and leaves the row exactly as it was.
 */
#include <gtest/gtest.h>

#include "ipu-exchange/error.hpp"
#include "ipu-exchange/patch.hpp"
#include "testing/expect_error.hpp"

namespace ipu::exchange {
namespace {

using testing_support::error_of;

// Word 0 is the patch index. The remaining words are a receiver row, and trailing zeros fill the
// fixed row size.
const ExchangeRow kPointReceiver{0x00000001, 0x41800003, 0x641c0000, 0x64000640, 0x61900000,
                                 0x40a00005, 0x43a00000, 0,          0};

TEST(Patching, FinishAndAddressAPointReceiverRow) {
  // The row shifts left by one word, dropping the index, and the tile is ORed into the word at
  // that index of the shifted row: position 1 now holds 0x641c0000, so it becomes 0x641c0005.
  ExchangeRow row = finalize_point_receiver(kPointReceiver, 5);
  EXPECT_EQ(row, (ExchangeRow{0x41800003, 0x641c0005, 0x64000640, 0x61900000, 0x40a00005, 0x43a00000, 0, 0, 0}));
  // The window is (0x50010 - 0x50000) / 4 = 4, and flag bits 0x14000 are set with it, so
  // 0x61900000 becomes 0x61914004.
  patch_receiver_address(row, 0x50010);
  EXPECT_EQ(row, (ExchangeRow{0x41800003, 0x641c0005, 0x64000640, 0x61914004, 0x40a00005, 0x43a00000, 0, 0, 0}));
  // 0x1fff is the largest tile accepted; 0x2000 is refused below.
  EXPECT_EQ(finalize_point_receiver(kPointReceiver, 0x1fff)[1], 0x641c1fffu);
}

// Index 8 is refused and 7 is still accepted, and a tile past 0x1fff gives the same schedule error
// as a bad index.
TEST(Patching, FinalizeRefusesBadPatchIndexOrTile) {
  ExchangeRow index8 = kPointReceiver;
  index8[0] = 8;
  const ExchangeError expected = ExchangeError::schedule("point receiver patch index");
  EXPECT_EQ(error_of<ExchangeError>([&] { finalize_point_receiver(index8, 5); }), expected);
  EXPECT_EQ(error_of<ExchangeError>([&] { finalize_point_receiver(kPointReceiver, 0x2000); }), expected);
  ExchangeRow index7 = kPointReceiver;
  index7[0] = 7;
  EXPECT_EQ(finalize_point_receiver(index7, 3)[7], 3u);
}

TEST(Patching, SenderAddress) {
  struct Case {
    std::uint32_t send_word, address, expected;
  };
  // The address field is address / 4 shifted left by 3, so 0x58000 gives 0xb0000. The last case
  // shows an old field value is replaced, not ORed.
  const Case cases[] = {
      {0x78000001, 0x58000, 0x780b0001}, {0x7fe00001, 0xffffc, 0x7ffffff9}, {0x78000003, 0, 0x78000003},
      {0x7ffffffa, 0x58000, 0x7feb0002},
  };
  for (const Case& c : cases) {
    ExchangeRow row{0x41800003, 0x40a0008b, c.send_word, 0x74600001, 0x43a00000};
    patch_sender_address(row, c.address);
    EXPECT_EQ(row, (ExchangeRow{0x41800003, 0x40a0008b, c.expected, 0x74600001, 0x43a00000})) << std::hex << c.address;
  }
}

TEST(Patching, SenderAddressRefusals) {
  const ExchangeRow sender{0x41800003, 0x40a0008b, 0x78000001, 0x43a00000};
  // Refused: an address beyond the 18-bit field, addresses that are not multiples of 4, and one
  // that would overflow.
  for (std::uint32_t address : {0x100000u, 0x58002u, 0x58001u, 0xffffffffu}) {
    ExchangeRow row = sender;
    EXPECT_EQ(error_of<ExchangeError>([&] { patch_sender_address(row, address); }), ExchangeError::address(address));
    EXPECT_EQ(row, sender);
  }
  // A row with no send word is refused with the same address error.
  ExchangeRow receiver = finalize_point_receiver(kPointReceiver, 5);
  const ExchangeRow before = receiver;
  EXPECT_EQ(error_of<ExchangeError>([&] { patch_sender_address(receiver, 0x58000); }), ExchangeError::address(0x58000));
  EXPECT_EQ(receiver, before);
  // A send-off word alone is not patched.
  ExchangeRow send_off_only{0x41800003, 0x74600001, 0x43a00000};
  EXPECT_EQ(error_of<ExchangeError>([&] { patch_sender_address(send_off_only, 0x58000); }), ExchangeError::address(0x58000));
}

TEST(Patching, ReceiverWindow) {
  struct Case {
    std::uint32_t address;
    std::uint32_t window;
  };
  // Accepted addresses run from 0x50000 to 0x57ffc in steps of 4, giving windows 0 through 0x1fff.
  for (const Case& c : {Case{0x50000, 0}, Case{0x50010, 4}, Case{0x57ffc, 0x1fff}}) {
    ExchangeRow row{0x41800003, 0x64000000, 0x61994000, 0x40a00005, 0x43a00000};
    patch_receiver_address(row, c.address);
    EXPECT_EQ(row[2], 0x61994000u | c.window) << std::hex << c.address;
    // A multicast row already has the flag bits; patching again gives the same result.
    patch_receiver_address(row, c.address);
    EXPECT_EQ(row[2], 0x61994000u | c.window);
  }
  // Bits outside the window index and the flags survive, even stale index bits are replaced.
  ExchangeRow row{0x41800003, 0x63ffbfff};
  patch_receiver_address(row, 0x50004);
  // Only the low 13 window bits are cleared; 0x63ffbfff keeps 0x63ffa000, then gains flags 0x14000
  // and window 1.
  EXPECT_EQ(row[1], 0x63ffa000u | 0x14000u | 1u);
}

TEST(Patching, ReceiverAddressRefusals) {
  const ExchangeRow receiver{0x41800003, 0x64000000, 0x61994000, 0x40a00005, 0x43a00000};
  // Addresses at or past 0x58000, below 0x50000 or not multiples of 4 are refused.
  for (std::uint32_t address : {0x58000u, 0x4fffcu, 0x50002u, 0u, 0xfffffffcu}) {
    ExchangeRow row = receiver;
    EXPECT_EQ(error_of<ExchangeError>([&] { patch_receiver_address(row, address); }), ExchangeError::address(address));
    EXPECT_EQ(row, receiver);
  }
  ExchangeRow sender{0x41800003, 0x40a0008b, 0x78000001, 0x43a00000};
  EXPECT_EQ(error_of<ExchangeError>([&] { patch_receiver_address(sender, 0x50000); }), ExchangeError::address(0x50000));
  // The message shows the address in hex.
  EXPECT_STREQ(ExchangeError::address(0x50002).what(), "tile address 0x50002 is not encodable");
}

}  // namespace
}  // namespace ipu::exchange
