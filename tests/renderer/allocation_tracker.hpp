// Watches the global allocation functions for blocks of one size: how many
// are live, where the last one is, and a way to make the next one fail. The
// test executable replaces operator new and delete with counting versions;
// the rendering library's deleting destructor, which frees the renderer's
// block, goes through them too.
#pragma once

#include <cstddef>

namespace kiln::testing {

// The size of the library's renderer, the block the renderer tests watch.
inline constexpr std::size_t kLibraryRendererSize = 880;

class AllocationTracker {
 public:
  // Starts watching blocks of `size` bytes; stops when destroyed. One at a time.
  explicit AllocationTracker(std::size_t size);
  AllocationTracker(const AllocationTracker&) = delete;
  AllocationTracker& operator=(const AllocationTracker&) = delete;
  ~AllocationTracker();

  // Blocks of the size allocated and not yet freed since watching began.
  long live() const;
  // The most recent block of the size, or null.
  void* last() const;
  // The next allocation of the size throws std::bad_alloc.
  void fail_next();
};

}  // namespace kiln::testing
