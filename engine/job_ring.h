// The jobs an encoder or decoder has in flight, in file order, oldest
// first: a queue of fixed capacity, taken once when a file starts, so that
// storing a job never allocates (and never fails halfway, leaving a job
// that nothing owns).
#pragma once

#include <cstddef>
#include <memory>
#include <new>

namespace tavik {

template <typename T>
class JobRing {
 public:
  // Room for capacity jobs; false when the memory cannot be had. Drops what
  // was held (the caller frees the jobs first).
  bool allocate(int capacity) {
    slots_.reset(new (std::nothrow) T*[static_cast<std::size_t>(capacity)]);
    capacity_ = slots_ ? capacity : 0;
    head_ = count_ = 0;
    return slots_ != nullptr;
  }
  bool empty() const { return count_ == 0; }
  int size() const { return count_; }
  int capacity() const { return capacity_; }
  T* front() const { return slots_[head_]; }
  T* back() const { return (*this)[count_ - 1]; }
  T* operator[](int i) const { return slots_[(head_ + i) % capacity_]; }
  // Never beyond the capacity: the callers bound the jobs in flight.
  void push_back(T* job) { slots_[(head_ + count_++) % capacity_] = job; }
  void pop_front() {
    head_ = (head_ + 1) % capacity_;
    --count_;
  }
  void clear() { head_ = count_ = 0; }

  class iterator {
   public:
    iterator(const JobRing* ring, int i) : ring_(ring), i_(i) {}
    T* operator*() const { return (*ring_)[i_]; }
    iterator& operator++() {
      ++i_;
      return *this;
    }
    bool operator!=(const iterator& other) const { return i_ != other.i_; }

   private:
    const JobRing* ring_;
    int i_;
  };
  iterator begin() const { return iterator(this, 0); }
  iterator end() const { return iterator(this, count_); }

 private:
  std::unique_ptr<T*[]> slots_;
  int capacity_ = 0;
  int head_ = 0;
  int count_ = 0;
};

}  // namespace tavik
