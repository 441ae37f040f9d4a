// The numeric supernodal Cholesky factorisation L L' = P (A + shift I) P' on several
// threads, written into the numeric part of a supernodal factor laid out as CHOLMOD lays it
// out, so that CHOLMOD's solves (and everything else that reads the factor) work on it.
//
// Inputs: the symbolic supernodal factor (SupernodalLayout: int arrays as CHOLMOD keeps
// them: supernode s holds columns super[s] .. super[s+1]-1 and rows rows[pi[s] ..
// pi[s+1]-1], its own columns first; its values are the column-major block of
// (pi[s+1]-pi[s]) x (super[s+1]-super[s]) doubles at values + px[s]; perm[k] is the
// column of A that is column k of P A P'), the pattern of the upper triangle of A (the
// values of every factorisation must come in that same pattern), and a thread count.
//
// Left-looking: each supernode gathers its entries of A and then the updates of every
// descendant whose rows reach its columns (in ascending order of the descendant), then
// factorises its diagonal block (LAPACK's dpotrf) and solves the rows below it (BLAS
// dtrsm). Independent subtrees of the supernodal tree run on the pool's threads at once,
// each BLAS call on one thread; the supernodes above them start as their children finish.
// A large supernode (most of the flops of a nested-dissection factor are in the few at the
// top) is cut into square tiles (dense_tiles.hpp) that the threads share: the updates of
// its descendants into each tile, then the tiled factorisation of its block wave by wave.
// How a supernode's entries are computed depends on the supernode alone, never on the
// thread count or on which thread runs it, so the factor has the same bits on every thread
// count.
//
// Everything a factorisation needs (the map from A's entries to the factor's, the update
// lists, each thread's workspace) is set up once, at construction.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <vector>

#include "core/thread_pool.hpp"
#include "linalg/dense_tiles.hpp"
#include "linalg/supernodal_tree.hpp"
#include "linalg/upper_csc.hpp"
#include "linalg/upper_rows.hpp"

namespace Fast {

struct SupernodalLayout {
    int n = 0;
    int nsuper = 0;
    const int* super = nullptr;
    const int* pi = nullptr;
    const int* px = nullptr;
    const int* rows = nullptr;
    const int* perm = nullptr;
};

// Which supernodes of a SupernodalNumeric are tiled, and how.
struct SupernodeTiling {
    // Supernodes whose factorisation (their descendants' updates, their own Cholesky
    // and solve) takes at least this many flops; smaller ones are one thread's work.
    double from_flops = 2e7;
    int tile = 128;  // rows and columns of a tile
};

class SupernodalNumeric {
  public:
    SupernodalNumeric(const SupernodalLayout& layout, const UpperCsc& pattern, int threads,
                      SupernodeTiling tiling = {});

    // The flops of one factorisation, all of them and those of its longest chain of work
    // that must run one after another (on unlimited threads): the subtree tasks, each
    // untiled supernode above them, and in a tiled one the largest tile of descendants'
    // updates, then each wave's diagonal tile, largest solved tile and largest updated tile.
    // Total over critical bounds the speed-up over one thread, whatever the machine's load.
    struct Work {
        double total = 0.0;
        double critical = 0.0;
    };
    Work work() const;

    // Writes the factor of P (matrix + shift I) P' into values (the factor's numeric part, of
    // px[nsuper] doubles), on `pool`'s threads (at most the count given at construction).
    // Returns false when that matrix is not positive definite (a diagonal block's Cholesky
    // failed): values then hold no usable factor and `failed_column` (from columns()) is
    // the first column of a supernode that failed.
    bool factorise(const UpperCsc& matrix, double shift, double* values, Diff::ThreadPool& pool);
    // The same in single precision, into px[nsuper] floats: the entries of A rounded to
    // float, every kernel in float.
    bool factorise(const UpperCsc& matrix, double shift, float* values, Diff::ThreadPool& pool);

    // True when `matrix` has the pattern this was built for (its size, its count of entries
    // and a 64-bit fingerprint of its column starts and rows agree).
    bool same_pattern(const UpperCsc& matrix) const;

    int failed_column() const { return failed_column_; }
    const SupernodalTree& tree() const { return tree_; }
    const TreePartition& partition() const { return partition_; }

