#pragma once

#include <cstddef>
#include <vector>

namespace korva {

// Working storage for `size` elements that lives on the stack when it fits into `capacity`
// elements and on the heap otherwise, so that the small systems solved for every hypothesis
// (3x3 to 6x6 matrices, a few triangles of equations) cost no allocation. The elements start
// uninitialised on the stack and value-initialised on the heap: callers write before they read.
template <typename T, std::size_t capacity>
class SmallBuffer {
 public:
  explicit SmallBuffer(std::size_t size) : data_(local_) {
    if (size > capacity) {
      heap_.resize(size);
      data_ = heap_.data();
    }
  }
  SmallBuffer(const SmallBuffer&) = delete;
  SmallBuffer& operator=(const SmallBuffer&) = delete;

  T* data() { return data_; }
  T& operator[](std::size_t i) { return data_[i]; }

 private:
  T local_[capacity];
  std::vector<T> heap_;
  T* data_;
};

}  // namespace korva
