// ByteBuffer: an owned, zero-filled block of exactly N bytes.
//
// Request bodies are read straight into one of these, allocated once at the
// length the packet header announces. Large blocks come from anonymous memory
// mappings: the zero pages cost nothing until bytes are written into them, so
// a parent that announces 16 GiB and then closes the pipe costs no resident
// memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>

namespace kiln {

class ByteBuffer {
 public:
  ByteBuffer() = default;
  ByteBuffer(ByteBuffer&& other) noexcept { swap(other); }
  ByteBuffer& operator=(ByteBuffer&& other) noexcept {
    ByteBuffer(std::move(other)).swap(*this);
    return *this;
  }
  ByteBuffer(const ByteBuffer&) = delete;
  ByteBuffer& operator=(const ByteBuffer&) = delete;
  ~ByteBuffer();

  // A zero-filled buffer of `size` bytes, or nothing when the system cannot
  // supply it. A size of 0 allocates nothing.
  static std::optional<ByteBuffer> zeroed(std::size_t size);

  std::uint8_t* data() { return data_; }
  const std::uint8_t* data() const { return data_; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::span<std::uint8_t> span() { return {data_, size_}; }
  std::span<const std::uint8_t> span() const { return {data_, size_}; }

 private:
  void swap(ByteBuffer& other) noexcept {
    std::swap(data_, other.data_);
    std::swap(size_, other.size_);
    std::swap(mapped_, other.mapped_);
  }

  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
  bool mapped_ = false;  // from a memory mapping rather than the heap
};

}  // namespace kiln
