#include "pipes/byte_buffer.hpp"

#include <cstdlib>

#include "platform/memory.hpp"

namespace kiln {

namespace {
// Below this the heap is cheaper than a mapping of its own.
constexpr std::size_t kMappingThreshold = 256 * 1024;
}  // namespace

std::optional<ByteBuffer> ByteBuffer::zeroed(std::size_t size) {
  ByteBuffer buffer;
  if (size == 0) return buffer;
  void* memory;
  if (size >= kMappingThreshold) {
    memory = map_zeroed_pages(size);
    buffer.mapped_ = true;
  } else {
    memory = std::calloc(size, 1);
  }
  if (memory == nullptr) return std::nullopt;
  buffer.data_ = static_cast<std::uint8_t*>(memory);
  buffer.size_ = size;
  return buffer;
}

ByteBuffer::~ByteBuffer() {
  if (data_ == nullptr) return;
  if (mapped_) {
    unmap_pages(data_, size_);
  } else {
    std::free(data_);
  }
}

}  // namespace kiln
