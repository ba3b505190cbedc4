// Counts the allocations of the test program (operator new is replaced), to
// show that a path allocates nothing.
#pragma once

namespace krv::testing {
long allocation_count();
}
