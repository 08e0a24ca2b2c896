// Growable arrays for the decoders' hot path, where most frames carry few elements:
//
// * tBoundedArray<T, N>: at most N elements stored inline, never allocates; for lists whose size
//   the protocol bounds (the addresses of an IPv4 route option fit in the 40-byte option area).
// * tSmallVector<T, N>: the first N elements inline, more move to the heap; for lists a frame can
//   make long in principle but rarely does.
//
// Both hold trivially copyable elements only, index from 0 and offer the usual size, operator[],
// begin/end, push_back and clear. The inline slots are left uninitialised until an element is
// stored: a decoder builds one of these lists per frame and usually stores nothing in it.
#pragma once

#include <cstddef>
#include <new>
#include <type_traits>
#include <vector>

// N slots for elements of T that are not initialised until an element is placed in them; copies
// copy the bytes (T is trivially copyable).
template <typename T, std::size_t N> union tInlineSlots {
  tInlineSlots() {}
  T Items[N];
};

template <typename T, std::size_t N> class tBoundedArray {
  static_assert(std::is_trivially_copyable_v<T>);

public:
  static constexpr std::size_t kCapacity = N;

  // Appends Value; false (and nothing stored) when the array is full.
  bool push_back(const T &Value) {
    if (priv_size >= N) return false;
    ::new (static_cast<void *>(&priv_store.Items[priv_size++])) T(Value);
    return true;
  }
  void clear() { priv_size = 0; }
  std::size_t size() const { return priv_size; }
  bool empty() const { return priv_size == 0; }
  bool full() const { return priv_size == N; }
  const T &operator[](std::size_t i) const { return priv_store.Items[i]; }
  T &operator[](std::size_t i) { return priv_store.Items[i]; }
  const T *begin() const { return priv_store.Items; }
  const T *end() const { return priv_store.Items + priv_size; }
  const T *data() const { return priv_store.Items; }

private:
  tInlineSlots<T, N> priv_store;
  std::size_t priv_size = 0;
};

template <typename T, std::size_t N> class tSmallVector {
  static_assert(std::is_trivially_copyable_v<T>);

public:
  void push_back(const T &Value) {
    if (priv_size < N) {
      ::new (static_cast<void *>(&priv_inline.Items[priv_size])) T(Value);
    } else {
      if (priv_size == N) priv_heap.assign(priv_inline.Items, priv_inline.Items + N);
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
  const T *data() const { return priv_size <= N ? priv_inline.Items : priv_heap.data(); }
  T *data() { return priv_size <= N ? priv_inline.Items : priv_heap.data(); }
  const T &operator[](std::size_t i) const { return data()[i]; }
  T &operator[](std::size_t i) { return data()[i]; }
  const T *begin() const { return data(); }
  const T *end() const { return data() + priv_size; }

private:
  tInlineSlots<T, N> priv_inline;
  std::vector<T> priv_heap; // all elements once there are more than N
  std::size_t priv_size = 0;
};
