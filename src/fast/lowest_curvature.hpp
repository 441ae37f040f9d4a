// The direction of lowest curvature of a symmetric matrix H relative to a positive definite
// one M: the v that minimises v'Hv / v'Mv over a Krylov space of M^-1 H, by the Lanczos
// process in the inner product of M.
//
// With M a good model of H (a Newton system's factorised matrix) the ratio is near 1 in most
// directions and the process picks out the few where H departs from it within a few dozen
// steps; a negative ratio means that H curves down along v: the point is a saddle of the
// function whose Hessian H is, not a minimum.
//
// Inputs: a start vector, the largest number of steps, the ratio below which the direction
// is wanted, and three callables: `apply_h(v, out)` sets out = H v, `solve_m(rhs, out)` sets
// out = M^-1 rhs, `dot(a, b)` is the inner product of the caller's choice (a deterministic
// one keeps the result's bits). Output: the lowest ratio found and, when it is below the
// wanted one, its vector (scaled to v'Mv = 1); a start vector with no component the process
// can use gives a ratio of +infinity.
//
// The process stops once the lowest ratio has settled (a change below 1e-6 of it from one
// step to the next): M's products follow from the recurrence instead of being applied, and
// past that point their rounding lets the recurrence drift and invent ratios below the true
// lowest. The basis is not kept (at a million vertices it would take gigabytes): the vector
// comes from a second pass of the same steps, which gives the same numbers again.
#pragma once

#include <Eigen/Core>
#include <Eigen/Eigenvalues>
#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "diff/diagnostics.hpp"

namespace Diff {

struct Curvature {
    double ratio = std::numeric_limits<double>::infinity();
    Eigen::VectorXd direction;  // empty unless the ratio is below the wanted one
};

// The symmetric tridiagonal matrix of the Lanczos coefficients.
inline Eigen::MatrixXd lanczos_tridiagonal(const std::vector<double>& alpha,
                                           const std::vector<double>& beta) {
    const Eigen::Index k = static_cast<Eigen::Index>(alpha.size());
    Eigen::MatrixXd T = Eigen::MatrixXd::Zero(k, k);
    for (Eigen::Index i = 0; i < k; ++i) {
        T(i, i) = alpha[static_cast<std::size_t>(i)];
        if (i + 1 < k) {
            T(i, i + 1) = T(i + 1, i) = beta[static_cast<std::size_t>(i)];
        }
    }
    return T;
}

template <typename ApplyH, typename SolveM, typename Dot>
Curvature lowest_curvature(const Eigen::VectorXd& start, int steps, double wanted_below,
                           ApplyH&& apply_h, SolveM&& solve_m, Dot&& dot) {
    DIFF_ASSERT(steps >= 1);
    Curvature out;
    std::vector<double> alpha;
    std::vector<double> beta;
    // One pass of the recurrence; with `coefficients`, the sum of the basis vectors they
    // weigh goes into `sum` (the pass then runs exactly as many steps as there are).
    const auto pass = [&](const Eigen::VectorXd* coefficients, Eigen::VectorXd* sum) {
        alpha.clear();
        beta.clear();
        // q_1 = M^-1 s / |M^-1 s|_M and M q_1 = s / |M^-1 s|_M.
        Eigen::VectorXd q;
        solve_m(start, q);
        const double norm = std::sqrt(dot(q, start));
        if (!(norm > 0.0) || !std::isfinite(norm)) {
            return;
        }
        q /= norm;
        Eigen::VectorXd mq = start / norm;
        Eigen::VectorXd q_previous = Eigen::VectorXd::Zero(q.size());
        Eigen::VectorXd mq_previous = Eigen::VectorXd::Zero(q.size());
        Eigen::VectorXd hq;
        Eigen::VectorXd r;
        double lowest_before = std::numeric_limits<double>::infinity();
        const int limit = coefficients != nullptr ? static_cast<int>(coefficients->size()) : steps;
        for (int j = 0; j < limit; ++j) {
            if (sum != nullptr) {
                *sum += (*coefficients)(j)*q;
            }
            apply_h(q, hq);
            const double a = dot(q, hq);
            if (!std::isfinite(a)) {
                alpha.clear();
                return;
            }
            alpha.push_back(a);
            if (coefficients == nullptr) {
                const double lowest = Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd>(
                                          lanczos_tridiagonal(alpha, beta), Eigen::EigenvaluesOnly)
                                          .eigenvalues()(0);
                if (std::abs(lowest - lowest_before) <= 1e-6 * std::abs(lowest)) {
                    return;
                }
                lowest_before = lowest;
            }
            if (j + 1 == limit) {
                return;
            }
            // r = M^-1 H q - a q - b q_previous, and M r alongside it.
            solve_m(hq, r);
            const double b = beta.empty() ? 0.0 : beta.back();
            r -= a * q + b * q_previous;
            Eigen::VectorXd mr = hq - a * mq - b * mq_previous;
            const double next = std::sqrt(std::max(dot(r, mr), 0.0));
            // The Krylov space is exhausted (or no longer resolved): the ratios are exact.
            if (!(next > 1e-12 * std::abs(a)) || !std::isfinite(next)) {
                return;
            }
            beta.push_back(next);
            q_previous = std::move(q);
            mq_previous = std::move(mq);
            q = r / next;
            mq = mr / next;
        }
    };
    pass(nullptr, nullptr);
    if (alpha.empty()) {
        return out;
    }
    const Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> eigen(lanczos_tridiagonal(alpha, beta));
    if (eigen.info() != Eigen::Success) {
        return out;
    }
    out.ratio = eigen.eigenvalues()(0);
    if (out.ratio < wanted_below) {
        const Eigen::VectorXd coefficients = eigen.eigenvectors().col(0);
        out.direction = Eigen::VectorXd::Zero(start.size());
        pass(&coefficients, &out.direction);
    }
    return out;
}

}  // namespace Diff
