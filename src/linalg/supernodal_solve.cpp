#include "linalg/supernodal_solve.hpp"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <type_traits>

#include "diff/diagnostics.hpp"

namespace Fast {
namespace {

// The kernels below are compiled twice, for the baseline x86-64 and with AVX2's wider
// vectors (picked when the processor has them). Neither fuses multiplies and adds, so both
// give the same bits. Not in sanitizer builds: the choice is made by a resolver that runs
// before the sanitizers' runtimes are set up, which crashes them at start.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && \
    !defined(__SANITIZE_THREAD__) && !defined(__SANITIZE_ADDRESS__)
#define FAST_KERNEL __attribute__((target_clones("avx2", "default")))
#else
#define FAST_KERNEL
#endif

// The sum of a[i] b[i] over i < count, in four interleaved partial sums (a fixed order, and
// four independent chains for the processor). The factor's entries (a) may be floats: every
// product and sum is in double.
template <class T>
FAST_KERNEL double dot(const T* a, const double* b, int count) {
    double s0 = 0.0;
    double s1 = 0.0;
    double s2 = 0.0;
    double s3 = 0.0;
    int i = 0;
    for (; i + 4 <= count; i += 4) {
        s0 += a[i] * b[i];
        s1 += a[i + 1] * b[i + 1];
        s2 += a[i + 2] * b[i + 2];
        s3 += a[i + 3] * b[i + 3];
    }
    for (; i < count; ++i) {
        s0 += a[i] * b[i];
    }
    return (s0 + s1) + (s2 + s3);
}

// One supernode of a factor whose entries are of type T (double, or float for a factor held
// in single precision; the solves' vectors are double either way).
template <class T>
struct Supernode {
    int first;    // first column
    int columns;  // columns (the rows of the diagonal block)
    int rows;     // rows in all
    const int* row;
    const T* value;  // column-major, `rows` per column (nullptr: the factor has no T values)
};

template <class T>
const T* values_of(const SupernodalFactor& f) {
    if constexpr (std::is_same_v<T, float>) {
        return f.single_values;
    } else {
        return f.values;
    }
}

template <class T>
Supernode<T> supernode(const SupernodalFactor& f, int s) {
    const auto i = static_cast<std::size_t>(s);
    const T* values = values_of<T>(f);
    return {f.super[i], f.super[i + 1] - f.super[i], f.row_start[i + 1] - f.row_start[i],
            f.rows + f.row_start[i], values != nullptr ? values + f.value_start[i] : nullptr};
}

// The forward solve of supernode `sn`, in two parts: its entries of y are solved with its
// diagonal block (in w[0 .. columns), from the entries in y) ...
template <class T>
FAST_KERNEL void forward_diagonal(const Supernode<T>& sn, const double* y, double* w) {
    std::copy(y + sn.first, y + sn.first + sn.columns, w);
    for (int j = 0; j < sn.columns; ++j) {
        const T* column = sn.value + static_cast<std::ptrdiff_t>(j) * sn.rows;
        const double wj = w[j] / column[j];
        w[j] = wj;
        for (int i = j + 1; i < sn.columns; ++i) {
            w[i] -= column[i] * wj;
        }
    }
}

// ... and w[i], for the rows i in [begin, end) below the diagonal block, becomes what is to
// be added to y[sn.row[i]]: minus the sum over the columns j, in order, of L(i, j) w[j].
// Every row on its own: rows split any way give the same bits.
template <class T>
FAST_KERNEL void forward_below(const Supernode<T>& sn, double* w, int begin, int end) {
    constexpr int block = 256;  // rows of w kept in the first-level cache per sweep
    const auto column = [&](int j) { return sn.value + static_cast<std::ptrdiff_t>(j) * sn.rows; };
    for (int a = begin; a < end; a += block) {
        const int b = std::min(end, a + block);
        std::fill(w + a, w + b, 0.0);
        // Four columns per sweep: the same subtractions in the same order as one column at
        // a time, with a quarter of the loads and stores of w.
        int j = 0;
        for (; j + 4 <= sn.columns; j += 4) {
            const T* c0 = column(j);
            const T* c1 = column(j + 1);
            const T* c2 = column(j + 2);
            const T* c3 = column(j + 3);
            const double w0 = w[j];
            const double w1 = w[j + 1];
            const double w2 = w[j + 2];
            const double w3 = w[j + 3];
            for (int i = a; i < b; ++i) {
                double wi = w[i];
                wi -= c0[i] * w0;
                wi -= c1[i] * w1;
                wi -= c2[i] * w2;
                wi -= c3[i] * w3;
                w[i] = wi;
            }
        }
        for (; j < sn.columns; ++j) {
            const T* c0 = column(j);
            const double w0 = w[j];
            for (int i = a; i < b; ++i) {
                w[i] -= c0[i] * w0;
            }
        }
    }
}

// The backward solve of supernode `sn`, its ancestors' entries of x already solved, in two
// parts: w[i] for the rows below the diagonal block are gathered from x, and u[j], for the
// columns j in [begin, end), becomes the sum of L(i, j) w[i] over those rows ...
template <class T>
void backward_gather(const Supernode<T>& sn, const double* x, double* w) {
    std::copy(x + sn.first, x + sn.first + sn.columns, w);
    for (int i = sn.columns; i < sn.rows; ++i) {
        w[i] = x[sn.row[i]];
    }
}

template <class T>
FAST_KERNEL void backward_below(const Supernode<T>& sn, const double* w, double* u, int begin,
                                int end) {
    const int below = sn.rows - sn.columns;
    const double* x = w + sn.columns;
    int j = begin;
    // Two columns per pass over w, each summed as dot() sums.
    for (; j + 2 <= end; j += 2) {
        const T* c0 = sn.value + static_cast<std::ptrdiff_t>(j) * sn.rows + sn.columns;
        const T* c1 = c0 + sn.rows;
        double s0[4] = {0.0, 0.0, 0.0, 0.0};
        double s1[4] = {0.0, 0.0, 0.0, 0.0};
        int i = 0;
        for (; i + 4 <= below; i += 4) {
            for (int k = 0; k < 4; ++k) {
                s0[k] += c0[i + k] * x[i + k];
                s1[k] += c1[i + k] * x[i + k];
            }
        }
        for (; i < below; ++i) {
            s0[0] += c0[i] * x[i];
            s1[0] += c1[i] * x[i];
        }
        u[j] = (s0[0] + s0[1]) + (s0[2] + s0[3]);
        u[j + 1] = (s1[0] + s1[1]) + (s1[2] + s1[3]);
    }
    for (; j < end; ++j) {
        const T* column = sn.value + static_cast<std::ptrdiff_t>(j) * sn.rows;
        u[j] = dot(column + sn.columns, x, below);
    }
}

// ... then its entries are solved with the transposed diagonal block.
template <class T>
FAST_KERNEL void backward_diagonal(const Supernode<T>& sn, double* x, double* w, const double* u) {
    for (int j = sn.columns - 1; j >= 0; --j) {
        const T* column = sn.value + static_cast<std::ptrdiff_t>(j) * sn.rows;
        w[j] = (w[j] - (u[j] + dot(column + j + 1, w + j + 1, sn.columns - j - 1))) / column[j];
    }
    std::copy(w, w + sn.columns, x + sn.first);
}

// Supernodes of at least this many entries have their rows (forward) and columns
// (backward) split over the pool's threads when they are solved alone: handing work to
// the threads and waiting for them costs tens of microseconds on a busy machine, what
// solving a supernode of a few hundred thousand entries on one thread takes.
constexpr int64_t split_from_entries = 1 << 20;

// The whole of one supernode on the calling thread; w holds its rows, u its columns.
template <class T>
void forward_supernode(const Supernode<T>& sn, double* y, double* w) {
    forward_diagonal(sn, y, w);
    forward_below(sn, w, sn.columns, sn.rows);
    std::copy(w, w + sn.columns, y + sn.first);
}

template <class T>
void backward_supernode(const Supernode<T>& sn, double* x, double* w, double* u) {
    backward_gather(sn, x, w);
    backward_below(sn, w, u, 0, sn.columns);
    backward_diagonal(sn, x, w, u);
}

// The same, with the rows or columns of a large supernode split over the pool's threads.
template <class T>
void forward_supernode(const Supernode<T>& sn, double* y, double* w, Diff::ThreadPool* pool) {
    if (pool == nullptr || pool->size() == 1 ||
        static_cast<int64_t>(sn.rows) * sn.columns < split_from_entries) {
        forward_supernode(sn, y, w);
        return;
    }
    forward_diagonal(sn, y, w);
    pool->parallel_for(
        sn.rows - sn.columns,
        [&](int64_t begin, int64_t end) {
            forward_below(sn, w, sn.columns + static_cast<int>(begin),
                          sn.columns + static_cast<int>(end));
        },
        64);
    std::copy(w, w + sn.columns, y + sn.first);
}

template <class T>
void backward_supernode(const Supernode<T>& sn, double* x, double* w, double* u,
                        Diff::ThreadPool* pool) {
    if (pool == nullptr || pool->size() == 1 ||
        static_cast<int64_t>(sn.rows) * sn.columns < split_from_entries) {
        backward_supernode(sn, x, w, u);
        return;
    }
    backward_gather(sn, x, w);
    pool->parallel_for(
        sn.columns,
        [&](int64_t begin, int64_t end) {
            backward_below(sn, w, u, static_cast<int>(begin), static_cast<int>(end));
        },
        8);
    backward_diagonal(sn, x, w, u);
}

}  // namespace

void SupernodalSolve::plan(const SupernodalFactor& f, const std::vector<int>& task_of) {
    n_ = -1;
    const int count = f.supernodes;
    DIFF_ASSERT(task_of.empty() || static_cast<int>(task_of.size()) == count);
    std::vector<int> owner(static_cast<std::size_t>(count), 0);
    int tasks = count > 0 ? 1 : 0;
    if (!task_of.empty()) {
        owner = task_of;
        tasks = 0;
        for (const int t : owner) {
            DIFF_ASSERT(t >= -1);
            tasks = std::max(tasks, t + 1);
        }
    }
    // The task of each column.
    std::vector<int> column_owner(static_cast<std::size_t>(f.n));
    int max_rows = 0;
    for (int s = 0; s < count; ++s) {
        const auto sn = supernode<double>(f, s);
        std::fill(column_owner.begin() + sn.first, column_owner.begin() + sn.first + sn.columns,
                  owner[static_cast<std::size_t>(s)]);
        max_rows = std::max(max_rows, sn.rows);
    }
    task_supernodes_.assign(static_cast<std::size_t>(tasks), {});
    top_.clear();
    split_.assign(static_cast<std::size_t>(count), 0);
    kept_at_.assign(static_cast<std::size_t>(count), -1);
    // The top supernode of each column of a top supernode (-1 in a task), and each top
    // supernode's height.
    std::vector<int> column_top(static_cast<std::size_t>(f.n), -1);
    std::vector<int> height(static_cast<std::size_t>(count), 0);
    int64_t kept = 0;
    for (int s = 0; s < count; ++s) {
        const auto sn = supernode<double>(f, s);
        const int t = owner[static_cast<std::size_t>(s)];
        // The rows below the diagonal block are the supernode's ancestors' columns, in
        // increasing order: first those of its own task, then top ones.
        int split = sn.columns;
        while (split < sn.rows && t >= 0 &&
               column_owner[static_cast<std::size_t>(sn.row[split])] == t) {
            ++split;
        }
        for (int i = split; i < sn.rows; ++i) {
            if (column_owner[static_cast<std::size_t>(sn.row[i])] != -1) {
                DIFF_ERROR(
                    "The solve's tasks are not whole subtrees under the top supernodes: "
                    "supernode "
                    << s << " updates column " << sn.row[i] << " of task "
                    << column_owner[static_cast<std::size_t>(sn.row[i])] << ".");
            }
        }
        split_[static_cast<std::size_t>(s)] = split;
        if (t < 0) {
            std::fill(column_top.begin() + sn.first, column_top.begin() + sn.first + sn.columns, s);
        } else {
            task_supernodes_[static_cast<std::size_t>(t)].push_back(s);
        }
        if (split < sn.rows) {
            kept_at_[static_cast<std::size_t>(s)] = kept;
            kept += sn.rows - split;
        }
    }
    // Heights (children come before their parents), then the top supernodes by height.
    int levels = 0;
    for (int s = 0; s < count; ++s) {
        const auto sn = supernode<double>(f, s);
        if (owner[static_cast<std::size_t>(s)] >= 0) {
            continue;
        }
        if (sn.rows > sn.columns) {
            const int parent = column_top[static_cast<std::size_t>(sn.row[sn.columns])];
            DIFF_ASSERT(parent > s);
            height[static_cast<std::size_t>(parent)] = std::max(
                height[static_cast<std::size_t>(parent)], height[static_cast<std::size_t>(s)] + 1);
        }
        levels = std::max(levels, height[static_cast<std::size_t>(s)] + 1);
    }
    level_start_.assign(static_cast<std::size_t>(levels) + 1, 0);
    for (int s = 0; s < count; ++s) {
        if (owner[static_cast<std::size_t>(s)] < 0) {
            ++level_start_[static_cast<std::size_t>(height[static_cast<std::size_t>(s)]) + 1];
        }
    }
    for (int l = 0; l < levels; ++l) {
        level_start_[static_cast<std::size_t>(l) + 1] += level_start_[static_cast<std::size_t>(l)];
    }
    top_.assign(static_cast<std::size_t>(level_start_.back()), -1);
    std::vector<int> top_index(static_cast<std::size_t>(count), -1);
    {
        std::vector<int> fill(level_start_.begin(), level_start_.end() - 1);
        for (int s = 0; s < count; ++s) {
            if (owner[static_cast<std::size_t>(s)] < 0) {
                const int k = fill[static_cast<std::size_t>(height[static_cast<std::size_t>(s)])]++;
                top_[static_cast<std::size_t>(k)] = s;
                top_index[static_cast<std::size_t>(s)] = k;
            }
        }
    }
    // Each top supernode's kept updates: the runs of the rows of each supernode below it
    // that are its columns, visited in increasing order of the supernodes.
    std::vector<std::vector<Pull>> pulls(top_.size());
    for (int s = 0; s < count; ++s) {
        const auto sn = supernode<double>(f, s);
        int i = split_[static_cast<std::size_t>(s)];
        while (i < sn.rows) {
            const int target = column_top[static_cast<std::size_t>(sn.row[i])];
            DIFF_ASSERT(target >= 0);
            int j = i + 1;
            while (j < sn.rows && column_top[static_cast<std::size_t>(sn.row[j])] == target) {
                ++j;
            }
            pulls[static_cast<std::size_t>(top_index[static_cast<std::size_t>(target)])].push_back(
                {s, i, j - i});
            i = j;
        }
    }
    pull_start_.assign(1, 0);
    pulls_.clear();
    for (const std::vector<Pull>& list : pulls) {
        pulls_.insert(pulls_.end(), list.begin(), list.end());
        pull_start_.push_back(static_cast<int>(pulls_.size()));
    }
    kept_.assign(static_cast<std::size_t>(kept), 0.0);
    y_.assign(static_cast<std::size_t>(f.n), 0.0);
    // Per task (and per thread of a level): w (the rows of a supernode), then u (its
    // columns).
    work_.assign(static_cast<std::size_t>(std::max(tasks, 1)),
                 std::vector<double>(2 * static_cast<std::size_t>(max_rows)));
    max_rows_ = max_rows;
    n_ = f.n;
}

template <class T>
void SupernodalSolve::forward_task(const SupernodalFactor& f, int task) {
    double* y = y_.data();
    double* w = work_[static_cast<std::size_t>(task)].data();
    for (const int s : task_supernodes_[static_cast<std::size_t>(task)]) {
        const auto sn = supernode<T>(f, s);
        forward_supernode(sn, y, w);
        const int split = split_[static_cast<std::size_t>(s)];
        for (int i = sn.columns; i < split; ++i) {
            y[sn.row[i]] += w[i];
        }
        if (split < sn.rows) {
            std::copy(w + split, w + sn.rows,
                      kept_.begin() + kept_at_[static_cast<std::size_t>(s)]);
        }
    }
}

template <class T>
void SupernodalSolve::backward_task(const SupernodalFactor& f, int task) {
    double* w = work_[static_cast<std::size_t>(task)].data();
    const std::vector<int>& supernodes = task_supernodes_[static_cast<std::size_t>(task)];
    for (auto s = supernodes.rbegin(); s != supernodes.rend(); ++s) {
        backward_supernode(supernode<T>(f, *s), y_.data(), w, w + max_rows_);
    }
}

void SupernodalSolve::solve(const SupernodalFactor& f, const double* b, double* x,
                            Diff::ThreadPool* pool) {
    DIFF_ASSERT(planned() && f.n == n_);
    DIFF_ASSERT((f.values != nullptr) != (f.single_values != nullptr));
    if (f.single_values != nullptr) {
        solve_in<float>(f, b, x, pool);
    } else {
        solve_in<double>(f, b, x, pool);
    }
}

template <class T>
void SupernodalSolve::solve_in(const SupernodalFactor& f, const double* b, double* x,
                               Diff::ThreadPool* pool) {
    double* y = y_.data();
    const auto each_entry = [&](auto&& body) {
        if (pool != nullptr) {
            pool->parallel_for(
                n_,
                [&](int64_t begin, int64_t end) {
                    for (auto k = static_cast<int>(begin); k < end; ++k) {
                        body(k);
                    }
                },
                1 << 15);
        } else {
            for (int k = 0; k < n_; ++k) {
                body(k);
            }
        }
    };
    each_entry([&](int k) { y[k] = b[f.perm[k]]; });
    const int tasks = this->tasks();
    // Each thread takes the next task not yet taken: the tasks write disjoint parts of y,
    // so which thread runs which task does not change a bit of it.
    const auto each_task = [&](auto&& run) {
        const int threads = pool != nullptr ? std::min(pool->size(), tasks) : 1;
        if (threads > 1) {
            std::atomic<int> next{0};
            pool->parallel_for(
                threads,
                [&](int64_t, int64_t) {
                    for (int t = next++; t < tasks; t = next++) {
                        run(t);
                    }
                },
                1);
        } else {
            for (int t = 0; t < tasks; ++t) {
                run(t);
            }
        }
    };

    // The supernodes of each level of the top: one at a time on the threads of the pool
    // (w and u from the thread's own workspace), or a level's only supernode on the caller,
    // its rows or columns split over the threads.
    const int pool_threads = pool != nullptr ? pool->size() : 1;
    if (static_cast<int>(work_.size()) < pool_threads) {
        work_.resize(static_cast<std::size_t>(pool_threads),
                     std::vector<double>(2 * static_cast<std::size_t>(max_rows_)));
    }
    const auto each_top = [&](int level, auto&& run) {
        const int begin = level_start_[static_cast<std::size_t>(level)];
        const int count = level_start_[static_cast<std::size_t>(level) + 1] - begin;
        const int threads = std::min(pool_threads, count);
        if (threads > 1) {
            std::atomic<int> next{0};
            pool->parallel_for(
                threads,
                [&](int64_t piece, int64_t) {
                    double* w = work_[static_cast<std::size_t>(piece)].data();
                    for (int k = next++; k < count; k = next++) {
                        run(top_[static_cast<std::size_t>(begin + k)], begin + k, w, nullptr);
                    }
                },
                1);
        } else {
            for (int k = 0; k < count; ++k) {
                run(top_[static_cast<std::size_t>(begin + k)], begin + k, work_.front().data(),
                    count == 1 ? pool : nullptr);
            }
        }
    };
    const int levels = static_cast<int>(level_start_.size()) - 1;

    // L y = P b: the tasks, then the top supernodes level by level from the bottom, each
    // adding the updates kept for it first.
    each_task([&](int t) { forward_task<T>(f, t); });
    for (int level = 0; level < levels; ++level) {
        each_top(level, [&](int s, int k, double* w, Diff::ThreadPool* split) {
            for (int p = pull_start_[static_cast<std::size_t>(k)];
                 p < pull_start_[static_cast<std::size_t>(k) + 1]; ++p) {
                const Pull& pull = pulls_[static_cast<std::size_t>(p)];
                const auto source = static_cast<std::size_t>(pull.source);
                const int* row = f.rows + f.row_start[source] + pull.first;
                const double* add = kept_.data() + kept_at_[source] + (pull.first - split_[source]);
                for (int i = 0; i < pull.count; ++i) {
                    y[row[i]] += add[i];
                }
            }
            const auto sn = supernode<T>(f, s);
            forward_supernode(sn, y, w, split);
            if (sn.rows > sn.columns) {
                std::copy(w + sn.columns, w + sn.rows,
                          kept_.begin() + kept_at_[static_cast<std::size_t>(s)]);
            }
        });
    }

    // L' z = y: the top supernodes level by level from the root down, then the tasks.
    for (int level = levels - 1; level >= 0; --level) {
        each_top(level, [&](int s, int, double* w, Diff::ThreadPool* split) {
            backward_supernode(supernode<T>(f, s), y, w, w + max_rows_, split);
        });
    }
    each_task([&](int t) { backward_task<T>(f, t); });

    each_entry([&](int k) { x[f.perm[k]] = y[k]; });
}

}  // namespace Fast
