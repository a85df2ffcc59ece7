/*
 * Replaces the global allocation and deallocation functions with versions that put a 16-byte
 * header holding the requested size in front of every block. Only blocks whose size equals the
 * watched size are counted. Every delete form, sized or not, reads the size back from that header,
 * so counting works even when the caller passes no size. AllocationTracker's constructor clears
 * the counters before setting the watched size, and its destructor sets the size back to zero,
 * which turns counting off because a zero size never matches.
 */
#include "allocation_tracker.hpp"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

// Each block carries its size in front of it, so that the unsized delete
// knows it too. 16 bytes keep the block aligned for any fundamental type.
constexpr std::size_t kHeader = 16;
static_assert(kHeader >= alignof(std::max_align_t) && kHeader >= sizeof(std::size_t));

std::atomic<std::size_t> g_watched_size{0};
std::atomic<long> g_live{0};
std::atomic<void*> g_last{nullptr};
std::atomic<bool> g_fail_next{false};

void* allocate(std::size_t size) {
  // A zero size never matches, so a watched size of 0 means nothing is counted, and zero-byte
  // requests are never counted either.
  const bool watched = size != 0 && size == g_watched_size.load();
  // exchange clears the flag as it reads it, so one call to fail_next makes only the next watched
  // request throw, and that request is neither counted nor recorded in g_last.
  if (watched && g_fail_next.exchange(false)) throw std::bad_alloc();
  auto* base = static_cast<unsigned char*>(std::malloc(size + kHeader));
  if (base == nullptr) throw std::bad_alloc();
  *reinterpret_cast<std::size_t*>(base) = size;
  void* block = base + kHeader;
  if (watched) {
    ++g_live;
    g_last = block;
  }
  return block;
}

void deallocate(void* block) {
  if (block == nullptr) return;
  // Steps back over the header written by allocate, so every pointer passed here must have come
  // from allocate.
  auto* base = static_cast<unsigned char*>(block) - kHeader;
  const std::size_t size = *reinterpret_cast<std::size_t*>(base);
  // This is the same size test as in allocate, so a watched block freed after the watched size has
  // changed does not lower the count.
  if (size != 0 && size == g_watched_size.load()) --g_live;
  std::free(base);
}

}  // namespace

void* operator new(std::size_t size) {
  return allocate(size);
}
void* operator new[](std::size_t size) {
  return allocate(size);
}
void operator delete(void* block) noexcept {
  deallocate(block);
}
void operator delete[](void* block) noexcept {
  deallocate(block);
}
void operator delete(void* block, std::size_t) noexcept {
  deallocate(block);
}
void operator delete[](void* block, std::size_t) noexcept {
  deallocate(block);
}

namespace kiln::testing {

AllocationTracker::AllocationTracker(std::size_t size) {
  // The counters are cleared before the size is set, so each new watch starts from zero live
  // blocks and no last block.
  g_live = 0;
  g_last = nullptr;
  g_fail_next = false;
  g_watched_size = size;
}

AllocationTracker::~AllocationTracker() {
  // Setting the size to 0 stops all counting, while live and last keep their final values until
  // the next tracker clears them.
  g_watched_size = 0;
  g_fail_next = false;
}

long AllocationTracker::live() const {
  return g_live.load();
}
void* AllocationTracker::last() const {
  return g_last.load();
}
void AllocationTracker::fail_next() {
  g_fail_next = true;
}

}  // namespace kiln::testing
