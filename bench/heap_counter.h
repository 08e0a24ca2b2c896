// Counts the heap allocations of a benchmark program: heap_counter.cpp replaces the global
// operator new, so a program linked with it can tell how many allocations a piece of work made.
#pragma once

#include <cstdint>

// Allocations made through operator new since the program started.
std::uint64_t HeapAllocations();
