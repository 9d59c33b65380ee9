// Counts heap allocations of a benchmark program: include in exactly one source file of
// the program (it replaces the global operator new and delete).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

namespace quillmar::bench {
inline std::atomic<std::size_t> g_allocations{0};

inline std::size_t allocations() {
    return g_allocations.load(std::memory_order_relaxed);
}
}  // namespace quillmar::bench

// Counting replacements of the global new and delete; GCC does not see that they pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) {
    quillmar::bench::g_allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
// Sorting asks for its temporary buffer without exceptions.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    quillmar::bench::g_allocations.fetch_add(1, std::memory_order_relaxed);
    return std::malloc(size == 0 ? 1 : size);
}
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
    std::free(p);
}
