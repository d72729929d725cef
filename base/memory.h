// Allocation that reports failure instead of ending the process.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <utility>

namespace tavik {

// size bytes, or null when the system refuses. A request for 0 bytes gives
// a valid, distinct pointer. Release with release_memory.
void* try_alloc(std::size_t size);
// The same for the block-sized buffers that the sorts and the inverse walk
// read at random: ones of 2 MiB and more are aligned to 2 MiB, and the whole
// 2 MiB pages inside them are advised for large pages.
void* try_alloc_block_sized(std::size_t size);
void release_memory(void* p);

// An owned array of T (trivial types only), allocated by try_alloc_block_sized.
template <typename T>
class Buffer {
 public:
  Buffer() = default;
  ~Buffer() { release_memory(data_); }
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;
  Buffer(Buffer&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)), count_(std::exchange(other.count_, 0)) {}
  Buffer& operator=(Buffer&& other) noexcept {
    std::swap(data_, other.data_);
    std::swap(count_, other.count_);
    return *this;
  }

  // Makes room for at least count elements, keeping nothing; false when the
  // memory cannot be had (the buffer is then empty).
  bool reserve(std::size_t count) {
    if (count <= count_ && data_ != nullptr) return true;
    release_memory(data_);
    data_ = static_cast<T*>(try_alloc_block_sized(count * sizeof(T)));
    count_ = data_ != nullptr ? count : 0;
    return data_ != nullptr;
  }
  T* data() const { return data_; }
  std::size_t size() const { return count_; }

 private:
  T* data_ = nullptr;
  std::size_t count_ = 0;
};

// new T without throwing: null when the memory cannot be had.
template <typename T>
T* try_new() {
  return new (std::nothrow) T();
}

}  // namespace tavik
