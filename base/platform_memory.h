// Memory for stores that grow by many megabytes: whole 2 MiB units on 2 MiB boundaries, mapped
// apart from the heap so that a store's chunks never fragment it and go back to the system whole.
// They are not offered for transparent huge pages (see platform_memory.cpp for why); a system
// that gives huge pages to every mapping can still back them with some.
#pragma once

#include <cstddef>

inline constexpr std::size_t kHugePageSize = std::size_t{2} << 20;

// Bytes rounded up to whole huge pages: what AllocateHugePages takes and ReleaseHugePages gives
// back for a request of Bytes.
constexpr std::size_t HugePageBytes(std::size_t Bytes) {
  return (Bytes + kHugePageSize - 1) / kHugePageSize * kHugePageSize;
}

// HugePageBytes(Bytes) of memory aligned to kHugePageSize; std::bad_alloc when the system has
// none to give.
void *AllocateHugePages(std::size_t Bytes);
// Gives back memory from AllocateHugePages(Bytes).
void ReleaseHugePages(void *Memory, std::size_t Bytes) noexcept;
// Bytes allocated by AllocateHugePages and not yet given back (for memory accounting, as the C
// library's statistics do not see them).
std::size_t HugePagesInUse() noexcept;
