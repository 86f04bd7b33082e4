#include "core/bulk_memory.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <numeric>
#include <string>

namespace kelmora::bulk {
namespace {

bool on_huge_page_boundary(const void* p) {
  return reinterpret_cast<std::uintptr_t>(p) % platform::HUGE_PAGE_SIZE == 0;
}

// Room of 2 MiB and more starts on a huge page, smaller room comes as usual; either way the elements
// keep their values through growth, and new room is fully usable.
TEST(BulkMemory, LargeRoomStartsOnAHugePageAndKeepsItsContents) {
  const struct {
    std::size_t elements;
    bool aligned;
  } cases[] = {{1, false},
               {platform::HUGE_PAGE_SIZE / 8 - 1, false},
               {platform::HUGE_PAGE_SIZE / 8, true},
               {3 * platform::HUGE_PAGE_SIZE / 8 + 5, true}};
  for (const auto& c : cases) {
    Vector<std::uint64_t> v(c.elements);
    std::iota(v.begin(), v.end(), std::uint64_t{7});
    if (c.aligned) {
      EXPECT_TRUE(on_huge_page_boundary(v.data())) << c.elements;
    }
    v.push_back(1);  // grows: moved to new room
    ASSERT_EQ(v.size(), c.elements + 1);
    EXPECT_EQ(v.front(), 7u);
    EXPECT_EQ(v[c.elements - 1], 7 + c.elements - 1);
    EXPECT_EQ(v.back(), 1u);
    v.resize(v.capacity());
    v.back() = 42;  // the last element of the room may be written
    EXPECT_EQ(v.back(), 42u);
  }
  Bytes bytes;
  bytes.resize(platform::HUGE_PAGE_SIZE + 1);
  EXPECT_TRUE(on_huge_page_boundary(bytes.data()));
  bytes.assign({'a', 'b', 'c'});
  EXPECT_EQ(view(bytes), "abc");
  EXPECT_EQ(view(Bytes()), "");
}

// A list of a million entries gone through is handed back whole, not just emptied.
TEST(BulkMemory, ReleaseGivesTheRoomBack) {
  Vector<std::uint64_t> v(1u << 20, 1);
  std::string text(1000, 'x');
  release(v);
  release(text);
  EXPECT_EQ(v.capacity(), 0u);
  EXPECT_TRUE(v.empty());
  EXPECT_TRUE(text.empty());
  EXPECT_LT(text.capacity(), 1000u);
}

}  // namespace
}  // namespace kelmora::bulk
