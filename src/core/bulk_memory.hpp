#pragma once
// Vectors for bulk data: large lists filled at once and then read all over (records, sort keys, search
// texts). Their memory is asked for in huge pages before it is first written, which spares most of the
// page faults and translation misses that fresh memory costs. Results never depend on it.
#include <cstddef>
#include <string>
#include <vector>

#include "platform/platform.hpp"

namespace kelmora::bulk {

// Marks the reserved room of a vector (or string) for huge pages; call it after reserve() and before
// the room is written.
template <typename Container>
void prefer_huge_pages(Container& c) {
  platform::prefer_huge_pages(c.data(), c.capacity() * sizeof(typename Container::value_type));
}

// A vector of `count` copies of `value`, its memory marked before it is filled.
template <typename T>
std::vector<T> vector(std::size_t count, const T& value = T{}) {
  std::vector<T> v;
  v.reserve(count);
  prefer_huge_pages(v);
  v.assign(count, value);
  return v;
}

}  // namespace kelmora::bulk
