// threads.hpp: how many threads a run may use.
//
// usable_cores()           the cores this process may run on (its CPU affinity mask, as
//                          Python's os.sched_getaffinity reports it), at least 1.
// max_threads()            the most threads a run starts: 4 x usable_cores(). Both engines
//                          give the same result for every thread count, so more threads
//                          than that would only cost memory and start-up time.
// resolve_threads(count)   the thread count of a run asked for `count`: 0 means
//                          usable_cores(), a larger count is capped at max_threads(). A
//                          negative count, or one beyond the 32-bit range of every count of
//                          a run, throws std::invalid_argument with a message saying so.
// thread_count_rule()      that message without the value given.
//
// Inputs: the thread count asked for. Outputs: the count a run uses, or the exception.
#pragma once

#include <cstdint>
#include <string>

namespace Quadlevel {

int usable_cores();
int max_threads();
int resolve_threads(int64_t count);
std::string thread_count_rule();

}  // namespace Quadlevel
