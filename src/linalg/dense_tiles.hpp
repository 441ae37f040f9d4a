// Tiled Cholesky factorisation of a supernode's dense block, in steps that threads can share.
//
// The block is the column-major m x k panel of a supernode (leading dimension m, m >= k):
// its first k rows are the symmetric diagonal block (lower triangle), the m - k rows below
// them are solved against it: on return the panel holds L (k x k, lower) over the rows
// B L'^-1. It is cut into tiles: columns in tiles of `tile` (0, tile, 2 tile, ... k), rows
// in the same tiles down to k and in tiles of `tile` from k on. Column tile j's step
// ("wave") is: the Cholesky factorisation of its diagonal tile (j, j); the triangular solve
// of every tile (i, j) below it (independent of each other); the update of every tile
// (i, c) right of it, c > j, i >= c, by tiles (i, j) and (c, j) (independent too). A wave
// needs the one before it; within a wave's solves or updates any order, or any number of
// threads, gives the same bits, as each tile's arithmetic is one BLAS call of fixed
// sizes on fixed data, and each tile receives its updates in the order of the waves.
//
// Templated on the scalar type (double or float); the kernels are those of dense_kernels.hpp.
//
// Inputs: a supernode's column-major block and its grid of tiles. Outputs: the block's
// Cholesky factor in place (false where it is not positive definite).
#pragma once

#include <algorithm>
#include <cstddef>

#include "linalg/dense_kernels.hpp"

namespace Fast {

struct TileGrid {
    int m = 0;
    int k = 0;
    int tile = 1;

    int columns() const { return (k + tile - 1) / tile; }
    int rows() const { return columns() + (m - k + tile - 1) / tile; }
    int column_begin(int j) const { return j * tile; }
    int column_end(int j) const { return std::min((j + 1) * tile, k); }
    int row_begin(int i) const {
        const int c = columns();
        return i < c ? i * tile : k + (i - c) * tile;
    }
    int row_end(int i) const {
        const int c = columns();
        return i < c ? std::min((i + 1) * tile, k) : std::min(k + (i - c + 1) * tile, m);
    }
    // The tiles (i, c) on or below the diagonal with c >= from, column by column, each
    // column from its diagonal tile down: how many, and the one at `index` of them.
    int lower_tiles(int from) const {
        int count = 0;
        for (int c = from; c < columns(); ++c) {
            count += rows() - c;
        }
        return count;
    }
    void lower_tile(int from, int index, int& i, int& c) const {
        c = from;
        while (index >= rows() - c) {
            index -= rows() - c;
            ++c;
        }
        i = c + index;
    }
};

// Tile (i, j)'s first entry in the panel a.
template <class T>
T* tile_at(const TileGrid& grid, T* a, int i, int j) {
    return a + static_cast<std::size_t>(grid.column_begin(j)) * static_cast<std::size_t>(grid.m) +
           static_cast<std::size_t>(grid.row_begin(i));
}

// Wave j's factorisation of its diagonal tile; false when that is not positive definite.
template <class T>
bool factor_diagonal_tile(const TileGrid& grid, T* a, int j) {
    const int width = grid.column_end(j) - grid.column_begin(j);
    return Dense::cholesky_lower(width, tile_at(grid, a, j, j), grid.m);
}

// Wave j's solve of tile (i, j), i > j, against its factorised diagonal tile.
template <class T>
void solve_panel_tile(const TileGrid& grid, T* a, int i, int j) {
    const int width = grid.column_end(j) - grid.column_begin(j);
    const int height = grid.row_end(i) - grid.row_begin(i);
    Dense::solve_rows(height, width, tile_at(grid, a, j, j), grid.m, tile_at(grid, a, i, j),
                      grid.m);
}

// Wave j's update of tile (i, c), c > j, i >= c: minus tile (i, j) times tile (c, j)'.
template <class T>
void update_trailing_tile(const TileGrid& grid, T* a, int i, int c, int j) {
    const int width = grid.column_end(j) - grid.column_begin(j);
    const int columns = grid.column_end(c) - grid.column_begin(c);
    if (i == c) {
        Dense::rank_update_lower(columns, width, T(-1), tile_at(grid, a, c, j), grid.m, T(1),
                                 tile_at(grid, a, c, c), grid.m);
        return;
    }
    const int height = grid.row_end(i) - grid.row_begin(i);
    Dense::multiply_transposed(height, columns, width, T(-1), tile_at(grid, a, i, j), grid.m,
                               tile_at(grid, a, c, j), grid.m, T(1), tile_at(grid, a, i, c),
                               grid.m);
}

// The whole factorisation on the caller, wave by wave: the same bits as when threads share
// the tiles of each wave. False when the diagonal block is not positive definite.
template <class T>
bool factor_tiled(const TileGrid& grid, T* a) {
    for (int j = 0; j < grid.columns(); ++j) {
        if (!factor_diagonal_tile(grid, a, j)) {
            return false;
        }
        for (int i = j + 1; i < grid.rows(); ++i) {
            solve_panel_tile(grid, a, i, j);
        }
        const int trailing = grid.lower_tiles(j + 1);
        for (int t = 0; t < trailing; ++t) {
            int i = 0;
            int c = 0;
            grid.lower_tile(j + 1, t, i, c);
            update_trailing_tile(grid, a, i, c, j);
        }
    }
    return true;
}

}  // namespace Fast
