// Small helpers of the toolkit: the handle list 0..n-1 used for variables and elements.
#pragma once

#include <cstdint>
#include <vector>

#include "diff/diagnostics.hpp"

namespace Diff {

// The handles 0, 1, ..., n-1 in increasing order (empty for n = 0).
inline std::vector<int64_t> range(int64_t n) {
    DIFF_ASSERT_GEQ(n, 0);
    std::vector<int64_t> handles(static_cast<std::size_t>(n), 0);
    for (int64_t i = 0; i < n; ++i) {
        handles[static_cast<std::size_t>(i)] = i;
    }
    return handles;
}

}  // namespace Diff
