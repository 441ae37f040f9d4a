/*
 * Turns column storage into a row index with a counting sort: one pass counts the entries of each
 * row, a running sum makes the counts into start positions, and a second pass fills in columns and
 * places. The pattern is first tested for the block layout, which decides whether a row means a
 * matrix row or a block row. Both passes share one visitor, so counts and placements agree, and
 * scanning columns upwards leaves each row sorted.
 */
#include "linalg/upper_rows.hpp"

#include "diff/diagnostics.hpp"

namespace Fast {
namespace {

std::size_t at(int i) {
    return static_cast<std::size_t>(i);
}

// True when the pattern is made of dense 3 x 3 blocks laid out as System::pattern lays them.
bool in_blocks(const UpperCsc& pattern) {
    if (pattern.size % 3 != 0) {
        return false;
    }
    const int* start = pattern.column_start.data();
    const int* row = pattern.row.data();
    for (int v = 0; v < pattern.size / 3; ++v) {
        const int first = start[3 * v];
        const int count = start[3 * v + 1] - first;
        // With one lower neighbour the three columns must hold 4, 5 and 6 entries. An empty first
        // column fails too, since -1 % 3 is -1 in C++.
        if ((count - 1) % 3 != 0 || start[3 * v + 2] - start[3 * v + 1] != count + 1 ||
            start[3 * v + 3] - start[3 * v + 2] != count + 2) {
            return false;
        }
        const int blocks = (count - 1) / 3;
        int previous = -1;
        for (int p = 0; p < blocks; ++p) {
            const int u = row[first + 3 * p] / 3;
            if (u <= previous || u >= v) {
                return false;
            }
            previous = u;
            // All nine rows are compared because the index later keeps a single offset for the
            // whole block.
            for (int j = 0; j < 3; ++j) {
                for (int i = 0; i < 3; ++i) {
                    if (row[start[3 * v + j] + 3 * p + i] != 3 * u + i) {
                        return false;
                    }
                }
            }
        }
        for (int j = 0; j < 3; ++j) {
            for (int i = 0; i <= j; ++i) {
                if (row[start[3 * v + j] + 3 * blocks + i] != 3 * v + i) {
                    return false;
                }
            }
        }
    }
    return true;
}

}  // namespace

UpperRows::UpperRows(const UpperCsc& pattern) : size_(pattern.size) {
    DIFF_ASSERT_EQ(pattern.column_start.size(), at(size_) + 1);
    blocked_ = in_blocks(pattern);
    const int* column_start = pattern.column_start.data();
    const int* row = pattern.row.data();
    // Rows (block rows) and, for each column (block column) in increasing order, the rows
    // above its diagonal (block) that are to list it.
    const int rows = blocked_ ? size_ / 3 : size_;
    auto for_each_above = [&](auto&& visit) {
        for (int c = 0; c < rows; ++c) {
            if (blocked_) {
                const int first = column_start[3 * c];
                const int blocks = (column_start[3 * c + 1] - first - 1) / 3;
                for (int p = 0; p < blocks; ++p) {
                    visit(row[first + 3 * p] / 3, c, 3 * p);
                }
            } else {
                for (int k = column_start[c]; k < column_start[c + 1]; ++k) {
                    if (row[k] < c) {
                        visit(row[k], c, k);
                    }
                }
            }
        }
    };
    start_.assign(at(rows) + 1, 0);
    // Counts go one slot ahead, so that counts 2, 0, 1 sum to starts 0, 2, 2, 3 and an empty row
    // gets equal bounds.
    for_each_above([&](int r, int, int) { ++start_[at(r) + 1]; });
    for (int r = 0; r < rows; ++r) {
        start_[at(r) + 1] += start_[at(r)];
    }
    column_.resize(at(start_[at(rows)]));
    place_.resize(column_.size());
    std::vector<int> next(start_.begin(), start_.end() - 1);
    for_each_above([&](int r, int c, int place) {
        const std::size_t t = at(next[at(r)]++);
        column_[t] = c;
        place_[t] = place;
    });
}

}  // namespace Fast
