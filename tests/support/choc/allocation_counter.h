// Replaces the global allocation functions with counting ones, so a test can
// check that an operation does not touch the heap. Include it in exactly one
// source file of a test executable.

#pragma once

#include <atomic>
#include <cstdlib>
#include <new>

// GCC pairs the replaced operators below with the library's and warns falsely.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

inline std::atomic<int> heapAllocations { 0 };

/// Allocations made by the calling thread only, for tests in which other
/// threads (a message loop, helper threads) allocate at the same time.
inline thread_local int threadHeapAllocations = 0;

void* operator new (size_t size)
{
    ++heapAllocations;
    ++threadHeapAllocations;
    if (auto p = std::malloc (size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}

void* operator new[] (size_t size)                                  { return operator new (size); }
void* operator new (size_t size, const std::nothrow_t&) noexcept    { ++heapAllocations; ++threadHeapAllocations; return std::malloc (size == 0 ? 1 : size); }
void* operator new[] (size_t size, const std::nothrow_t&) noexcept  { ++heapAllocations; ++threadHeapAllocations; return std::malloc (size == 0 ? 1 : size); }
void operator delete (void* p) noexcept                             { std::free (p); }
void operator delete (void* p, size_t) noexcept                     { std::free (p); }
void operator delete[] (void* p) noexcept                           { std::free (p); }
void operator delete[] (void* p, size_t) noexcept                   { std::free (p); }
void operator delete (void* p, const std::nothrow_t&) noexcept      { std::free (p); }
void operator delete[] (void* p, const std::nothrow_t&) noexcept    { std::free (p); }
