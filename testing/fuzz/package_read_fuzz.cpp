#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <utility>

#include "ipu-package/application.hpp"
#include "ipu-package/file.hpp"
#include "ipu-platform/error.hpp"
#include "ipu-platform/log.hpp"
#include "quiet_logs.hpp"
#include "testing/package_fixtures.hpp"

namespace {

// The reader takes a descriptor; an anonymous in-memory file keeps the run off the disk.
ipu::package::File memory_file(const std::uint8_t* data, std::size_t size) {
  const int fd = memfd_create("package", MFD_CLOEXEC);
  if (fd < 0) std::abort();
  for (std::size_t done = 0; done < size;) {
    const ssize_t n = write(fd, data + done, size - done);
    if (n <= 0) std::abort();
    done += static_cast<std::size_t>(n);
  }
  if (lseek(fd, 0, SEEK_SET) != 0) std::abort();
  return ipu::package::File(fd);
}

}  // namespace

std::vector<fuzz_seeds::Bytes> harness_seeds() {
  return {testing_support::package_bytes(testing_support::small_application()),
          testing_support::package_bytes(
              testing_support::single_tile_application(testing_support::tile_like_bytes(4096, 3), 5))};
}

// Any bytes: a package whose every tile yields its image, or a library error; never a crash.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  try {
    const ipu::package::Application app = ipu::package::Application::read(memory_file(data, size));
    for (const ipu::package::TileImage& tile : app.tiles) {
      try {
        (void)app.tile_image(tile.physical_tile);
      } catch (const ipu::platform::Error&) {
      }
    }
  } catch (const ipu::platform::Error&) {
  }
  return 0;
}
