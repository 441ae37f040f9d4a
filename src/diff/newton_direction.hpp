// One Newton step restricted to the free coordinates: d = -B (B^T H B + w I)^-1 B^T g.
//
// The sparse LDLT keeps its fill-reducing ordering and symbolic factorisation from the first
// call (the pattern of H and B stays fixed during a run), so every later call pays only for
// the sparse products, one numeric factorisation and the triangular solves.
#pragma once

#include <Eigen/Core>
#include <Eigen/SparseCholesky>
#include <Eigen/SparseCore>

#include "diff/diagnostics.hpp"

namespace Diff {

struct ReducedSystemSolver {
    Eigen::SimplicialLDLT<Eigen::SparseMatrix<double>> ldlt;
    bool pattern_dirty = true;
};

inline Eigen::VectorXd newton_direction_reduced_basis(const Eigen::VectorXd& g,
                                                      const Eigen::SparseMatrix<double>& H,
                                                      const Eigen::SparseMatrix<double>& B,
                                                      ReducedSystemSolver& solver,
                                                      const double& w_identity) {
    DIFF_ASSERT_EQ(g.size(), B.rows());
    DIFF_ASSERT_EQ(H.rows(), B.rows());
    DIFF_ASSERT_EQ(H.cols(), B.rows());

    const Eigen::Index m = B.cols();
    if (m == 0) {
        // Every coordinate is fixed: nothing to solve, the step is zero.
        return Eigen::VectorXd::Zero(B.rows());
    }
    Eigen::SparseMatrix<double> I(m, m);
    I.setIdentity();
    const Eigen::SparseMatrix<double> BtH = B.transpose() * H;
    const Eigen::SparseMatrix<double> H_r = BtH * B + w_identity * I;

    if (solver.pattern_dirty) {
        solver.ldlt.analyzePattern(H_r);
        solver.pattern_dirty = false;
    }
    solver.ldlt.factorize(H_r);
    const Eigen::VectorXd rhs = -(B.transpose() * g);
    const Eigen::VectorXd y = solver.ldlt.solve(rhs);
    if (solver.ldlt.info() != Eigen::Success) {
        DIFF_ERROR("Linear solve failed.");
    }
    DIFF_ASSERT_FINITE(y);
    return B * y;
}

}  // namespace Diff
