// Zero-filled memory straight from the operating system.
#pragma once

#include <cstddef>

namespace kiln {

// Reserves `size` bytes of zero pages that take no resident memory until
// touched. Returns nullptr when the system refuses.
void* map_zeroed_pages(std::size_t size);
void unmap_pages(void* pages, std::size_t size);

// Lets every thread allocate from the process's one main heap. The service
// allocates on the main thread; the run time's other threads allocate next to
// nothing, yet by default each would set up a heap of its own on its first
// allocation or release (at the latest when it ends), which costs address
// space changes that every running thread pays for at start and at exit.
// Call before any other thread starts.
void share_one_heap_between_threads();

}  // namespace kiln
