#include "ipu-platform/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "ipu-platform/error.hpp"
#include "testing/process.hpp"
#include "testing/test_allocator.hpp"
#include "testing/expect_error.hpp"

namespace {

namespace fs = std::filesystem;
using ipu::platform::Descriptor;
using Bytes = std::vector<std::uint8_t>;

std::string error_text(const std::function<void()>& operation) {
  return testing_support::error_of<ipu::platform::Error>(operation).message();
}

// The OS error of each failing call, exactly; this program's allocator sets errno to 0 on every
// allocation, exception objects included.
TEST(Files, FailuresAreTheOsErrorOfTheFailedCall) {
  testing_support::TempDir dir;
  fs::create_directory(dir / "sub");
  const struct {
    const char* name;
    std::function<void()> operation;
    const char* text;
  } cases[] = {
      {"open missing", [&] { ipu::platform::read_file(dir / "missing"); }, "No such file or directory (os error 2)"},
      {"read directory", [&] { ipu::platform::read_file(dir / "sub"); }, "Is a directory (os error 21)"},
      {"create in missing directory", [&] { ipu::platform::write_file(dir / "no" / "file", "x"); },
       "No such file or directory (os error 2)"},
      {"create over directory", [&] { ipu::platform::write_file(dir / "sub", "x"); }, "Is a directory (os error 21)"},
      {"write full device", [&] { ipu::platform::write_file("/dev/full", "x"); },
       "No space left on device (os error 28)"},
      {"open for reading", [&] { Descriptor::open_read(dir / "missing"); }, "No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_text(c.operation), c.text) << c.name;
}

TEST(Files, WriteThenReadWholeFiles) {
  testing_support::TempDir dir;
  Bytes big(300000);
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
  ipu::platform::write_file(dir / "big", big);
  EXPECT_EQ(ipu::platform::read_file(dir / "big"), big);
  // An existing file is truncated; storage handed in is reused and its old bytes are gone.
  ipu::platform::write_file(dir / "big", std::string_view("abc"));
  Bytes out(10, 0xee);
  ipu::platform::read_file_into(dir / "big", out);
  EXPECT_EQ(out, (Bytes{'a', 'b', 'c'}));
  ipu::platform::write_file(dir / "empty", std::string_view());
  EXPECT_EQ(ipu::platform::read_file(dir / "empty"), Bytes{});
}

// Files whose size says nothing about their contents are read to their end.
TEST(Files, ReadsFilesWithoutASize) {
  const Bytes status = ipu::platform::read_file("/proc/self/status");
  EXPECT_EQ(std::string(status.begin(), status.begin() + 5), "Name:");
  EXPECT_EQ(status.back(), '\n');
}

// A limited read stops at the limit, also in a file without end.
TEST(Files, ReadsNoMoreThanTheLimit) {
  testing_support::TempDir dir;
  Bytes big(300000);
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i * 13);
  ipu::platform::write_file(dir / "big", big);
  for (const std::size_t limit : {std::size_t{0}, std::size_t{1}, std::size_t{299999}, std::size_t{300000}}) {
    EXPECT_EQ(ipu::platform::read_file(dir / "big", limit), Bytes(big.begin(), big.begin() + static_cast<std::ptrdiff_t>(limit)));
  }
  EXPECT_EQ(ipu::platform::read_file(dir / "big", 300001), big);
  EXPECT_EQ(ipu::platform::read_file("/dev/zero", 10000), Bytes(10000, 0));
  EXPECT_EQ(ipu::platform::read_file("/proc/self/status", 5), (Bytes{'N', 'a', 'm', 'e', ':'}));
}

// A bounded read takes files up to the bound and refuses a longer one after one more byte,
// naming the file and the bound.
TEST(Files, BoundedReadsNameTheFileAndTheBound) {
  testing_support::TempDir dir;
  const Bytes big(1000, 3);
  ipu::platform::write_file(dir / "big", big);
  EXPECT_EQ(ipu::platform::read_bounded_file(dir / "big", 1000), big);
  EXPECT_EQ(error_text([&] { ipu::platform::read_bounded_file(dir / "big", 999); }),
            (dir / "big").string() + " is larger than 999 bytes");
  EXPECT_EQ(error_text([&] { ipu::platform::read_bounded_file("/dev/zero", 4096); }),
            "/dev/zero is larger than 4096 bytes");
  Bytes out(5, 1);
  EXPECT_EQ(error_text([&] { ipu::platform::read_bounded_file_into("/dev/zero", out, 0); }),
            "/dev/zero is larger than 0 bytes");
  EXPECT_EQ(error_text([&] { ipu::platform::read_bounded_file(dir / "missing", 10); }),
            "No such file or directory (os error 2)");
}

// A file that reports its size takes room for its bytes alone, however far the bound lies
// beyond them; only a file that reports none has room up to the bound set aside.
TEST(Files, BoundedReadsOfSizedFilesTakeNoRoomUpToTheBound) {
  testing_support::TempDir dir;
  const Bytes small(1000, 3);
  ipu::platform::write_file(dir / "small", small);
  constexpr std::size_t kBound = std::size_t{64} << 20;
  testing_support::FailLargeAllocations fail(1 << 16);
  EXPECT_EQ(ipu::platform::read_bounded_file(dir / "small", kBound), small);
  Bytes out;
  ipu::platform::read_bounded_file_into(dir / "small", out, kBound);
  EXPECT_EQ(out, small);
  EXPECT_THROW(ipu::platform::read_bounded_file("/dev/zero", kBound), std::bad_alloc);
}

// Without waiting, a FIFO with no writer opens at once and its first read waits for the writer
// that comes later, and one with no reader cannot be created; the descriptor stays non-blocking,
// and its reads and writes still move every byte.
TEST(Files, OpeningAFifoWithoutItsOtherEndDoesNotWait) {
  testing_support::TempDir dir;
  const fs::path fifo = dir / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  {
    std::jthread late_writer([&] {
      // Opens once the reader is there (for at most 10 s), and writes a while later.
      Descriptor writer;
      for (int tries = 0; !writer.is_open() && tries < 10000; ++tries) {
        writer = Descriptor(::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
        if (!writer.is_open()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      EXPECT_EQ(::write(writer.fd(), "\5\6", 2), 2);
    });
    EXPECT_EQ(ipu::platform::read_file(fifo, ipu::platform::kWholeFile, ipu::platform::OpenWait::kNoWait),
              (Bytes{5, 6}));
  }
  EXPECT_EQ(error_text([&] { ipu::platform::write_file(fifo, Bytes{1}, ipu::platform::OpenWait::kNoWait); }),
            "No such device or address (os error 6)");
  const Descriptor reader = Descriptor::open_read(fifo, ipu::platform::OpenWait::kNoWait);
  EXPECT_NE(::fcntl(reader.fd(), F_GETFL) & O_NONBLOCK, 0);
  const Descriptor writer = Descriptor::create(fifo, ipu::platform::OpenWait::kNoWait);
  EXPECT_NE(::fcntl(writer.fd(), F_GETFL) & O_NONBLOCK, 0);
  ipu::platform::write_all(writer, Bytes{7, 8});
  Bytes got;
  ipu::platform::read_to_end(reader, got, 2);
  EXPECT_EQ(got, (Bytes{7, 8}));
}

TEST(Files, NoDescriptorOutlivesAFailedRead) {
  testing_support::TempDir dir;
  ipu::platform::write_file(dir / "big", Bytes(1 << 20, 1));
  const std::size_t before = testing_support::open_descriptor_count();
  {
    testing_support::FailLargeAllocations fail(1 << 16);
    EXPECT_THROW(ipu::platform::read_file(dir / "big"), std::bad_alloc);
  }
  EXPECT_EQ(testing_support::open_descriptor_count(), before);
}

TEST(Descriptor, OwnsOneDescriptorAndClosesItOnce) {
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  Descriptor write_end(fds[1]);
  {
    Descriptor a(fds[0]);
    Descriptor b = std::move(a);
    EXPECT_FALSE(a.is_open());
    EXPECT_EQ(b.fd(), fds[0]);
    Descriptor c;
    c = std::move(b);
    EXPECT_EQ(c.fd(), fds[0]);
    EXPECT_EQ(a.close(), 0);
  }
  EXPECT_EQ(fcntl(fds[0], F_GETFD), -1);
  EXPECT_EQ(write_end.close(), 0);
  EXPECT_EQ(write_end.close(), 0);
  EXPECT_EQ(fcntl(fds[1], F_GETFD), -1);
}

TEST(Files, DisplayPathReplacesBytesThatAreNotText) {
  EXPECT_EQ(ipu::platform::display_path(fs::path("dir/a\xff.o")), "dir/a\xef\xbf\xbd.o");
}

}  // namespace
