/*
 * Computes the numeric Cholesky factor of a sparse matrix plus a shift on its diagonal, supernode
 * by supernode, writing into storage laid out by the caller's layout. The constructor does the
 * work that depends on the pattern alone: the tree and its split into subtree tasks and a top, the
 * list of updates into each supernode, and which supernodes are tiled. A factorisation then
 * gathers each supernode's entries of A, subtracts the products of its finished descendants, and
 * factorises the dense block that results. On one thread this is a plain loop; on several, workers
 * draw pieces from a stack guarded by one mutex. Each worker has a workspace of its own, held in
 * the object, so an object can run one factorisation at a time.
 */
#include "linalg/supernodal_numeric.hpp"

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <cstring>
#include <mutex>

#include "diff/diagnostics.hpp"
#include "linalg/dense_kernels.hpp"

namespace Fast {
namespace {

// Offsets are multiplied after this conversion, as in at(j) * at(m), so that a large block's
// offset does not overflow int.
std::size_t at(int i) {
    return static_cast<std::size_t>(i);
}

// A 64-bit fingerprint of a pattern (column starts and rows; FNV-1a over the ints): kept
// instead of a copy of the rows, which at a million quads is 170 MB.
std::uint64_t fingerprint(const UpperCsc& pattern) {
    // The hash depends on the order of the ints, so column starts and rows must be mixed in the
    // same order whenever two fingerprints are to be compared.
    std::uint64_t hash = 1469598103934665603ULL;
    const auto mix = [&](const std::vector<int>& values) {
        for (const int v : values) {
            hash = (hash ^ static_cast<std::uint32_t>(v)) * 1099511628211ULL;
        }
    };
    mix(pattern.column_start);
    mix(pattern.row);
    return hash;
}

// C = A B' for A (m x k, leading dimension lda) and B (n x k, ldb) into C (m x n, ldc).
template <class T>
void multiply_transposed(int m, int n, int k, const T* a, int lda, const T* b, int ldb, T* c,
                         int ldc) {
    Dense::multiply_transposed(m, n, k, T{1}, a, lda, b, ldb, T{0}, c, ldc);
}

}  // namespace

// The order of the steps matters: the tree comes before its partition, the owners before the
// updates, and the updates before the flop counts that decide which supernodes are tiled and how
// large the buffers are.
SupernodalNumeric::SupernodalNumeric(const SupernodalLayout& layout, const UpperCsc& pattern,
                                     int threads, SupernodeTiling tiling)
    : layout_(layout), threads_(std::max(threads, 1)), tiling_(tiling), rows_(pattern) {
    DIFF_ASSERT(tiling_.tile >= 1);
    // Eigen's kernels (the small calls) read cache sizes it sets up once: before threads do.
    Eigen::initParallel();
    const int n = layout.n;
    const int nsuper = layout.nsuper;
    const int* super = layout.super;
    const int* pi = layout.pi;
    const int* rows = layout.rows;
    DIFF_ASSERT_EQ(pattern.size, n);
    tree_ = supernodal_tree(nsuper, super, pi, rows);
    partition_ = partition_tree(tree_, threads_);
    pattern_entries_ = pattern.row.size();
    pattern_fingerprint_ = fingerprint(pattern);

    // Maps each column of the factor to the supernode that holds it; the update lists below use it
    // to find the target of a row.
    std::vector<int> owner(at(n));
    for (int s = 0; s < nsuper; ++s) {
        std::fill(owner.begin() + super[s], owner.begin() + super[s + 1], s);
    }
    // From an index of the matrix to its place in the factor's order. With perm = {2, 0, 1},
    // inverse_ becomes {1, 2, 0}: index 2 is eliminated first.
    inverse_.resize(at(n));
    for (int k = 0; k < n; ++k) {
        inverse_[at(layout.perm[k])] = k;
    }

    // Every entry of A's upper triangle must land in the factor's structure, exactly once:
    // checked here once, so that a gather can write where its rows map without a check.
    {
        // Unlike a workspace's map, this one is reset to -1 after each supernode. A stale position
        // left by an earlier supernode would otherwise let an entry outside the structure pass the
        // assertion.
        std::vector<int> map(at(n), -1);
        std::size_t landed = 0;
        for (int s = 0; s < nsuper; ++s) {
            const int m = pi[s + 1] - pi[s];
            for (int i = 0; i < m; ++i) {
                map[at(rows[pi[s] + i])] = i;
            }
            for_each_entry(s, pattern, map.data(), [&](int, int position, int) {
                DIFF_ASSERT(position >= 0);
                ++landed;
            });
            for (int i = 0; i < m; ++i) {
                map[at(rows[pi[s] + i])] = -1;
            }
        }
        // Only entries on or above the diagonal count. Equality with `landed` shows that no entry
        // was missed by every supernode, which the position check alone cannot see.
        std::size_t upper = 0;
        for (int c = 0; c < n; ++c) {
            for (int k = pattern.column_start[at(c)]; k < pattern.column_start[at(c) + 1]; ++k) {
                upper += pattern.row[at(k)] <= c ? 1 : 0;
            }
        }
        DIFF_ASSERT_EQ(landed, upper);
    }

    // The updates: descendant d reaches supernode t with its rows that are t's columns, a
    // run of consecutive rows of d.
    update_start_.assign(at(nsuper) + 1, 0);
    // Visits the updates with d ascending. It runs twice, once to count and once to fill, and both
    // passes must produce the same sequence for the slots to match.
    auto for_each_update = [&](auto&& visit) {
        for (int d = 0; d < nsuper; ++d) {
            const int k = super[d + 1] - super[d];
            const int end = pi[d + 1] - pi[d];
            // The first k rows of a supernode are its own columns, so the rows that reach other
            // supernodes start at k.
            int p = k;
            while (p < end) {
                const int t = owner[at(rows[pi[d] + p])];
                int q = p + 1;
                // Rows are sorted, so the run ends at the first row past t's last column. If d has
                // rows {0, 1, 4, 5, 9} and k = 2, and the supernodes above it hold columns 4..5
                // and 8..9, the updates are {d, 2, 4} and {d, 4, 5}.
                while (q < end && rows[pi[d] + q] < super[t + 1]) {
                    ++q;
                }
                visit(t, Update{d, p, q});
                p = q;
            }
        }
    };
    // Counts go one slot to the right, so that the running sum turns them into starts: the updates
    // of s are then update_start_[s] up to, not including, update_start_[s + 1].
    for_each_update([&](int t, const Update&) { ++update_start_[at(t) + 1]; });
    for (int s = 0; s < nsuper; ++s) {
        update_start_[at(s) + 1] += update_start_[at(s)];
    }
    updates_.resize(at(update_start_[at(nsuper)]));
    {
        // The next free slot of each target. Filling in the order of the visits leaves each
        // target's descendants ascending, which fixes the order in which their products are
        // subtracted.
        std::vector<int> fill(update_start_.begin(), update_start_.end() - 1);
        for_each_update([&](int t, const Update& u) { updates_[at(fill[at(t)]++)] = u; });
    }

    // Each thread's product buffer holds the largest update it computes: a descendant's rows
    // from `first` on by its rows in the target's columns, or in a tiled target a tile's
    // share of that.
    shared_.assign(at(nsuper), 0);
    std::size_t largest = 1;
    // Counts each supernode's flops, updates included, to decide whether it is tiled, and finds
    // the largest product that any piece of work needs room for.
    for (int s = 0; s < nsuper; ++s) {
        const double k = super[s + 1] - super[s];
        const double m = pi[s + 1] - pi[s];
        // The dense Cholesky of the k x k diagonal block, then the triangular solve of the m - k
        // rows below it. The counts are doubles because k * k * k can exceed an int.
        double flops = k * k * k / 3.0 + (m - k) * k * k;
        std::size_t whole = 1;
        for (int u = update_start_[at(s)]; u < update_start_[at(s) + 1]; ++u) {
            const Update& update = updates_[at(u)];
            const int d = update.descendant;
            const int below = pi[d + 1] - pi[d] - update.first;
            const int width = update.last - update.first;
            // The triangle costs width * width and the rows below it 2 * (below - width) * width,
            // each per column of d. With below = 5, width = 2 and 3 columns: (10 - 2) * 2 * 3 =
            // 48, which is 12 + 36.
            flops += (2.0 * below - width) * width * (super[d + 1] - super[d]);
            whole = std::max(whole, at(below) * at(width));
        }
        // The choice depends on the flops and not on the thread count, so one thread does the same
        // tiled arithmetic as many.
        shared_[at(s)] = flops >= tiling_.from_flops ? 1 : 0;
        largest = std::max(largest, shared(s) ? at(tiling_.tile) * at(tiling_.tile) : whole);
    }
    product_size_ = largest;
    // One workspace per thread, each with a map of n ints. The product buffers are sized at the
    // start of a factorisation, when the precision is known.
    workspaces_.resize(at(threads_));
    for (Workspace& work : workspaces_) {
        work.map.assign(at(n), -1);
    }
}

bool SupernodalNumeric::shared(int s) const {
    return shared_[at(s)] != 0;
}

// The tiles of s's block: all its m rows, by its k columns, cut by the tile size.
TileGrid SupernodalNumeric::grid(int s) const {
    return {layout_.pi[s + 1] - layout_.pi[s], layout_.super[s + 1] - layout_.super[s],
            tiling_.tile};
}

// Records where each row of s sits in its block. Entries of supernodes mapped earlier are left in
// place: that is harmless as long as lookups are made only for rows of s, which holds for its
// entries of A (checked in the constructor) and for its descendants' rows from `first` on.
void SupernodalNumeric::map_rows(int s, Workspace& work) const {
    const int* pi = layout_.pi;
    for (int i = 0; i < pi[s + 1] - pi[s]; ++i) {
        work.map[at(layout_.rows[pi[s] + i])] = i;
    }
}

// The cheap size comparisons come first; the fingerprint walks the whole pattern. factorise_in
// asserts sizes only, so a caller that may hold another pattern has to ask this first.
bool SupernodalNumeric::same_pattern(const UpperCsc& matrix) const {
    return matrix.size == layout_.n && matrix.row.size() == pattern_entries_ &&
           matrix.column_start.size() == at(layout_.n) + 1 &&
           fingerprint(matrix) == pattern_fingerprint_;
}

// Starts s's block afresh with its part of A plus the shift, so nothing from an earlier
// factorisation remains in it. It also leaves work.map set for s, which factor_supernode relies on
// when it applies the updates next.
template <class T>
void SupernodalNumeric::gather(int s, const UpperCsc& matrix, double shift, T* block,
                               Workspace& work) const {
    const int k = layout_.super[s + 1] - layout_.super[s];
    const int m = layout_.pi[s + 1] - layout_.pi[s];
    std::memset(block, 0, sizeof(T) * at(m) * at(k));
    map_rows(s, work);
    const double* value = matrix.value.data();
    for_each_entry(s, matrix, work.map.data(), [&](int column, int position, int place) {
        // The block is column-major with leading dimension m. For a float block the sum is formed
        // in double and then rounded.
        block[at(column) * at(m) + at(position)] += value[place];
    });
    for (int j = 0; j < k; ++j) {
        // Column j of s is also its row j, so the diagonal entry is at j * m + j. For m = 5 and j
        // = 2 that is offset 12.
        block[at(j) * at(m) + at(j)] += shift;
    }
}

// A read-only view of d's finished block: its columns, its rows, its row list and its values. It
// is meaningful only once d is fully factorised, which the order of the tree guarantees.
template <class T>
SupernodalNumeric::Descendant<T> SupernodalNumeric::descendant(int d, const T* values) const {
    const int* pi = layout_.pi;
    return {layout_.super[d + 1] - layout_.super[d], pi[d + 1] - pi[d], layout_.rows + pi[d],
            values + layout_.px[d]};
}

// Scatters a dense height x width product into s's block, looking up each column and row in the
// map. With `lower`, rows and columns are the same list, so starting at r = j keeps to the
// diagonal and below; the product's upper part was not computed and must not be read.
template <class T>
void SupernodalNumeric::subtract_product(T* block, int m, const int* map, const int* columns,
                                         int width, const int* rows, int height, const T* product,
                                         bool lower) {
    for (int j = 0; j < width; ++j) {
        T* column = block + at(map[at(columns[j])]) * at(m);
        const T* source = product + at(j) * at(height);
        for (int r = lower ? j : 0; r < height; ++r) {
            column[map[at(rows[r])]] -= source[r];
        }
    }
}

// Subtracts from the whole block of s what its descendants contribute, one product per descendant.
// It needs work.map set for s, and each descendant's block complete.
template <class T>
void SupernodalNumeric::apply_updates(int s, T* values, Workspace& work) const {
    const int m = layout_.pi[s + 1] - layout_.pi[s];
    T* block = values + layout_.px[s];
    for (int u = update_start_[at(s)]; u < update_start_[at(s) + 1]; ++u) {
        const Update& update = updates_[at(u)];
        const Descendant<T> d = descendant(update.descendant, values);
        T* c = work.buffer<T>().data();
        // The lower triangle of the part in s's columns, then the rows below it.
        const int width = update.last - update.first;
        const int height = d.m - update.first;
        const T* part = d.values + update.first;
        // Both products go into one buffer of leading dimension `height`. With d.m = 5, first = 2
        // and last = 4, the triangle fills rows 0..1 of a 3 x 2 product and the general product
        // fills row 2, starting at c + width.
        Dense::rank_update_lower(width, d.k, T{1}, part, d.m, T{0}, c, height);
        if (height > width) {
            multiply_transposed(height - width, width, d.k, d.values + update.last, d.m, part, d.m,
                                c + width, height);
        }
        const int* first = d.rows + update.first;
        subtract_product(block, m, work.map.data(), first, width, first, height, c, true);
    }
}

// Does the part of apply_updates that falls in tile (i, c). Different tiles write different
// entries and only read the descendants, so threads may run them side by side without a lock;
// within a tile the descendants keep their order, so the result does not depend on which thread
// runs it.
template <class T>
void SupernodalNumeric::apply_tile_updates(int s, int i, int c, T* values, Workspace& work) const {
    const int m = layout_.pi[s + 1] - layout_.pi[s];
    const TileGrid tiles = grid(s);
    const int row_begin = tiles.row_begin(i);
    const int row_end = tiles.row_end(i);
    const int column_begin = tiles.column_begin(c);
    const int column_end = tiles.column_end(c);
    const bool diagonal = i == c;
    T* block = values + layout_.px[s];
    const int* map = work.map.data();
    // Compares by position in s, not by row number. The map rises along a descendant's rows from
    // `first` on, as both lists are sorted, which is what the binary searches need.
    auto position_below = [&](int r, int bound) { return map[at(r)] < bound; };
    for (int u = update_start_[at(s)]; u < update_start_[at(s) + 1]; ++u) {
        const Update& update = updates_[at(u)];
        const Descendant<T> d = descendant(update.descendant, values);
        const int* drows = d.rows;
        // The descendant's rows in the tile's rows and in its columns: runs, as both row
        // lists are sorted.
        const int* from =
            std::lower_bound(drows + update.first, drows + d.m, row_begin, position_below);
        const int* to = std::lower_bound(from, drows + d.m, row_end, position_below);
        // A descendant with no row in the tile's rows, or below with none in its columns,
        // contributes nothing to this tile.
        if (from == to) {
            continue;
        }
        // On a diagonal tile the rows are also the columns, so one search serves for both and only
        // the lower triangle is computed. Elsewhere the columns are sought among first..last, the
        // rows of d that are columns of s.
        const int* left = diagonal ? from
                                   : std::lower_bound(drows + update.first, drows + update.last,
                                                      column_begin, position_below);
        const int* right =
            diagonal ? to : std::lower_bound(left, drows + update.last, column_end, position_below);
        if (left == right) {
            continue;
        }
        const int first = static_cast<int>(from - drows);
        const int height = static_cast<int>(to - from);
        const int first_column = static_cast<int>(left - drows);
        const int width = static_cast<int>(right - left);
        T* product = work.buffer<T>().data();
        if (diagonal) {
            Dense::rank_update_lower(height, d.k, T{1}, d.values + first, d.m, T{0}, product,
                                     height);
        } else {
            multiply_transposed(height, width, d.k, d.values + first, d.m, d.values + first_column,
                                d.m, product, height);
        }
        subtract_product(block, m, map, left, width, from, height, product, diagonal);
    }
}

// Takes one supernode from A's entries to its finished columns of the factor on the calling
// thread. All its descendants must be finished. False means that its diagonal block is not
// positive definite, and leaves the block partly overwritten.
template <class T>
bool SupernodalNumeric::factor_supernode(int s, const UpperCsc& matrix, double shift, T* values,
                                         Workspace& work) const {
    const int* pi = layout_.pi;
    const int k = layout_.super[s + 1] - layout_.super[s];
    const int m = pi[s + 1] - pi[s];
    T* block = values + layout_.px[s];
    gather(s, matrix, shift, block, work);
    if (shared(s)) {
        // Tile by tile, wave by wave: the same arithmetic as when threads share them.
        const TileGrid tiles = grid(s);
        // All the updates are applied before any tile is factorised, as in the threaded run, where
        // the first diagonal tile waits for them. gather has already set the map.
        for (int t = 0; t < tiles.lower_tiles(0); ++t) {
            int i = 0;
            int c = 0;
            tiles.lower_tile(0, t, i, c);
            apply_tile_updates(s, i, c, values, work);
        }
        return factor_tiled(tiles, block);
    }
    apply_updates(s, values, work);
    if (!Dense::cholesky_lower(k, block, m)) {
        return false;
    }
    // Turns the rows below the diagonal block into the factor's, using the triangle just computed.
    // A supernode without such rows, as at a root of the tree, is done already.
    if (m > k) {
        Dense::solve_rows(m - k, k, block, m, block + k, m);
    }
    return true;
}

namespace {

// One piece of work of a parallel factorisation.
struct Item {
    enum Kind { task, supernode, gather, update, diagonal, panel, trailing } kind;
    int index;      // the task, or the supernode
    int block = 0;  // the tile: of an update or a trailing update, its index among the
                    // wave's (lower_tile); of a panel solve, its row
    int wave = 0;   // the column tile of a diagonal, panel or trailing step
};

}  // namespace

// Runs a factorisation in the precision of `values`, which must have room for every block of the
// layout. On failure it returns false with failed_column_ set to the first column of a supernode
// that failed, and the values are then incomplete.
template <class T>
bool SupernodalNumeric::factorise_in(const UpperCsc& matrix, double shift, T* values,
                                     Diff::ThreadPool& pool) {
    DIFF_ASSERT_EQ(matrix.size, layout_.n);
    DIFF_ASSERT_EQ(matrix.value.size(), pattern_entries_);
    for (Workspace& work : workspaces_) {
        work.buffer<T>().resize(product_size_);
    }
    const int* super = layout_.super;
    failed_column_ = -1;
    // No more workers than there are workspaces, and no more than the pool has threads.
    const int threads = std::min(pool.size(), threads_);
    if (threads <= 1) {
        // The subtrees, then the supernodes above them: children before parents.
        for (int t = 0; t < partition_.tasks(); ++t) {
            for (int i = partition_.task_start[at(t)]; i < partition_.task_start[at(t) + 1]; ++i) {
                const int s = partition_.supernodes[at(i)];
                if (!factor_supernode(s, matrix, shift, values, workspaces_[0])) {
                    failed_column_ = super[s];
                    return false;
                }
            }
        }
        for (const int s : partition_.top) {
            if (!factor_supernode(s, matrix, shift, values, workspaces_[0])) {
                failed_column_ = super[s];
                return false;
            }
        }
        return true;
    }

    // Work becomes ready as what it depends on is done: a supernode of the top once its
    // children are; in a tiled supernode, the descendants' updates of its tiles once its
    // entries of A are gathered, the first wave's diagonal tile once they are all applied,
    // a wave's solves once its diagonal tile is factorised, its trailing updates once they
    // are all done, the next wave's diagonal tile once those are. Subtree tasks (largest
    // first) fill the threads meanwhile; ready work of the top goes before them, as the
    // rest waits for it.
    std::mutex mutex;
    std::condition_variable wake;
    std::vector<Item> ready;  // a stack: the latest ready first
    int next_task = 0;
    // Counts top supernodes and subtree tasks, not single supernodes of a task. When it reaches
    // zero the factor is complete and the workers leave.
    int remaining = static_cast<int>(partition_.top.size()) + partition_.tasks();
    bool failed = false;
    // Each child of a top supernode is either in the top itself or the root of a task, and either
    // one reports to finish exactly once, so the count reaches zero just when the last child is
    // done.
    std::vector<int> pending_children(at(layout_.nsuper), 0);
    // Pieces of the current step of a tiled supernode still to be done. One counter per supernode
    // is enough because its steps never overlap: the next step is queued only when this one
    // reaches zero.
    std::vector<int> pending_tiles(at(layout_.nsuper), 0);
    for (const int s : partition_.top) {
        pending_children[at(s)] = tree_.child_start[at(s) + 1] - tree_.child_start[at(s)];
    }
    auto start_top = [&](int s) {  // with the lock held
        ready.push_back({shared(s) ? Item::gather : Item::supernode, s});
    };
    for (const int s : partition_.top) {
        if (pending_children[at(s)] == 0) {
            start_top(s);
        }
    }
    // Marks supernode s (or task t's root) done; with the lock held.
    auto finish = [&](int s) {
        --remaining;
        const int parent = tree_.parent[at(s)];
        // A parent inside a task is left alone, since the task's own loop factorises it; only
        // parents in the top are started from here.
        if (parent >= 0 && partition_.task_of[at(parent)] < 0 &&
            --pending_children[at(parent)] == 0) {
            start_top(parent);
        }
    };
    // One thread's loop: take a piece under the lock, compute without it, then take the lock again
    // to record the result and queue what follows.
    auto worker = [&](int thread) {
        Workspace& work = workspaces_[at(thread)];
        std::vector<Item> more;
        std::unique_lock<std::mutex> lock(mutex);
        for (;;) {
            // A worker with nothing to take sleeps until a piece is queued, the last supernode is
            // done, or an attempt fails. Pieces already running when another fails are completed
            // first.
            wake.wait(lock, [&] {
                return failed || remaining == 0 || !ready.empty() || next_task < partition_.tasks();
            });
            if (failed || remaining == 0) {
                return;
            }
            Item item{Item::task, 0};
            if (!ready.empty()) {
                item = ready.back();
                ready.pop_back();
            } else {
                item.index = next_task++;
            }
            lock.unlock();
            // A task's supernodes are listed children first, so its last one is the root of its
            // subtree, the one whose parent may be waiting.
            const int s =
                item.kind == Item::task
                    ? partition_.supernodes[at(partition_.task_start[at(item.index) + 1]) - 1]
                    : item.index;
            T* block = values + layout_.px[s];
            const TileGrid tiles = grid(s);
            bool ok = true;
            int failing = s;
            int i = 0;
            int c = 0;
            switch (item.kind) {
                case Item::task:
                    for (int p = partition_.task_start[at(item.index)];
                         ok && p < partition_.task_start[at(item.index) + 1]; ++p) {
                        failing = partition_.supernodes[at(p)];
                        ok = factor_supernode(failing, matrix, shift, values, work);
                    }
                    break;
                case Item::supernode:
                    ok = factor_supernode(s, matrix, shift, values, work);
                    break;
                case Item::gather:
                    gather(s, matrix, shift, block, work);
                    break;
                case Item::update:
                    // The gather may have run on another thread, and this thread's map may hold
                    // another supernode, so the rows are mapped again for each tile.
                    map_rows(s, work);
                    tiles.lower_tile(0, item.block, i, c);
                    apply_tile_updates(s, i, c, values, work);
                    break;
                case Item::diagonal:
                    ok = factor_diagonal_tile(tiles, block, item.wave);
                    break;
                case Item::panel:
                    solve_panel_tile(tiles, block, item.block, item.wave);
                    break;
                case Item::trailing:
                    tiles.lower_tile(item.wave + 1, item.block, i, c);
                    update_trailing_tile(tiles, block, i, c, item.wave);
                    break;
            }
            more.clear();
            bool done = false;
            // The work that follows: `count` pieces of `kind`, waited for together.
            auto follow = [&](Item::Kind kind, int count, int wave) {
                pending_tiles[at(s)] = count;
                for (int b = 0; b < count; ++b) {
                    more.push_back({kind, s, b, wave});
                }
            };
            // Counters and the stack change only under this lock. Taking it also makes the values
            // just written visible to the thread that later picks up the work depending on them.
            lock.lock();
            if (!ok) {
                // Several pieces may fail before all the workers stop; the lowest column among
                // them is kept.
                if (failed_column_ < 0 || super[failing] < failed_column_) {
                    failed_column_ = super[failing];
                }
                failed = true;
                wake.notify_all();
                continue;
            }
            const int j = item.wave;
            // Moves the supernode to its next step. With 3 tile rows and 2 tile columns, after the
            // gather and the updates: diagonal 0, panels 1 and 2, the trailing tiles of column 1,
            // diagonal 1, panel 2, done.
            switch (item.kind) {
                case Item::task:
                case Item::supernode:
                    done = true;
                    break;
                case Item::gather:
                    follow(Item::update, tiles.lower_tiles(0), 0);
                    break;
                case Item::update:
                    if (--pending_tiles[at(s)] == 0) {
                        more.push_back({Item::diagonal, s, 0, 0});
                    }
                    break;
                case Item::diagonal:
                    if (j + 1 < tiles.rows()) {
                        // Panel solves of rows j + 1 .. rows() - 1.
                        pending_tiles[at(s)] = tiles.rows() - j - 1;
                        for (int r = j + 1; r < tiles.rows(); ++r) {
                            more.push_back({Item::panel, s, r, j});
                        }
                    } else {
                        // No tile row is left below this diagonal tile, so the supernode ends with
                        // it.
                        done = true;
                    }
                    break;
                case Item::panel:
                    if (--pending_tiles[at(s)] == 0) {
                        // After the last column tile's panel there are no columns left to update,
                        // and the supernode is finished.
                        if (j + 1 < tiles.columns()) {
                            follow(Item::trailing, tiles.lower_tiles(j + 1), j);
                        } else {
                            done = true;
                        }
                    }
                    break;
                case Item::trailing:
                    if (--pending_tiles[at(s)] == 0) {
                        more.push_back({Item::diagonal, s, 0, j + 1});
                    }
                    break;
            }
            if (done) {
                finish(s);
            }
            // In reverse, so that the first is taken first.
            ready.insert(ready.end(), more.rbegin(), more.rend());
            // One piece of work wakes one thread; a supernode done may end the whole.
            if (more.size() == 1 && !done) {
                wake.notify_one();
            } else if (!more.empty() || done) {
                wake.notify_all();
            }
        }
    };
    // Each index is one worker and also the number of its workspace, so no two workers share a map
    // or a buffer. One worker alone could carry the work to its end, so nothing depends on all of
    // them starting together.
    pool.parallel_for(
        threads,
        [&](int64_t begin, int64_t end) {
            for (int64_t t = begin; t < end; ++t) {
                worker(static_cast<int>(t));
            }
        },
        1);
    return !failed;
}

bool SupernodalNumeric::factorise(const UpperCsc& matrix, double shift, double* values,
                                  Diff::ThreadPool& pool) {
    return factorise_in(matrix, shift, values, pool);
}

bool SupernodalNumeric::factorise(const UpperCsc& matrix, double shift, float* values,
                                  Diff::ThreadPool& pool) {
    return factorise_in(matrix, shift, values, pool);
}

}  // namespace Fast

