// Sparse Cholesky factorisation of the reduced Newton system on SuiteSparse's CHOLMOD
// analysis (supernodal). The fill-reducing ordering and the symbolic factorisation are
// computed once for the fixed pattern; every factorisation after that is numeric only.
//
// The ordering is computed on the graph of the 3 x 3 blocks (one node per free vertex), a
// third of the unknowns: AMD, and for large systems also METIS's nested dissection; the one
// whose factorisation needs fewer flops is kept. The numeric factorisation is by default the
// engine's own on the supernodal tree (supernodal_numeric.hpp), written into CHOLMOD's factor
// on `threads` threads of a pool of its own (one per `flops_per_thread` of the factorisation),
// each dense kernel on the thread that calls it (dense_kernels.hpp); CHOLMOD's own (its dense
// kernels on OpenBLAS threads) can be chosen instead. OpenBLAS's process-wide thread count is set
// for the factorisation only and put back after it, under a lock shared by every SparseCholesky of
// the process.
//
// Inputs: a symmetric matrix as its upper triangle (UpperCsc), first its pattern (analyse),
// then its values and a diagonal shift per factorisation, then right-hand sides. Outputs:
// whether the shifted matrix is positive definite, the solutions, and the factor itself
// (supernodal_factor, factor_values) for the Newton solver, the tests and the benchmarks.
#pragma once

#include <Eigen/Core>
#include <memory>
#include <vector>

#include "core/thread_pool.hpp"
#include "linalg/supernodal_solve.hpp"
#include "linalg/upper_csc.hpp"

namespace Fast {

// The OpenBLAS thread count the process is to have once a run ends, when the library was
// loaded with a count of its own for the sake of the runs (see the package's loader): the
// first run to end after this call sets it, unless the count has been changed meanwhile.
// Threads OpenBLAS starts spin for a while, so they are started after a run, not during it.
void defer_blas_threads(int threads);
// Called by a run when it ends.
void apply_deferred_blas_threads();

// Which code computes the numeric factorisation.
enum class Factoriser {
    automatic,  // the faster one for the factor and thread count (measured)
    cholmod,    // CHOLMOD's own, its dense kernels on OpenBLAS threads
    tree,       // independent subtrees of the supernodal tree on threads of our own
};

// The precision the factor is held and computed in. Single halves the factor's memory and
// its traffic; the solves stay in double, and the Newton solver recovers double accuracy by
// conjugate gradients preconditioned with the single factor. Automatic: single for factors
// of at least `single_from_entries` entries (see sparse_cholesky.cpp), double below.
enum class Precision { automatic, double_precision, single_precision };

// The factoriser of every SparseCholesky made from now on (automatic at first), for
// benchmarks that compare whole runs.
void set_default_factoriser(Factoriser factoriser);
Factoriser default_factoriser();

class SparseCholesky {
  public:
    // `threads`: threads for the numeric factorisation at most (the pool's, or CHOLMOD's
    // OpenBLAS threads), one per `flops_per_thread` floating-point operations of it (at least
    // one; 0: all `threads`).
    // Small factors have too little work for threads to pay for their start and their
    // synchronisation; the default grain is where more threads start to gain.
    explicit SparseCholesky(int threads = 1, double flops_per_thread = 1e8);
    ~SparseCholesky();
    SparseCholesky(const SparseCholesky&) = delete;
    SparseCholesky& operator=(const SparseCholesky&) = delete;

    // Whether the factor may be simplicial (column by column, without dense blocks): from
    // the next analyse on, `true` lets CHOLMOD choose by its own rule (simplicial when the
    // factorisation takes fewer than 40 flops per entry of the factor, as for a small mesh's
    // one-unknown-per-vertex matrix, where the supernodal factor's setup costs more than its
    // dense kernels save); `false` (the default) always makes it supernodal.
    void allow_simplicial(bool allow);

    // Orders and analyses the pattern of `matrix` (its values are not read). There is no
    // factorisation to solve with afterwards until factorise succeeds. `nested_dissection`
    // false: AMD only (METIS's ordering takes longer than a few factorisations gain by it).
    void analyse(const UpperCsc& matrix, bool nested_dissection = true);

    // Factorises matrix + shift * I. Returns false when that is not positive definite (to
    // working precision); the pattern stays analysed either way. An attempt that fails (or
    // throws) overwrites the factor: there is no factorisation to solve with until the next
    // one succeeds.
    bool factorise(const UpperCsc& matrix, double shift);

    // True when the last factorisation succeeded, so that solve may be called.
    bool valid() const;

    // Solves with the factorisation of the last (successful) factorise. An error when there
    // is none, or when the last attempt failed. The triangular solves of large factors run
    // on `pool`'s threads (see SupernodalSolve); the solution has the same bits whatever
    // the pool.
    void solve(const Eigen::VectorXd& rhs, Eigen::VectorXd& solution,
               Diff::ThreadPool* pool = nullptr);

    // How solve solves: CHOLMOD's own single-threaded solve, the supernodal solve on the
    // pool's threads, or the one of the two that is faster for the factor and the pool.
    enum class SolveKernel { automatic, cholmod, supernodal };
    void set_solve_kernel(SolveKernel kernel);

    // The factor of the last successful factorise in supernodal form (n = 0 when there is
    // none, or when CHOLMOD chose a simplicial factor). Valid until the next factorise.
    SupernodalFactor supernodal_factor() const;

    // Entries of the factor (for reports and benchmarks).
    double factor_entries() const;
    // Floating-point operations of one numeric factorisation.
    double factor_flops() const;
    // The flops of the tree factorisation's longest chain of work that must run one after
    // another (see SupernodalNumeric::work; 0 for CHOLMOD's factorisation).
    double critical_flops() const;
    // The ordering in use: "amd" or "metis" (empty before analyse).
    const char* ordering() const;
    // Threads a factorisation runs on.
    int factor_threads() const;

    // Chooses the precision of the factor from the next analyse on (automatic unless set).
    // Single needs the engine's own factoriser on a supernodal factor; where CHOLMOD's
    // factorises, the factor is double.
    void set_precision(Precision precision);
    // True when the factor of the pattern analysed is held in single precision.
    bool single() const;
    // Holds the factor in double from the next factorisation on (the single values are
    // freed): the fallback when a single factor is not good enough.
    void use_double();

    // Chooses the code of the numeric factorisation from the next analyse on (the default
    // factoriser unless set). Both write the same factor, to rounding.
    void set_factoriser(Factoriser factoriser);
    // The one factorisations of the pattern analysed use: cholmod or tree.
    Factoriser factoriser() const;
    // The numeric part of a valid supernodal factor as CHOLMOD lays it out (each
    // supernode's column-major block in turn), until the next factorisation; empty when
    // there is none (or when it is single).
    Eigen::Map<const Eigen::VectorXd> factor_values() const;
    // The same for a factor held in single precision (empty when it is double).
    Eigen::Map<const Eigen::VectorXf> single_factor_values() const;

  private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace Fast
