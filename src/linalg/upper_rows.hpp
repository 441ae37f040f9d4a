// The rows of a symmetric matrix's upper triangle held in compressed columns: for each row r
// its entries right of the diagonal, (r, c) with c > r, as their columns and their places in
// the triangle's values, in increasing column order. A product with the matrix sums a row
// through them; the factorisation gathers the whole column of a permuted unknown through
// them.
//
// The engine's Newton systems come in dense 3 x 3 blocks (System::pattern: column 3v + j
// holds rows 3u .. 3u + 2 of each lower neighbour u of vertex v, in increasing order, then
// rows 3v .. 3v + j). For such a pattern the index is kept per block: for block row u the
// vertices v > u of its upper neighbours and the offset of u's rows within v's columns, a
// ninth of the entries (at a million quads 36 MB instead of 0.31 GB). Any other pattern
// keeps one column and one place per entry; entries below the diagonal (row > column) are
// not part of the upper triangle and are left out.
//
// Inputs: the pattern of an upper triangle (UpperCsc). Outputs: for each row, its entries
// right of the diagonal (column and place in the values), visited in increasing column order.
#pragma once

#include <cstddef>
#include <vector>

#include "linalg/upper_csc.hpp"

namespace Fast {

class UpperRows {
  public:
    explicit UpperRows(const UpperCsc& pattern);

    int size() const { return size_; }
    // True when the index is kept per 3 x 3 block (see above).
    bool blocked() const { return blocked_; }

    // Calls visit(column, place) for every entry of row r right of the diagonal, in
    // increasing column order. `column_start` is that of the pattern given at construction
    // (any matrix of that pattern).
    template <class Visit>
    void for_each(int r, const int* column_start, Visit&& visit) const {
        if (!blocked_) {
            for (int t = start_[static_cast<std::size_t>(r)];
                 t < start_[static_cast<std::size_t>(r) + 1]; ++t) {
                visit(column_[static_cast<std::size_t>(t)], place_[static_cast<std::size_t>(t)]);
            }
            return;
        }
        const int u = r / 3;
        const int i = r - 3 * u;
        // The diagonal block: column 3u + j ends with rows 3u .. 3u + j.
        for (int j = i + 1; j < 3; ++j) {
            const int c = 3 * u + j;
            visit(c, column_start[c + 1] - 1 - (j - i));
        }
        for (int t = start_[static_cast<std::size_t>(u)];
             t < start_[static_cast<std::size_t>(u) + 1]; ++t) {
            const int c = 3 * column_[static_cast<std::size_t>(t)];
            const int offset = place_[static_cast<std::size_t>(t)] + i;
            visit(c, column_start[c] + offset);
            visit(c + 1, column_start[c + 1] + offset);
            visit(c + 2, column_start[c + 2] + offset);
        }
    }

  private:
    int size_ = 0;
    bool blocked_ = false;
    // Per row (or per block row): the entries (blocks) right of the diagonal ...
    std::vector<int> start_;
    // ... their columns (block columns) and their places in the values (the offset of the
    // block's first row within each of its columns).
    std::vector<int> column_;
    std::vector<int> place_;
};

}  // namespace Fast
