// Counts the allocations of the test program (operator new is replaced), to
// show that a path allocates nothing.
#pragma once

namespace krv::testing {
long allocation_count();
// Those of the calling thread only (other threads of a test may allocate).
long allocation_count_on_this_thread();
}  // namespace krv::testing
