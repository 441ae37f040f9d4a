// upper_csc.hpp: the storage of the symmetric matrices the linear algebra works on.
//
// UpperCsc  the upper triangle (diagonal included) of a symmetric matrix of order `size` in
//           compressed columns: the entries of column c are row[k], value[k] for k in
//           column_start[c] .. column_start[c + 1] - 1, with increasing rows; the lower
//           triangle is implied by symmetry.
//
// Inputs and outputs: none; a plain record filled by whoever builds the matrix (the fast
// engine's System lays out its Newton systems in it).
#pragma once

#include <vector>

namespace Fast {

// Compressed-column storage of the upper triangle of a symmetric matrix.
struct UpperCsc {
    int size = 0;
    std::vector<int> column_start;  // size + 1 entries
    std::vector<int> row;
    std::vector<double> value;
};

}  // namespace Fast
