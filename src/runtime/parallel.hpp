// Spreading a loop of short, independent, thread-safe steps (a fan-out of
// sends, say) over the runtime's worker threads.
#pragma once

#include "runtime/condition.hpp"

#include <cstddef>
#include <functional>

namespace kestrel::runtime {

// Calls body(begin, end) over [0, n) in up to `parts` slices: the first on
// the calling task, the others on worker threads; completes when all have.
// Slices of fewer than min_slice items are not worth a hand-off.
task<void> parallel_for(std::size_t n, std::size_t parts, std::size_t min_slice,
                        std::function<void(std::size_t, std::size_t)> body);

}  // namespace kestrel::runtime
