#include "journal/record_pool.hpp"

#include <utility>

#include "core/bulk_memory.hpp"

namespace kelmora {

void RecordPool::give_back(RecordList&& spent) {
  spent.clear();  // the records let go of their values now, not when the memory is taken again
  RecordList replaced;
  {
    const std::lock_guard lock(mutex_);
    replaced = std::exchange(spare_, std::move(spent));
  }
}

RecordList RecordPool::take(std::size_t used, std::size_t room) {
  RecordList list;
  {
    const std::lock_guard lock(mutex_);
    list = std::exchange(spare_, RecordList());
  }
  if (list.capacity() >= room - (room - used) / 2 && list.capacity() <= 2 * room) return list;
  list = RecordList();  // given back before the new list is made
  list.reserve(room);
  bulk::prefer_huge_pages(list);
  return list;
}

void RecordPool::drop() {
  RecordList dropped;
  const std::lock_guard lock(mutex_);
  dropped = std::exchange(spare_, RecordList());
}

}  // namespace kelmora
