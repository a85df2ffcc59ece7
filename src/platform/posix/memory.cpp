#include "platform/memory.hpp"

#include <sys/mman.h>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace kiln {

void* map_zeroed_pages(std::size_t size) {
  // MAP_NORESERVE: the pages are committed as they are written, so a huge
  // announced length is only refused when the address space itself is short.
  void* pages = ::mmap(nullptr, size, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  return pages == MAP_FAILED ? nullptr : pages;
}

void unmap_pages(void* pages, std::size_t size) {
  ::munmap(pages, size);
}

void share_one_heap_between_threads() {
#if defined(__GLIBC__)
  ::mallopt(M_ARENA_MAX, 1);
#endif
}

}  // namespace kiln
