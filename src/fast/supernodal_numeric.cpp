#include "fast/supernodal_numeric.hpp"

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <cstring>
#include <mutex>

#include "diff/diagnostics.hpp"
#include "fast/dense_blas.hpp"

namespace Fast {
namespace {

// A supernode whose updates take at least this many flops has them computed in row blocks
// that the threads share (once the subtrees below it are done).
constexpr double shared_from_flops = 2e7;
// Rows of such a block.
constexpr int block_rows = 64;

std::size_t at(int i) {
    return static_cast<std::size_t>(i);
}

// C = A B' for A (m x k, leading dimension lda) and B (n x k, ldb) into C (m x n, ldc).
template <class T>
void multiply_transposed(int m, int n, int k, const T* a, int lda, const T* b, int ldb, T* c,
                         int ldc) {
    Blas::gemm('N', 'T', m, n, k, T{1}, a, lda, b, ldb, T{0}, c, ldc);
}

// Solves X L' = B in place for the rows of B (m x n, ldb) with the lower triangle L (n x n).
template <class T>
void solve_rows(int m, int n, const T* l, int ldl, T* b, int ldb) {
    Blas::trsm('R', 'L', 'T', 'N', m, n, T{1}, l, ldl, b, ldb);
}

}  // namespace

SupernodalNumeric::SupernodalNumeric(const SupernodalLayout& layout, const UpperCsc& pattern,
                                     int threads)
    : layout_(layout), threads_(std::max(threads, 1)) {
    const int n = layout.n;
    const int nsuper = layout.nsuper;
    const int* super = layout.super;
    const int* pi = layout.pi;
    const int* rows = layout.rows;
    DIFF_ASSERT_EQ(pattern.size, n);
    tree_ = supernodal_tree(nsuper, super, pi, rows);
    partition_ = partition_tree(tree_, threads_);
    pattern_start_ = pattern.column_start;
    pattern_row_ = pattern.row;

    std::vector<int> owner(at(n));
    for (int s = 0; s < nsuper; ++s) {
        std::fill(owner.begin() + super[s], owner.begin() + super[s + 1], s);
    }
    std::vector<int> inverse(at(n));
    for (int k = 0; k < n; ++k) {
        inverse[at(layout.perm[k])] = k;
    }

    // The entries of A's upper triangle, each at the lower entry (row >= column) of P A P'
    // it lands on, grouped by supernode in the order of A.
    std::vector<int> target(pattern.row.size(), -1);
    gather_start_.assign(at(nsuper) + 1, 0);
    for (int c = 0; c < n; ++c) {
        for (int k = pattern.column_start[at(c)]; k < pattern.column_start[at(c) + 1]; ++k) {
            const int r = pattern.row[at(k)];
            if (r > c) {
                continue;  // below the diagonal: not part of the upper triangle
            }
            const int column = std::min(inverse[at(r)], inverse[at(c)]);
            target[at(k)] = owner[at(column)];
            ++gather_start_[at(target[at(k)]) + 1];
        }
    }
    for (int s = 0; s < nsuper; ++s) {
        gather_start_[at(s) + 1] += gather_start_[at(s)];
    }
    gather_source_.resize(at(gather_start_[at(nsuper)]));
    gather_offset_.resize(gather_source_.size());
    std::vector<int> map(at(n), -1);
    {
        std::vector<int> fill(gather_start_.begin(), gather_start_.end() - 1);
        for (int k = 0; k < static_cast<int>(target.size()); ++k) {
            if (target[at(k)] >= 0) {
                gather_source_[at(fill[at(target[at(k)])]++)] = k;
            }
        }
    }
    for (int s = 0; s < nsuper; ++s) {
        const int m = pi[s + 1] - pi[s];
        for (int i = 0; i < m; ++i) {
            map[at(rows[pi[s] + i])] = i;
        }
        for (int g = gather_start_[at(s)]; g < gather_start_[at(s) + 1]; ++g) {
            const int k = gather_source_[at(g)];
            int c = static_cast<int>(std::upper_bound(pattern.column_start.begin(),
                                                      pattern.column_start.end(), k) -
                                     pattern.column_start.begin()) -
                    1;
            const int a = inverse[at(pattern.row[at(k)])];
            const int b = inverse[at(c)];
            const int row = std::max(a, b);
            const int column = std::min(a, b);
            DIFF_ASSERT(map[at(row)] >= 0);
            gather_offset_[at(g)] = (column - super[s]) * m + map[at(row)];
        }
        for (int i = 0; i < m; ++i) {
            map[at(rows[pi[s] + i])] = -1;
        }
    }

    // The updates: descendant d reaches supernode t with its rows that are t's columns, a
    // run of consecutive rows of d.
    update_start_.assign(at(nsuper) + 1, 0);
    auto for_each_update = [&](auto&& visit) {
        for (int d = 0; d < nsuper; ++d) {
            const int k = super[d + 1] - super[d];
            const int end = pi[d + 1] - pi[d];
            int p = k;
            while (p < end) {
                const int t = owner[at(rows[pi[d] + p])];
                int q = p + 1;
                while (q < end && rows[pi[d] + q] < super[t + 1]) {
                    ++q;
                }
                visit(t, Update{d, p, q});
                p = q;
            }
        }
    };
    for_each_update([&](int t, const Update&) { ++update_start_[at(t) + 1]; });
    for (int s = 0; s < nsuper; ++s) {
        update_start_[at(s) + 1] += update_start_[at(s)];
    }
    updates_.resize(at(update_start_[at(nsuper)]));
    {
        std::vector<int> fill(update_start_.begin(), update_start_.end() - 1);
        for_each_update([&](int t, const Update& u) { updates_[at(fill[at(t)]++)] = u; });
    }

    // Each thread's product buffer holds the largest update it computes: a descendant's rows
    // from `first` on by its rows in the target's columns, or a row block of that.
    shared_.assign(at(nsuper), 0);
    for (int s = 0; s < nsuper; ++s) {
        double flops = 0.0;
        for (int u = update_start_[at(s)]; u < update_start_[at(s) + 1]; ++u) {
            const Update& update = updates_[at(u)];
            const int d = update.descendant;
            const double below = pi[d + 1] - pi[d] - update.first;
            flops += 2.0 * below * (update.last - update.first) * (super[d + 1] - super[d]);
        }
        shared_[at(s)] = flops >= shared_from_flops ? 1 : 0;
    }
    std::size_t largest = 1;
    for (int s = 0; s < nsuper; ++s) {
        const bool share = shared(s);
        for (int u = update_start_[at(s)]; u < update_start_[at(s) + 1]; ++u) {
            const Update& update = updates_[at(u)];
            const int below = pi[update.descendant + 1] - pi[update.descendant] - update.first;
            const int height = share ? std::min(below, block_rows) : below;
            largest = std::max(largest, at(height) * at(update.last - update.first));
        }
    }
    product_size_ = largest;
    workspaces_.resize(at(threads_));
    for (Workspace& work : workspaces_) {
        work.map.assign(at(n), -1);
    }
}

bool SupernodalNumeric::shared(int s) const {
    return shared_[at(s)] != 0;
}

bool SupernodalNumeric::same_pattern(const UpperCsc& matrix) const {
    return matrix.size == layout_.n && matrix.column_start == pattern_start_ &&
           matrix.row == pattern_row_;
}

template <class T>
void SupernodalNumeric::gather(int s, const UpperCsc& matrix, double shift, T* block) const {
    const int k = layout_.super[s + 1] - layout_.super[s];
    const int m = layout_.pi[s + 1] - layout_.pi[s];
    std::memset(block, 0, sizeof(T) * at(m) * at(k));
    for (int g = gather_start_[at(s)]; g < gather_start_[at(s) + 1]; ++g) {
        block[at(gather_offset_[at(g)])] += matrix.value[at(gather_source_[at(g)])];
    }
    for (int j = 0; j < k; ++j) {
        block[at(j) * at(m) + at(j)] += shift;
    }
}

template <class T>
void SupernodalNumeric::apply_updates(int s, int row_begin, int row_end, T* values,
                                      Workspace& work) const {
    const int* super = layout_.super;
    const int* pi = layout_.pi;
    const int* rows = layout_.rows;
    const int m = pi[s + 1] - pi[s];
    T* block = values + layout_.px[s];
    const int* map = work.map.data();
    const bool whole = row_begin == 0 && row_end == m;
    for (int u = update_start_[at(s)]; u < update_start_[at(s) + 1]; ++u) {
        const Update& update = updates_[at(u)];
        const int d = update.descendant;
        const int kd = super[d + 1] - super[d];
        const int md = pi[d + 1] - pi[d];
        const int* drows = rows + pi[d];
        const T* ld = values + layout_.px[d];
        T* c = work.buffer<T>().data();
        if (whole) {
            // The lower triangle of the part in s's columns, then the rows below it.
            const int width = update.last - update.first;
            const int height = md - update.first;
            Blas::syrk('L', 'N', width, kd, T{1}, ld + update.first, md, T{0}, c, height);
            if (height > width) {
                multiply_transposed(height - width, width, kd, ld + update.last, md,
                                    ld + update.first, md, c + width, height);
            }
            for (int j = 0; j < width; ++j) {
                T* column = block + at(map[at(drows[update.first + j])]) * at(m);
                const T* source = c + at(j) * at(height);
                for (int i = j; i < height; ++i) {
                    column[map[at(drows[update.first + i])]] -= source[i];
                }
            }
            continue;
        }
        // The descendant's rows that land in [row_begin, row_end): a run, as both row lists
        // are sorted.
        const int* from = std::lower_bound(drows + update.first, drows + md, row_begin,
                                           [&](int r, int bound) { return map[at(r)] < bound; });
        const int* to = std::lower_bound(from, drows + md, row_end,
                                         [&](int r, int bound) { return map[at(r)] < bound; });
        if (from == to) {
            continue;
        }
        const int first = static_cast<int>(from - drows);
        const int height = static_cast<int>(to - from);
        // Columns past the block's last row would only fill the upper triangle.
        const int width = std::min(update.last, static_cast<int>(to - drows)) - update.first;
        multiply_transposed(height, width, kd, ld + first, md, ld + update.first, md, c, height);
        for (int j = 0; j < width; ++j) {
            const int column_position = map[at(drows[update.first + j])];
            T* column = block + at(column_position) * at(m);
            const T* source = c + at(j) * at(height);
            for (int i = 0; i < height; ++i) {
                const int position = map[at(drows[first + i])];
                if (position >= column_position) {
                    column[position] -= source[i];
                }
            }
        }
    }
}

template <class T>
bool SupernodalNumeric::factor_supernode(int s, const UpperCsc& matrix, double shift, T* values,
                                         Workspace& work) const {
    const int* pi = layout_.pi;
    const int k = layout_.super[s + 1] - layout_.super[s];
    const int m = pi[s + 1] - pi[s];
    T* block = values + layout_.px[s];
    gather(s, matrix, shift, block);
    for (int i = 0; i < m; ++i) {
        work.map[at(layout_.rows[pi[s] + i])] = i;
    }
    if (shared(s)) {
        // The row blocks one after another: the same arithmetic as when threads share them.
        for (int begin = 0; begin < m; begin += block_rows) {
            apply_updates(s, begin, std::min(begin + block_rows, m), values, work);
        }
    } else {
        apply_updates(s, 0, m, values, work);
    }
    if (Blas::potrf('L', k, block, m) != 0) {
        return false;
    }
    if (m > k) {
        if (shared(s)) {
            for (int begin = k; begin < m; begin += block_rows) {
                solve_rows(std::min(block_rows, m - begin), k, block, m, block + begin, m);
            }
        } else {
            solve_rows(m - k, k, block, m, block + k, m);
        }
    }
    return true;
}

namespace {

// One piece of work of a parallel factorisation.
struct Item {
    enum Kind { task, supernode, gather, update, factor, solve } kind;
    int index;      // the task, or the supernode
    int block = 0;  // the row block of an update or a solve
};

}  // namespace

template <class T>
bool SupernodalNumeric::factorise_in(const UpperCsc& matrix, double shift, T* values,
                                     Diff::ThreadPool& pool) {
    DIFF_ASSERT_EQ(matrix.size, layout_.n);
    DIFF_ASSERT_EQ(matrix.value.size(), pattern_row_.size());
    for (Workspace& work : workspaces_) {
        work.buffer<T>().resize(product_size_);
    }
    const int* pi = layout_.pi;
    const int* super = layout_.super;
    failed_column_ = -1;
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
    // children are; the row blocks of a shared supernode's updates once its entries of A
    // are gathered, its diagonal block once they are all applied, the row blocks below it
    // once that is factorised. Subtree tasks (largest first) fill the threads meanwhile;
    // ready work of the top goes before them, as the rest waits for it.
    std::mutex mutex;
    std::condition_variable wake;
    std::vector<Item> ready;  // a stack: the latest ready first
    int next_task = 0;
    int remaining = static_cast<int>(partition_.top.size()) + partition_.tasks();
    bool failed = false;
    std::vector<int> pending_children(at(layout_.nsuper), 0);
    std::vector<int> pending_blocks(at(layout_.nsuper), 0);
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
    auto blocks_of = [&](int rows) { return (rows + block_rows - 1) / block_rows; };
    // Marks supernode s (or task t's root) done; with the lock held.
    auto finish = [&](int s) {
        --remaining;
        const int parent = tree_.parent[at(s)];
        if (parent >= 0 && partition_.task_of[at(parent)] < 0 &&
            --pending_children[at(parent)] == 0) {
            start_top(parent);
        }
    };
    auto worker = [&](int thread) {
        Workspace& work = workspaces_[at(thread)];
        std::unique_lock<std::mutex> lock(mutex);
        for (;;) {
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
            const int s =
                item.kind == Item::task
                    ? partition_.supernodes[at(partition_.task_start[at(item.index) + 1]) - 1]
                    : item.index;
            const int k = super[s + 1] - super[s];
            const int m = pi[s + 1] - pi[s];
            T* block = values + layout_.px[s];
            bool ok = true;
            int failing = s;
            std::vector<Item> more;
            bool done = false;
            switch (item.kind) {
                case Item::task:
                    for (int i = partition_.task_start[at(item.index)];
                         ok && i < partition_.task_start[at(item.index) + 1]; ++i) {
                        failing = partition_.supernodes[at(i)];
                        ok = factor_supernode(failing, matrix, shift, values, work);
                    }
                    done = true;
                    break;
                case Item::supernode:
                    ok = factor_supernode(s, matrix, shift, values, work);
                    done = true;
                    break;
                case Item::gather:
                    gather(s, matrix, shift, block);
                    for (int b = 0; b < blocks_of(m); ++b) {
                        more.push_back({Item::update, s, b});
                    }
                    break;
                case Item::update:
                    for (int i = 0; i < m; ++i) {
                        work.map[at(layout_.rows[pi[s] + i])] = i;
                    }
                    apply_updates(s, item.block * block_rows,
                                  std::min((item.block + 1) * block_rows, m), values, work);
                    break;
                case Item::factor: {
                    ok = Blas::potrf('L', k, block, m) == 0;
                    for (int b = 0; ok && b < blocks_of(m - k); ++b) {
                        more.push_back({Item::solve, s, b});
                    }
                    done = ok && m == k;
                    break;
                }
                case Item::solve: {
                    const int begin = k + item.block * block_rows;
                    solve_rows(std::min(block_rows, m - begin), k, block, m, block + begin, m);
                    break;
                }
            }
            lock.lock();
            if (!ok) {
                if (failed_column_ < 0 || super[failing] < failed_column_) {
                    failed_column_ = super[failing];
                }
                failed = true;
                wake.notify_all();
                continue;
            }
            if (item.kind == Item::gather || item.kind == Item::factor) {
                pending_blocks[at(s)] = static_cast<int>(more.size());
            }
            if ((item.kind == Item::update || item.kind == Item::solve) &&
                --pending_blocks[at(s)] == 0) {
                if (item.kind == Item::update) {
                    more.push_back({Item::factor, s});
                } else {
                    done = true;
                }
            }
            if (done) {
                finish(s);
            }
            // In reverse, so that the first row block is taken first.
            ready.insert(ready.end(), more.rbegin(), more.rend());
            if (!more.empty() || done) {
                wake.notify_all();
            }
        }
    };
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

// The type of `values` alone picks the instantiation; the matrix and the shift stay double until
// they are added into the block.
bool SupernodalNumeric::factorise(const UpperCsc& matrix, double shift, float* values,
                                  Diff::ThreadPool& pool) {
    return factorise_in(matrix, shift, values, pool);
}

}  // namespace Fast
