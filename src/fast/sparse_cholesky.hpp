// Sparse Cholesky factorisation of the reduced Newton system with SuiteSparse's CHOLMOD
// (supernodal, with the dense kernels of the BLAS it is linked to). The fill-reducing
// ordering and the symbolic factorisation are computed once for the fixed pattern; every
// factorisation after that is numeric only.
#pragma once

#include <Eigen/Core>
#include <memory>

#include "fast/system.hpp"

namespace Fast {

class SparseCholesky {
  public:
    SparseCholesky();
    ~SparseCholesky();
    SparseCholesky(const SparseCholesky&) = delete;
    SparseCholesky& operator=(const SparseCholesky&) = delete;

    // Orders and analyses the pattern of `matrix` (its values are not read). There is no
    // factorisation to solve with afterwards until factorise succeeds.
    void analyse(const UpperCsc& matrix);

    // Factorises matrix + shift * I. Returns false when that is not positive definite (to
    // working precision); the pattern stays analysed either way. An attempt that fails (or
    // throws) overwrites the factor: there is no factorisation to solve with until the next
    // one succeeds.
    bool factorise(const UpperCsc& matrix, double shift);

    // True when the last factorisation succeeded, so that solve may be called.
    bool valid() const;

    // Solves with the factorisation of the last (successful) factorise. An error when there
    // is none, or when the last attempt failed.
    void solve(const Eigen::VectorXd& rhs, Eigen::VectorXd& solution);

    // Entries of the factor (for reports and benchmarks).
    double factor_entries() const;

  private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace Fast