  private:
    struct Update {
        int descendant;
        int first;  // first of the descendant's rows in the target's columns
        int last;   // one past the last of them
    };
    struct Workspace {
        std::vector<int> map;  // row -> position among the current supernode's rows
        // The product of an update, in the scalar type of the factorisation running.
        std::vector<double> product;
        std::vector<float> product_single;
        template <class T>
        std::vector<T>& buffer() {
            if constexpr (std::is_same_v<T, float>) {
                return product_single;
            } else {
                return product;
            }
        }
    };

    // Factorises supernode s with one thread's workspace; false when its diagonal block is
    // not positive definite.
    template <class T>
    bool factorise_in(const UpperCsc& matrix, double shift, T* values, Diff::ThreadPool& pool);
    template <class T>
    bool factor_supernode(int s, const UpperCsc& matrix, double shift, T* values,
                          Workspace& work) const;
    // Writes supernode s's entries of P (A + shift I) P' into its zeroed block (and the
    // positions of its rows into the workspace's map).
    template <class T>
    void gather(int s, const UpperCsc& matrix, double shift, T* block, Workspace& work) const;
    // Calls visit(column, position, place) for every entry of A's upper triangle that lands
    // in supernode s: its column within the supernode, its row's position among the
    // supernode's rows (map[row of P A P'], the map of map_rows) and its place in A's
    // values. Column k of the supernode is column perm[k] of A whole: the rows of A's
    // column up to the diagonal, and the row right of it (UpperRows), those of them on or
    // below the diagonal of P A P'.
    template <class Visit>
    void for_each_entry(int s, const UpperCsc& matrix, const int* map, Visit&& visit) const {
        const int first = layout_.super[s];
        const int last = layout_.super[s + 1];
        const int* start = matrix.column_start.data();
        const int* row = matrix.row.data();
        const int* inverse = inverse_.data();
        for (int j = first; j < last; ++j) {
            const int c = layout_.perm[j];
            for (int e = start[c]; e < start[c + 1]; ++e) {
                const int r = row[e];
                if (r <= c && inverse[r] >= j) {
                    visit(j - first, map[inverse[r]], e);
                }
            }
            rows_.for_each(c, start, [&](int column, int place) {
                if (inverse[column] >= j) {
                    visit(j - first, map[inverse[column]], place);
                }
            });
        }
    }
    // Subtracts the descendants' updates from all of supernode s.
    template <class T>
    void apply_updates(int s, T* values, Workspace& work) const;
    // Subtracts the descendants' updates from tile (i, c) of the tiled supernode s.
    template <class T>
    void apply_tile_updates(int s, int i, int c, T* values, Workspace& work) const;
    // Sets the workspace's map to the positions of supernode s's rows.
    void map_rows(int s, Workspace& work) const;
    // A descendant's factor columns: its width, its row count, its rows and its values.
    template <class T>
    struct Descendant {
        int k;
        int m;
        const int* rows;
        const T* values;
    };
    template <class T>
    Descendant<T> descendant(int d, const T* values) const;
    // Subtracts a descendant's product (height x width, column-major) from the block of a
    // supernode with m rows: its columns are the rows `columns`, its rows `rows`, both mapped
    // through `map`; `lower` keeps to the lower triangle of a diagonal part.
    template <class T>
    static void subtract_product(T* block, int m, const int* map, const int* columns, int width,
                                 const int* rows, int height, const T* product, bool lower);
    // True when supernode s is tiled (its tiles shared among threads).
    bool shared(int s) const;
    TileGrid grid(int s) const;

    SupernodalLayout layout_;
    SupernodalTree tree_;
    TreePartition partition_;
    int threads_ = 1;
    SupernodeTiling tiling_;
    // The pattern's rows right of the diagonal, and the inverse of perm: where each
    // supernode gathers its entries of A from.
    UpperRows rows_;
    std::vector<int> inverse_;
    // Updates each supernode receives, by ascending descendant.
    std::vector<int> update_start_;
    std::vector<Update> updates_;
    std::vector<char> shared_;  // tiled supernodes
    std::vector<Workspace> workspaces_;
    std::size_t product_size_ = 1;  // entries of each workspace's product
    // The pattern's entries and fingerprint (see same_pattern).
    std::size_t pattern_entries_ = 0;
    std::uint64_t pattern_fingerprint_ = 0;
    int failed_column_ = -1;
};

}  // namespace Fast
