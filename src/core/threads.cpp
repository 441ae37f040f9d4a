// Thread counts of a run: 0 means the cores this process may use.
#include "core/threads.hpp"

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <string>
#include <thread>

#if defined(__linux__)
#include <sched.h>
#endif

namespace Quadlevel {

int usable_cores() {
#if defined(__linux__)
    // The affinity mask, not the machine's cores: a process pinned to 4 of 64 cores (by
    // taskset, a container or a batch scheduler) has 4 to work with.
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) == 0) {
        return std::max(1, CPU_COUNT(&set));
    }
#endif
    return std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
}

int max_threads() {
    return 4 * usable_cores();
}

std::string thread_count_rule() {
    return "threads must be a whole number: 0 (every core this process may use) or a count "
           "from 1 to " +
           std::to_string(std::numeric_limits<int>::max()) + " (more than " +
           std::to_string(max_threads()) +
           " run as that many here, 4 x the usable cores; the result is the same for every "
           "count)";
}

int resolve_threads(int64_t count) {
    if (count < 0 || count > std::numeric_limits<int>::max()) {
        throw std::invalid_argument(thread_count_rule() + ", got " + std::to_string(count));
    }
    if (count == 0) {
        return usable_cores();
    }
    return static_cast<int>(std::min<int64_t>(count, max_threads()));
}

}  // namespace Quadlevel
