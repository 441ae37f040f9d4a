// The fast engine's solutions of its Newton systems H y = rhs, H the reduced Hessian of
// System::assemble in its fixed pattern.
//
// Inputs: the pattern (analysed once, at construction), then per call the system's values
// and a right-hand side. Output: y, and the diagonal shift the factorisation needed.
//
// A call either factorises H afresh with the sparse Cholesky factorisation, shifting its
// diagonal by the smallest of a growing sequence of multiples of its largest diagonal entry
// when H is not positive definite to working precision, or reuses the last factorisation as
// the preconditioner of a few conjugate-gradient iterations while that still solves the
// system to the reuse tolerance (the system changes little from one Newton iteration to the
// next while the closeness weight is high). After a reuse that failed, the next attempts
// wait for one, two, four ... (at most eight) fresh factorisations; on medium systems, after
// one that took more than half its iterations, the next call factorises afresh.
//
// A factor held in single precision (large systems, see Precision) solves to double
// accuracy by conjugate gradients on the (shifted) system preconditioned with it, to a
// relative residual of `refine_tolerance`; when they do not get there (a single factor too
// poor for the system), the solver holds its factor in double from then on and factorises
// again.
//
// On a pool of threads the triangular solves, the products with H and the vector
// operations of the conjugate gradients are spread over the threads. Each entry of a
// product is one row's sum in a fixed order, and each dot product the sum, in order, of the
// partial sums of fixed chunks: the solutions have the same bits for every thread count.
#pragma once

#include <Eigen/Core>
#include <algorithm>
#include <chrono>
#include <vector>

#include "core/thread_pool.hpp"
#include "linalg/sparse_cholesky.hpp"
#include "linalg/upper_csc.hpp"
#include "linalg/upper_rows.hpp"

namespace Fast {

// Seconds and counts a solver adds to, for a run's profile.
struct SolverProfile {
    double factorisation = 0.0;
    double solve = 0.0;  // triangular solves and conjugate gradients
    int factorisations = 0;
    int single_factorisations = 0;  // of them, in single precision
    int iterations = 0;             // conjugate-gradient iterations (reuse and refinement)
};

// Seconds from `start` to now; `start` becomes now, so that consecutive calls time
// consecutive phases.
double seconds_since(std::chrono::steady_clock::time_point& start);

// y = A x for the symmetric matrix whose upper triangle A holds.
void multiply_symmetric(const UpperCsc& A, const Eigen::VectorXd& x, Eigen::VectorXd& y);

// Products with the symmetric matrices of one pattern (an upper triangle in compressed
// columns) row by row, on the threads of a pool: row r sums the entries of column r (the
// rows up to r) and then those of row r right of the diagonal, each in increasing order,
// whatever the split of the rows.
class SymmetricProduct {
  public:
    explicit SymmetricProduct(const UpperCsc& pattern);
    // y = A x, A of the pattern given at construction.
    void multiply(const UpperCsc& A, const Eigen::VectorXd& x, Eigen::VectorXd& y,
                  Diff::ThreadPool* pool) const;

  private:
    int size_;
    UpperRows rows_;  // each row's entries right of the diagonal
};

class NewtonSolver {
  public:
    // `reuse_limit` conjugate-gradient iterations at most to a residual of `reuse_tolerance`
    // times the right-hand side's norm (a limit of 0: always factorise). `threads`: the
    // OpenBLAS threads a large factorisation may run on; `nested_dissection`: whether the
    // ordering may be METIS's (see SparseCholesky). `pool`: the threads of the solves and the
    // conjugate gradients (none: the caller's thread alone, with the same bits).
    // `precision`: the factor's (see Precision).
    NewtonSolver(const UpperCsc& pattern, int reuse_limit, double reuse_tolerance, int threads = 1,
                 bool nested_dissection = true, Diff::ThreadPool* pool = nullptr,
                 Precision precision = Precision::automatic);

    // Solves H y = rhs; returns the diagonal shift a fresh factorisation needed (0 if none,
    // and 0 when the last factorisation was reused).
    double solve(const UpperCsc& H, const Eigen::VectorXd& rhs, Eigen::VectorXd& y);

    // Times and counts of all calls so far.
    const SolverProfile& profile() const { return profile_; }

    // Whether the last solve reused an earlier factorisation (conjugate gradients to the
    // reuse tolerance), and a request that the next solve factorise afresh: a step from an
    // old factor that the line search cannot use is no sign of convergence.
    bool last_reused() const { return last_reused_; }
    void factorise_next() {
        skip_ = std::max(skip_, 1);
        last_reused_ = false;
    }

    // The last factorisation's matrix M, however old, as a positive definite reference
    // metric: y = M^-1 rhs (false, y untouched, when there is none); y = A x for a matrix A
    // of the pattern; and the dot product of the conjugate gradients. All with the same
    // bits for every thread count.
    bool apply_factor(const Eigen::VectorXd& rhs, Eigen::VectorXd& y);
    void multiply(const UpperCsc& A, const Eigen::VectorXd& x, Eigen::VectorXd& y);
    double dot(const Eigen::VectorXd& a, const Eigen::VectorXd& b);

    // Entries of the factor (for reports and benchmarks).
    double factor_entries() const { return cholesky_.factor_entries(); }
    // True while the factor is held in single precision.
    bool single() const { return cholesky_.single(); }

    // Whether a reuse that took more than half its iterations is followed by a fresh
    // factorisation (set at construction: for factors of 2e8 to 5e9 flops).
    void set_fresh_after_slow_reuse(bool on) { medium_ = on; }

    // The conjugate gradients that solve with a single factor: at most `limit` iterations
    // to a relative residual of `tolerance`.
    void set_refinement(int limit, double tolerance) {
        refine_limit_ = limit;
        refine_tolerance_ = tolerance;
    }

  private:
    double factorise(const UpperCsc& H);
    // (H + shift I) y = rhs to `tolerance` relative residual in at most `limit` iterations,
    // preconditioned with the current factor; false when they do not get there.
    bool conjugate_gradients(const UpperCsc& H, double shift, const Eigen::VectorXd& rhs,
                             Eigen::VectorXd& y, int limit, double tolerance);

    // The sum of body(begin, end) over fixed chunks of [0, size), in chunk order.
    template <class Body>
    double chunked_sum(Eigen::Index size, Body&& body);

    SparseCholesky cholesky_;
    SymmetricProduct product_;
    Diff::ThreadPool* pool_;
    std::vector<double> partial_;
    SolverProfile profile_;
    int reuse_limit_;
    double tolerance_;
    // A double factor's direct solve leaves a relative residual of about 1e-12 to 1e-10 on
    // the Newton systems of noisy grids; a single factor of them takes the residual down
    // by 1e-3 or more per iteration.
    int refine_limit_ = 30;
    double refine_tolerance_ = 1e-10;
    int skip_ = 0;     // fresh factorisations before conjugate gradients are tried again
    int backoff_ = 1;  // the next skip
    bool last_reused_ = false;
    // Factors of 2e8 to 5e9 flops: a reuse that took more than half its iterations is
    // followed by a fresh factorisation.
    bool medium_ = false;
    Eigen::VectorXd z_;
    Eigen::VectorXd q_;
    Eigen::VectorXd r_;
    Eigen::VectorXd p_;
};

}  // namespace Fast
