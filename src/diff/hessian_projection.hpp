// Makes the dense Hessian of one element positive (semi-)definite before it is assembled into
// the sparse Hessian of the objective, so that the Newton system has no negative curvature.
//
// eps >= 0 (clamp mode): every eigenvalue below eps becomes eps.
// eps < 0 (absolute-value mode): every negative eigenvalue becomes its absolute value.
#pragma once

#include <Eigen/Core>
#include <Eigen/Eigenvalues>
#include <cmath>

#include "diff/diagnostics.hpp"

namespace Diff {

template <int k>
void project_positive_definite(Eigen::Matrix<double, k, k>& H, const double& eps) {
    // Diagonal dominance with margin bounds every eigenvalue from below (Gershgorin), so such
    // a matrix is returned untouched. In absolute-value mode the margin is 0: a negative eps
    // must not let a negative diagonal through.
    const double margin = eps < 0 ? 0.0 : eps;
    bool dominant = true;
    for (int i = 0; i < k && dominant; ++i) {
        double s = 0.0;
        for (int j = 0; j < k; ++j) {
            if (j != i) {
                s += std::abs(H(i, j));
            }
        }
        if (margin + s > H(i, i)) {
            dominant = false;
        }
    }
    if (dominant) {
        return;
    }

    const Eigen::SelfAdjointEigenSolver<Eigen::Matrix<double, k, k>> solver(H);
    Eigen::Matrix<double, k, k> D = solver.eigenvalues().asDiagonal();
    bool changed = false;
    for (int i = 0; i < k; ++i) {
        if (eps < 0 && D(i, i) < 0) {
            D(i, i) = -D(i, i);
            changed = true;
        }
        if (eps >= 0 && D(i, i) < eps) {
            D(i, i) = eps;
            changed = true;
        }
    }
    if (!changed) {
        return;
    }
    H = solver.eigenvectors() * D * solver.eigenvectors().transpose();
    DIFF_ASSERT_FINITE(H);
}

}  // namespace Diff
