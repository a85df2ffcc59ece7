#include "platform/memory.hpp"

#include <windows.h>

namespace kiln {

void* map_zeroed_pages(std::size_t size) {
  // The pages are zero and take no physical memory until touched, but unlike
  // an overcommitting POSIX mapping the whole size is charged against the
  // system's commit limit (memory plus page file) at once, so a huge
  // announced length is refused here when that limit is short.
  return ::VirtualAlloc(nullptr, size, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
}

void unmap_pages(void* pages, std::size_t) {
  ::VirtualFree(pages, 0, MEM_RELEASE);
}

// Every thread already allocates from the process heap.
void share_one_heap_between_threads() {}

}  // namespace kiln
