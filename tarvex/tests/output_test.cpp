/*
 * Checks that tarvex::print_line turns a failed write to standard output into an
 * ipu::platform::Error carrying the OS text. It does this by pointing standard output at
 * /dev/full, where writes fail with ENOSPC.
 */
#include "tarvex/output.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "ipu-platform/error.hpp"

namespace {

// Points standard output at `path` for the life of the object.
class RedirectedStdout {
 public:
  explicit RedirectedStdout(const char* path) : saved_(::dup(STDOUT_FILENO)) {
    int fd = ::open(path, O_WRONLY);
    ::dup2(fd, STDOUT_FILENO);
    ::close(fd);
  }
  ~RedirectedStdout() {
    ::dup2(saved_, STDOUT_FILENO);
    ::close(saved_);
  }

 private:
  int saved_;
};

TEST(PrintLine, UnwritableOutputThrowsTheOsError) {
  std::string message;
  {
    // The inner scope restores the real standard output before the check runs, so a failure
    // message is not written to /dev/full.
    RedirectedStdout full("/dev/full");
    try {
      tarvex::print_line("result=1");
    } catch (const ipu::platform::Error& e) {
      message = e.message();
    }
  }
  EXPECT_EQ(message, "No space left on device (os error 28)");
}

}  // namespace
