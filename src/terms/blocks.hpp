// blocks.hpp: where the 3 x 3 blocks of a term's local Hessian go in the reduced Hessian.
//
// The reduced Hessian holds its upper triangle in compressed columns, in blocks of three
// unknowns per free vertex (System's pattern): a block of two free vertices u < v lies in
// the three columns of v, a vertex's own block ends its columns.
//
// BlockKind  how a block of corners (a, b) of a local matrix lands in the upper triangle.
// Block      where it goes: the free vertex whose columns hold it, the offset of its first
//            row there, its corners and its kind.
// scatter    adds such a block of a local symmetric matrix to the values.
//
// Inputs: the values and column starts of the reduced Hessian, a local symmetric matrix (a
// term's Hessian over its corners, three coordinates each) and a Block. Outputs: the block
// added into the values.
#pragma once

#include <cstdint>

namespace Fast {

// Kinds of a block (see Block).
enum BlockKind : std::uint8_t {
    skip = 0,      // a corner is fixed
    below = 1,     // rows of corner a, columns of corner b (free index of a < that of b)
    above = 2,     // rows of corner b, columns of corner a
    diagonal = 3,  // a == b: the corner's own diagonal block
    repeated = 4,  // a != b but the same vertex: both blocks land on its diagonal block
};

struct Block {
    int column_vertex;  // free vertex whose three columns hold the block
    int row_offset;     // offset of the block's first row within those columns
    std::uint8_t a, b;  // corners of the local matrix (a <= b)
    std::uint8_t kind;  // a BlockKind
};

// Adds the block of corners (a, b) of a local symmetric matrix to the upper triangle.
template <typename Local>
inline void scatter(double* values, const int* column_start, const Local& H, std::uint8_t kind,
                    int corner_a, int corner_b, int column_vertex, int row_offset) {
    const int a = 3 * corner_a;
    const int b = 3 * corner_b;
    const int column = 3 * column_vertex;
    switch (kind) {
        case below:
            for (int j = 0; j < 3; ++j) {
                double* out = values + column_start[column + j] + row_offset;
                for (int i = 0; i < 3; ++i) {
                    out[i] += H(a + i, b + j);
                }
            }
            break;
        case above:
            for (int j = 0; j < 3; ++j) {
                double* out = values + column_start[column + j] + row_offset;
                for (int i = 0; i < 3; ++i) {
                    out[i] += H(b + i, a + j);
                }
            }
            break;
        case diagonal:
            for (int j = 0; j < 3; ++j) {
                double* out = values + column_start[column + j] + row_offset;
                for (int i = 0; i <= j; ++i) {
                    out[i] += H(a + i, a + j);
                }
            }
            break;
        case repeated:
            for (int j = 0; j < 3; ++j) {
                double* out = values + column_start[column + j] + row_offset;
                for (int i = 0; i <= j; ++i) {
                    out[i] += H(a + i, b + j) + H(a + j, b + i);
                }
            }
            break;
        default:
            break;
    }
}

}  // namespace Fast
