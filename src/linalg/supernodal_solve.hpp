// Solves with a supernodal Cholesky factor L (P A P' = L L') for one right-hand side, its
// triangular solves spread over the threads of a pool.
//
// The factor is read in CHOLMOD's supernodal layout (see SupernodalFactor). The supernodes
// are split into tasks, each a set of whole subtrees of the supernodal elimination tree,
// and the top supernodes above them. The forward solve L y = P b runs the tasks in parallel
// and then the top supernodes, level by level from the bottom; the backward solve L' z = y
// runs the top supernodes level by level from the root, then the tasks in parallel;
// x = P' z. A level is the top supernodes of one height in the tree (the longest way down
// to a top supernode with no top child): none is another's ancestor, so a level's
// supernodes are solved in parallel, one thread each.
//
// Every entry of y is updated by the supernodes below it in increasing order whatever the
// split: the update a task's supernode or a top supernode makes to a top supernode's
// entries is kept aside, and the top supernode adds those kept for it, in increasing order
// of the supernodes that made them, just before it is solved, as a single thread adding
// them in turn would. The arithmetic of each supernode is fixed too (own loops, not a
// threaded BLAS), so the solution has the same bits for every split and thread count.
//
// Hand-written rather than CHOLMOD's cholmod_solve2, which has no threaded path for one
// right-hand side: the solve is bound by reading the factor once forward and once back,
// which only more cores reading at once speeds up.
//
// Inputs: a supernodal factor (SupernodalFactor) and its partition into tasks, then per
// solve a right-hand side and a pool. Outputs: the solution.
#pragma once

#include <cstdint>
#include <vector>

#include "core/thread_pool.hpp"

namespace Fast {

// A view of a supernodal LL' factor of order n in CHOLMOD's layout: supernode s holds the
// columns super[s] .. super[s + 1] - 1; its row indices are rows[row_start[s] ..
// row_start[s + 1]), the first of them its own columns in order; its values are a
// column-major block of (row_start[s + 1] - row_start[s]) rows from values +
// value_start[s], lower triangular in its first rows. L is the factor of P A P' with P
// taking row perm[k] of A to row k.
struct SupernodalFactor {
    int n = 0;
    int supernodes = 0;
    const int* super = nullptr;
    const int* row_start = nullptr;
    const int* value_start = nullptr;
    const int* rows = nullptr;
    const double* values = nullptr;
    const int* perm = nullptr;
    // A factor held in single precision has its values here (in the same layout) and none
    // in `values`; the solves still work in double.
    const float* single_values = nullptr;
};

class SupernodalSolve {
  public:
    // Plans the solves of factors of the structure of `factor` (values are read per solve).
    // `task_of[s]`: the task supernode s belongs to, 0 .. tasks - 1, or -1 for a top
    // supernode. Each task must be closed under descendants, and a top supernode's parent
    // must be a top supernode (an error otherwise). Empty: one task of everything.
    void plan(const SupernodalFactor& factor, const std::vector<int>& task_of);

    // x = A^-1 b for the factor planned (with the values it holds now). The tasks run on
    // `pool`'s threads; with no pool (or one thread) everything runs on the caller, with the
    // same bits. `b` and `x` may not alias.
    void solve(const SupernodalFactor& factor, const double* b, double* x, Diff::ThreadPool* pool);

    bool planned() const { return n_ >= 0; }
    int tasks() const { return static_cast<int>(task_supernodes_.size()); }

  private:
    // The updates of supernode `source`'s rows first .. first + count - 1 (kept aside) to
    // the entries of one top supernode.
    struct Pull {
        int source;
        int first;
        int count;
    };

    template <class T>
    void solve_in(const SupernodalFactor& f, const double* b, double* x, Diff::ThreadPool* pool);
    template <class T>
    void forward_task(const SupernodalFactor& f, int task);
    template <class T>
    void backward_task(const SupernodalFactor& f, int task);

    int n_ = -1;
    std::vector<std::vector<int>> task_supernodes_;  // increasing
    std::vector<int> split_;                         // per supernode: first top row
    std::vector<int64_t> kept_at_;                   // per supernode: where its kept rows go
    std::vector<int> top_;                           // by level, increasing in each
    std::vector<int> level_start_;                   // level l: top_[level_start_[l] ..)
    std::vector<int> pull_start_;                    // top_[k]'s updates: pulls_[pull_start_[k] ..)
    std::vector<Pull> pulls_;                        // increasing in source for each top supernode
    std::vector<double> kept_;
    std::vector<double> y_;
    std::vector<std::vector<double>> work_;  // one per task (and per thread)
    int max_rows_ = 0;
};

}  // namespace Fast
