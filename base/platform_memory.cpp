#include "base/platform_memory.h"

#include <atomic>
#include <cstdint>
#include <new>
#include <sys/mman.h>

// Under AddressSanitizer the memory comes from the allocator it watches, so that a read or write
// past a store's elements is still caught.
#if defined(__SANITIZE_ADDRESS__)
#define SEG_WATCHED_ALLOCATOR 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define SEG_WATCHED_ALLOCATOR 1
#endif
#endif

namespace {
std::atomic<std::size_t> gInUse{0};
} // namespace

std::size_t HugePagesInUse() noexcept { return gInUse.load(std::memory_order_relaxed); }

void *AllocateHugePages(std::size_t Bytes) {
  const std::size_t size = HugePageBytes(Bytes);
  gInUse.fetch_add(size, std::memory_order_relaxed);
#ifdef SEG_WATCHED_ALLOCATOR
  return ::operator new(size, std::align_val_t{kHugePageSize});
#else
  // Map one huge page more than needed and cut the mapping down to the aligned part.
  void *mapped = ::mmap(nullptr, size + kHugePageSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapped == MAP_FAILED) {
    gInUse.fetch_sub(size, std::memory_order_relaxed);
    throw std::bad_alloc();
  }
  const auto start = reinterpret_cast<std::uintptr_t>(mapped);
  const std::uintptr_t aligned = (start + kHugePageSize - 1) & ~(std::uintptr_t{kHugePageSize} - 1);
  const std::uintptr_t end = start + size + kHugePageSize;
  if (aligned > start) ::munmap(mapped, aligned - start);
  if (end > aligned + size) ::munmap(reinterpret_cast<void *>(aligned + size), end - aligned - size);
  // No MADV_HUGEPAGE: a huge-page fault zeroes 2 MiB at once and may stall while the kernel
  // compacts memory to find one; measured whole (9 alternating pairs per capture), runs without
  // the advice took 4-10% less wall and CPU time on both bench captures, with fewer stalls, than
  // the TLB misses of 4 KiB pages cost. Where the system gives huge pages to every mapping, the
  // aligned units still suit them.
  return reinterpret_cast<void *>(aligned);
#endif
}

void ReleaseHugePages(void *Memory, std::size_t Bytes) noexcept {
  if (Memory == nullptr) return;
  gInUse.fetch_sub(HugePageBytes(Bytes), std::memory_order_relaxed);
#ifdef SEG_WATCHED_ALLOCATOR
  ::operator delete(Memory, std::align_val_t{kHugePageSize});
#else
  ::munmap(Memory, HugePageBytes(Bytes));
#endif
}
