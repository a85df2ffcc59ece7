// Zero pages straight from the system, for large request bodies.
#include "platform/memory.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>

namespace kiln {
namespace {

TEST(WindowsMemory, PagesAreZeroAndWritable) {
  constexpr std::size_t kSize = 3 * 1024 * 1024 + 17;  // not a whole number of pages
  auto* pages = static_cast<std::uint8_t*>(map_zeroed_pages(kSize));
  ASSERT_NE(pages, nullptr);
  EXPECT_TRUE(std::all_of(pages, pages + kSize, [](std::uint8_t b) { return b == 0; }));
  std::fill(pages, pages + kSize, std::uint8_t{0xAB});
  EXPECT_EQ(pages[kSize - 1], 0xAB);
  unmap_pages(pages, kSize);
}

TEST(WindowsMemory, ImpossibleSizeIsRefused) {
  EXPECT_EQ(map_zeroed_pages(std::size_t{1} << 62), nullptr);
}

}  // namespace
}  // namespace kiln
