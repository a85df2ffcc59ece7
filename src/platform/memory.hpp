// Zero-filled memory straight from the operating system.
#pragma once

#include <cstddef>

namespace kiln {

// Reserves `size` bytes of zero pages that take no resident memory until
// touched. Returns nullptr when the system refuses.
void* map_zeroed_pages(std::size_t size);
void unmap_pages(void* pages, std::size_t size);

}  // namespace kiln
