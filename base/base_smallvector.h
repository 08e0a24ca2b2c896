// Growable arrays for the decoders' hot path, where most frames carry few elements:
//
// * tBoundedArray<T, N>: at most N elements stored inline, never allocates; for lists whose size
//   the protocol bounds (the addresses of an IPv4 route option fit in the 40-byte option area).
// * tSmallVector<T, N>: the first N elements inline, more move to the heap; for lists a frame can
//   make long in principle but rarely does.
//
// Both hold trivially copyable elements only, index from 0 and offer the usual size, operator[],
// begin/end, push_back and clear.
#pragma once

#include <cstddef>
#include <type_traits>
#include <vector>

template <typename T, std::size_t N> class tBoundedArray {
  static_assert(std::is_trivially_copyable_v<T>);

public:
  static constexpr std::size_t kCapacity = N;

  // Appends Value; false (and nothing stored) when the array is full.
  bool push_back(const T &Value) {
    if (priv_size >= N) return false;
    priv_items[priv_size++] = Value;
    return true;
  }
  void clear() { priv_size = 0; }
  std::size_t size() const { return priv_size; }
  bool empty() const { return priv_size == 0; }
  bool full() const { return priv_size == N; }
  const T &operator[](std::size_t i) const { return priv_items[i]; }
  T &operator[](std::size_t i) { return priv_items[i]; }
  const T *begin() const { return priv_items; }
  const T *end() const { return priv_items + priv_size; }
  const T *data() const { return priv_items; }

private:
  T priv_items[N]{};
  std::size_t priv_size = 0;
};

template <typename T, std::size_t N> class tSmallVector {
  static_assert(std::is_trivially_copyable_v<T>);

public:
  void push_back(const T &Value) {
    if (priv_size < N) {
      priv_inline[priv_size] = Value;
    } else {
      if (priv_size == N) priv_heap.assign(priv_inline, priv_inline + N);
      priv_heap.push_back(Value);
    }
    ++priv_size;
  }
  void clear() {
    priv_heap.clear();
    priv_size = 0;
  }
  std::size_t size() const { return priv_size; }
  bool empty() const { return priv_size == 0; }
  const T *data() const { return priv_size <= N ? priv_inline : priv_heap.data(); }
  T *data() { return priv_size <= N ? priv_inline : priv_heap.data(); }
  const T &operator[](std::size_t i) const { return data()[i]; }
  T &operator[](std::size_t i) { return data()[i]; }
  const T *begin() const { return data(); }
  const T *end() const { return data() + priv_size; }

private:
  T priv_inline[N]{};
  std::vector<T> priv_heap; // all elements once there are more than N
  std::size_t priv_size = 0;
};
