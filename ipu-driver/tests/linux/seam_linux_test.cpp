/*
 * Tests the Linux side of the driver against real files and the process's own /proc entries.
 * Device::open must fail at a different step for a missing path, for /dev/null and for a plain
 * file, each time leaving no extra descriptor or mapping behind. HostBuffer must hand out zeroed,
 * writable memory and must reject a size of zero. The seam clock must advance by at least a
 * requested sleep.
 */
#include <gtest/gtest.h>

#include <dirent.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "ipu-driver/device.hpp"
#include "ipu-driver/host_buffer.hpp"
#include "ipu-driver/seam.hpp"
#include "testing/process.hpp"
#include "testing/expect_error.hpp"

namespace {

using ipu::driver::Device;
using ipu::driver::DriverError;
using testing_support::error_of;

// Counts the entries in /proc/self/fd, which include the iterator's own descriptor; every call
// counts it, so before and after counts stay comparable.
std::size_t open_descriptor_count() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++count;
  return count;
}

bool mapped(const std::string& path) {
  // Looks for the path as a substring of any line in /proc/self/maps, which is where a file-backed
  // mapping would show it.
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    if (line.find(path) != std::string::npos) return true;
  }
  return false;
}

std::string open_error(const std::string& path) {
  return error_of<DriverError>([&] { Device::open(path); }).message();
}

struct Case {
  const char* name;
  const char* message;
};

// Each failure is reported with the error of its own step and leaves no descriptor or mapping.
TEST(LinuxSeamTest, OpenFailuresOnPlainFiles) {
  testing_support::TempDir dir;
  const std::string regular = (dir / "bar").string();
  {
    std::ofstream out(regular, std::ios::binary);
    // The expected message shows that this 0x80000-byte file gets past the mapping step and fails
    // later, at the attach ioctl.
    out << std::string(0x80000, '\0');
  }
  const std::string missing = (dir / "missing").string();
  const struct {
    std::string path;
    const char* message;
  } cases[] = {
      {missing, "open IPU device: No such file or directory (os error 2)"},
      {"/dev/null", "map configuration BAR: No such device (os error 19)"},
      {regular, "attach IPU: Inappropriate ioctl for device (os error 25)"},
  };
  for (const auto& c : cases) {
    const std::size_t before = open_descriptor_count();
    EXPECT_EQ(open_error(c.path), c.message) << c.path;
    EXPECT_EQ(open_descriptor_count(), before) << c.path;
    EXPECT_FALSE(mapped(c.path)) << c.path;
  }
}

TEST(LinuxSeamTest, HostBufferIsZeroFilledMemory) {
  // The size is one byte over three 4096-byte pages, and index 4096 is the first byte of the
  // second page.
  ipu::driver::HostBuffer buffer(3 * 4096 + 1);
  for (const std::uint8_t byte : buffer.bytes()) ASSERT_EQ(byte, 0);
  buffer.bytes_mut()[4096] = 0xa5;
  EXPECT_EQ(buffer.bytes()[4096], 0xa5);
  const DriverError error = error_of<DriverError>([&] { ipu::driver::HostBuffer empty(0); });
  EXPECT_EQ(error.message(), "allocate pinned host buffer: Invalid argument (os error 22)");
}

TEST(LinuxSeamTest, ClockAdvancesAcrossASleep) {
  const auto start = ipu::driver::seam::now();
  ipu::driver::seam::sleep_microseconds(2000);
  EXPECT_GE(ipu::driver::seam::now() - start, std::chrono::microseconds(2000));
}

}  // namespace
