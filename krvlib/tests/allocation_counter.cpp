/*
 * Replaces the global operator new and delete with malloc and free, and counts calls to new in a
 * process-wide atomic and in a per-thread counter.
 */
#include "allocation_counter.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {
std::atomic<long> allocations{0};
thread_local long thread_allocations = 0;
}  // namespace

void* operator new(std::size_t n) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  ++thread_allocations;
  // malloc(0) may return null, which would be mistaken here for exhausted memory.
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace krv::testing {
long allocation_count() { return allocations.load(std::memory_order_relaxed); }
long allocation_count_on_this_thread() { return thread_allocations; }
}  // namespace krv::testing
