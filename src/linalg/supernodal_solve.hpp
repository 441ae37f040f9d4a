// Solves with a supernodal Cholesky factor L (P A P' = L L') for one right-hand side, its
// triangular solves spread over the threads of a pool.
//
// The factor is read in CHOLMOD's supernodal layout (see SupernodalFactor). The supernodes
// are split into tasks, each a set of whole subtrees of the supernodal elimination tree,
// and the top supernodes above them. The forward solve L y = P b runs the tasks in parallel
// and then the top supernodes; the backward solve L' z = y runs the top supernodes first and
// then the tasks in parallel; x = P' z.
//
// Every entry of y is updated by the supernodes below it in increasing order whatever the
// split: an update a task makes to a top supernode's entries is kept aside and added when
// the top part is solved, in the place a single thread would have added it. The
// arithmetic of each supernode is fixed too (own loops, not a threaded BLAS), so the
// solution has the same bits for every split and thread count.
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
    // One step of the top part of the forward solve, in increasing supernode order: a top
    // supernode to solve (kept < 0), or the updates a task's supernode made to top entries
    // (its rows from `split` on), kept aside at `kept`, to add.
    struct TopStep {
        int supernode;
        int split;
        int64_t kept;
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
    std::vector<int> top_;                           // increasing
    std::vector<TopStep> top_steps_;
    std::vector<double> kept_;
    std::vector<double> y_;
    std::vector<std::vector<double>> work_;  // one per task
    int max_rows_ = 0;
};

}  // namespace Fast