namespace Fast {

// Counts the flops of a factorisation and those of its longest chain of dependent pieces, without
// computing any values. total / critical bounds the speedup that threads can bring, in flops;
// gathering A's entries is not counted.
SupernodalNumeric::Work SupernodalNumeric::work() const {
    const int nsuper = layout_.nsuper;
    const int* super = layout_.super;
    const int* pi = layout_.pi;
    const int* rows = layout_.rows;
    std::vector<int> map(at(layout_.n), -1);
    // Each supernode's flops, all and on its own chain once it may start.
    std::vector<double> total(at(nsuper), 0.0);
    std::vector<double> chain(at(nsuper), 0.0);
    auto position_below = [&](int r, int bound) { return map[at(r)] < bound; };
    for (int s = 0; s < nsuper; ++s) {
        const double k = super[s + 1] - super[s];
        const double m = pi[s + 1] - pi[s];
        if (!shared(s)) {
            double flops = k * k * k / 3.0 + (m - k) * k * k;
            for (int u = update_start_[at(s)]; u < update_start_[at(s) + 1]; ++u) {
                const Update& update = updates_[at(u)];
                const int d = update.descendant;
                const double below = pi[d + 1] - pi[d] - update.first;
                const double width = update.last - update.first;
                flops += (2.0 * below - width) * width * (super[d + 1] - super[d]);
            }
            // An untiled supernode is one piece of work for one thread, so all of it lies on the
            // chain.
            total[at(s)] = chain[at(s)] = flops;
            continue;
        }
        for (int i = 0; i < m; ++i) {
            map[at(rows[pi[s] + i])] = i;
        }
        const TileGrid tiles = grid(s);
        double largest = 0.0;
        for (int t = 0; t < tiles.lower_tiles(0); ++t) {
            int i = 0;
            int c = 0;
            tiles.lower_tile(0, t, i, c);
            double flops = 0.0;
            for (int u = update_start_[at(s)]; u < update_start_[at(s) + 1]; ++u) {
                const Update& update = updates_[at(u)];
                const int d = update.descendant;
                const int* drows = rows + pi[d];
                const int md = pi[d + 1] - pi[d];
                const int* from = std::lower_bound(drows + update.first, drows + md,
                                                   tiles.row_begin(i), position_below);
                const int* to =
                    std::lower_bound(from, drows + md, tiles.row_end(i), position_below);
                const int* left = std::lower_bound(drows + update.first, drows + update.last,
                                                   tiles.column_begin(c), position_below);
                const int* right = std::lower_bound(left, drows + update.last, tiles.column_end(c),
                                                    position_below);
                const double h = static_cast<double>(to - from);
                const double w = static_cast<double>(right - left);
                // Two flops per entry and column of d, and on a diagonal tile only h * (h + 1) / 2
                // entries. For h = w = 3 and 4 columns: 48 on the diagonal, 72 off it. An empty
                // run of rows or columns gives zero.
                flops += (i == c ? h * (h + 1.0) : 2.0 * h * w) * (super[d + 1] - super[d]);
            }
            total[at(s)] += flops;
            largest = std::max(largest, flops);
        }
        // The updates of the tiles can all run at once, so the chain takes only the costliest of
        // them, while the total takes their sum.
        chain[at(s)] = largest;
        for (int j = 0; j < tiles.columns(); ++j) {
            const double width = tiles.column_end(j) - tiles.column_begin(j);
            double diagonal = width * width * width / 3.0;
            double panel = 0.0;
            for (int i = j + 1; i < tiles.rows(); ++i) {
                const double flops = (tiles.row_end(i) - tiles.row_begin(i)) * width * width;
                total[at(s)] += flops;
                panel = std::max(panel, flops);
            }
            double trailing = 0.0;
            for (int t = 0; t < tiles.lower_tiles(j + 1); ++t) {
                int i = 0;
                int c = 0;
                tiles.lower_tile(j + 1, t, i, c);
                const double h = tiles.row_end(i) - tiles.row_begin(i);
                const double w = tiles.column_end(c) - tiles.column_begin(c);
                const double flops = (i == c ? h * (h + 1.0) : 2.0 * h * w) * width;
                total[at(s)] += flops;
                trailing = std::max(trailing, flops);
            }
            total[at(s)] += diagonal;
            // Within a wave the three steps wait for each other, so the costliest piece of each
            // adds to the chain. In the last wave no trailing tiles remain and that term is zero.
            chain[at(s)] += diagonal + panel + trailing;
        }
    }
    Work result;
    // A task's supernodes run one after another from the start; a supernode of the top
    // starts when the last of its children is done.
    std::vector<double> finish(at(nsuper), 0.0);
    for (int t = 0; t < partition_.tasks(); ++t) {
        double flops = 0.0;
        for (int p = partition_.task_start[at(t)]; p < partition_.task_start[at(t) + 1]; ++p) {
            flops += total[at(partition_.supernodes[at(p)])];
        }
        // Recorded at the task's root only, as no other supernode of the task has a parent in the
        // top.
        finish[at(partition_.supernodes[at(partition_.task_start[at(t) + 1]) - 1])] = flops;
    }
    // Relies on the top being listed children before parents, so that each child's finish is
    // known. With untiled children finishing at 5 and 7 and a chain of 4, the parent finishes at
    // 11, though the total is 16.
    for (const int s : partition_.top) {
        double start = 0.0;
        for (int c = tree_.child_start[at(s)]; c < tree_.child_start[at(s) + 1]; ++c) {
            start = std::max(start, finish[at(tree_.child[at(c)])]);
        }
        finish[at(s)] = start + chain[at(s)];
    }
    for (int s = 0; s < nsuper; ++s) {
        result.total += total[at(s)];
        // The tree may have several roots; the one that finishes last decides the critical length.
        if (tree_.parent[at(s)] < 0) {
            result.critical = std::max(result.critical, finish[at(s)]);
        }
    }
    return result;
}

}  // namespace Fast
