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

    // Orders and analyses the pattern of `matrix` (its values are not read).
    void analyse(const UpperCsc& matrix);

    // Factorises matrix + shift * I. Returns false when that is not positive definite (to
    // working precision); the pattern stays analysed either way.
    bool factorise(const UpperCsc& matrix, double shift);

    // Solves with the last successful factorisation.
    void solve(const Eigen::VectorXd& rhs, Eigen::VectorXd& solution);

    // Entries of the factor (for reports and benchmarks).
    double factor_entries() const;

  private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace Fast
