/*
 * Solves a sequence of symmetric linear systems that share one sparsity pattern, which the
 * constructor analyses once. For each system, solve first tries conjugate gradients on the new
 * matrix, preconditioned by the factorisation kept from an earlier one, and factorises afresh when
 * that fails or is being skipped. A matrix that does not factorise gets a growing diagonal shift,
 * and the shift is returned so that the caller knows whether the system solved was the one given.
 */
#include "fast/newton_solver.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstddef>

#include "diff/diagnostics.hpp"

namespace Fast {

double seconds_since(std::chrono::steady_clock::time_point& start) {
    const auto now = std::chrono::steady_clock::now();
    const double seconds = std::chrono::duration<double>(now - start).count();
    start = now;
    return seconds;
}

// Only the upper triangle is stored, so each off-diagonal entry is used twice: for its own row r
// and, mirrored, for row c.
void multiply_symmetric(const UpperCsc& A, const Eigen::VectorXd& x, Eigen::VectorXd& y) {
    y.setZero(A.size);
    for (int c = 0; c < A.size; ++c) {
        const double xc = x(c);
        double sum = 0.0;
        for (int k = A.column_start[static_cast<std::size_t>(c)];
             k < A.column_start[static_cast<std::size_t>(c) + 1]; ++k) {
            const int r = A.row[static_cast<std::size_t>(k)];
            const double v = A.value[static_cast<std::size_t>(k)];
            if (r == c) {
                sum += v * xc;
            } else {
                y(r) += v * xc;
                sum += v * x(r);
            }
        }
        y(c) += sum;
    }
}

NewtonSolver::NewtonSolver(const UpperCsc& pattern, int reuse_limit, double reuse_tolerance,
                           int threads, bool nested_dissection)
    : cholesky_(threads), reuse_limit_(reuse_limit), tolerance_(reuse_tolerance) {
    cholesky_.analyse(pattern, nested_dissection);
}

double NewtonSolver::solve(const UpperCsc& H, const Eigen::VectorXd& rhs, Eigen::VectorXd& y) {
    auto clock = std::chrono::steady_clock::now();
    if (cholesky_.valid() && reuse_limit_ > 0 && skip_ == 0) {
        if (conjugate_gradients(H, rhs, y)) {
            profile_.solve += seconds_since(clock);
            backoff_ = 1;
            return 0.0;
        }
        // Each failure doubles the number of later solves that go straight to factorising, up to
        // 8; a success resets it to 1. With backoff_ at 1, the next solve skips the attempt and
        // the one after tries again.
        skip_ = backoff_;
        backoff_ = std::min(2 * backoff_, 8);
        profile_.solve += seconds_since(clock);
    } else if (skip_ > 0) {
        --skip_;
    }
    const double shift = factorise(H);
    ++profile_.factorisations;
    profile_.factorisation += seconds_since(clock);
    cholesky_.solve(rhs, y);
    profile_.solve += seconds_since(clock);
    return shift;
}

double NewtonSolver::factorise(const UpperCsc& H) {
    if (cholesky_.factorise(H, 0.0)) {
        return 0.0;
    }
    double largest_diagonal = 0.0;
    for (int c = 0; c < H.size; ++c) {
        // The last entry of a column is read as its diagonal, so rows must ascend and every column
        // must store its diagonal.
        const double d = std::abs(
            H.value[static_cast<std::size_t>(H.column_start[static_cast<std::size_t>(c) + 1] - 1)]);
        largest_diagonal = std::max(largest_diagonal, d);
    }
    if (!std::isfinite(largest_diagonal)) {
        DIFF_ERROR("The Newton system is not finite.");
    }
    // The floor keeps the shift above zero when the diagonal is all zero, as multiplying by ten
    // could not raise it. A largest diagonal of 1000 gives 1e-9, then 1e-8 and so on.
    double shift = std::max(largest_diagonal, 1e-300) * 1e-12;
    for (int attempt = 0; attempt < 40; ++attempt) {
        if (cholesky_.factorise(H, shift)) {
            return shift;
        }
        shift *= 10.0;
    }
    DIFF_ERROR("The Newton system could not be factorised, even with a diagonal shift of " << shift
                                                                                           << ".");
}

bool NewtonSolver::conjugate_gradients(const UpperCsc& H, const Eigen::VectorXd& rhs,
                                       Eigen::VectorXd& y) {
    const double target = tolerance_ * rhs.norm();
    y.setZero(rhs.size());
    Eigen::VectorXd r = rhs;
    cholesky_.solve(r, z_);
    Eigen::VectorXd p = z_;
    double rz = r.dot(z_);
    for (int k = 0; k < reuse_limit_; ++k) {
        multiply_symmetric(H, p, q_);
        const double pq = p.dot(q_);
        // H is not positive definite along p, or a value is NaN: y stays partial and solve falls
        // back to factorising.
        if (!(pq > 0.0)) {
            return false;
        }
        const double alpha = rz / pq;
        y += alpha * p;
        r -= alpha * q_;
        if (r.norm() <= target) {
            return true;
        }
        cholesky_.solve(r, z_);
        const double rz_next = r.dot(z_);
        p = z_ + (rz_next / rz) * p;
        rz = rz_next;
    }
    return false;
}

}  // namespace Fast
