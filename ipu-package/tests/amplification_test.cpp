#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ipu-package/application.hpp"
#include "support.hpp"
#include "testing/amplification.hpp"
#include "testing/hostile_inputs.hpp"

// Hostile files at two sizes: each reader's peak heap follows the file, whatever the file claims.
namespace {

using ipu::package::Application;
using package_test::Bytes;

std::string import_error(const Bytes& bytes) {
  return package_test::outcome_of([&] { Application::import_ipuimg(bytes); });
}

#ifdef HEAP_PEAK_MEASURED
std::string read_error(const Bytes& bytes) {
  return package_test::outcome_of([&] { package_test::read_package(bytes); });
}

constexpr const char* kBlobBound = "invalid package: blob content exceeds the tile memory of the package";

struct AmplificationCase {
  const char* name;
  Bytes (*build)(std::uint32_t);
  std::string (*read)(const Bytes&);
  std::uint32_t count;
  std::uint32_t count4;
  const char* expected;
};

const AmplificationCase kCases[] = {
    {"package of empty tiles paid for by padding", testing_support::padded_empty_tiles, read_error, 256 << 10,
     1 << 20, "invalid package: duplicate physical tile 0"},
    // 779 KB and 3.1 MB.
    {"IPUIMG of distinct patch lists", testing_support::ipuimg_distinct_lists, import_error, 5000, 88'500, kBlobBound},
    // 350 KB and 1.4 MB.
    {"IPUIMG of nested patch lists", testing_support::ipuimg_nested_lists, import_error, 12'500, 50'000,
     "invalid package: legacy IPUIMG patch lists overlap beyond the size of the image"},
};

TEST(Amplification, PeakHeapFollowsTheFile) {
  for (const AmplificationCase& c : kCases) {
    SCOPED_TRACE(c.name);
    testing_support::expect_peak_follows_input(c.build, c.read, c.count, c.count4, c.expected);
  }
}
#else
TEST(Amplification, PeakHeapFollowsTheFile) { GTEST_SKIP() << "needs the sanitizer allocator's hooks"; }
#endif

// What the records describe is held against the bounds before any image is made: 1473 distinct
// images of the tile memory's size pass the tile memory of the 1472 tiles a package may fill, and
// nested lists apply far more patch bytes than the file holds.
TEST(Amplification, DescribedImagesAreBoundedFirst) {
  EXPECT_EQ(import_error(testing_support::ipuimg_distinct_lists(1473)),
            "invalid package: blob content exceeds the tile memory of the package");
  EXPECT_EQ(import_error(testing_support::ipuimg_nested_lists(12'500)),
            "invalid package: legacy IPUIMG patch lists overlap beyond the size of the image");
}

// Lists that overlap a little, as the format allows, still import; each nested list is an image.
TEST(Amplification, SlightlyOverlappingListsImport) {
  const Application app = Application::import_ipuimg(testing_support::ipuimg_nested_lists(3));
  EXPECT_EQ(app.tiles.size(), 3u);
  EXPECT_EQ(app.blobs.size(), 3u);
  EXPECT_EQ(import_error(testing_support::ipuimg_nested_lists(4)), "no error");
}

}  // namespace
