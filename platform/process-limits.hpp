// The resource limits of this process. Call from the start-up thread.
#pragma once

#include "platform/result.hpp"

namespace platform {

// Raises the soft limit on open files to the hard limit, so that a crowd of
// connections does not leave the node without descriptors for its own work
// long before the system would. Fails when the limits cannot be read or set.
Status RaiseOpenFileLimit();

// How many CPUs this process may run on (its affinity mask), at least one. An
// event loop with more threads than that only makes them take turns on a CPU,
// and a request then waits whole scheduler slices behind another thread.
unsigned UsableCpuCount();

}  // namespace platform
