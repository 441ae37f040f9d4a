// Backtracking line search along a Newton direction: the first trial step that passes the
// Armijo sufficient-decrease test, or the start point (with a warning) when none does.
#pragma once

#include <Eigen/Core>

#include "diff/diagnostics.hpp"

namespace Diff {

// objective: anything with `double eval(const Eigen::VectorXd&) const`, in the run the
// Diff::ScalarFunction being minimised. Only values are evaluated along the line.
template <typename Objective>
Eigen::VectorXd line_search(const Eigen::VectorXd& x0, const Eigen::VectorXd& d, const double f0,
                            const Eigen::VectorXd& g, const Objective& objective, const double s0,
                            const double rho, const int max_trials, const double c) {
    DIFF_ASSERT_EQ(x0.size(), g.size());
    if (s0 <= 0) {
        DIFF_ERROR("Max step size not positive.");
    }
    // The trial point takes x0's length; a direction of another length is a caller error.
    DIFF_ASSERT_EQ(d.size(), x0.size());

    const bool starts_above_one = s0 > 1;
    double s = s0;
    const double slope = g.size() == 0 ? 0.0 : d.dot(g);
    Eigen::VectorXd x(d.size());
    int trials = 0;
    do {
        for (Eigen::Index j = 0; j < d.size(); ++j) {
            x(j) = s * d(j) + x0(j);
        }
        const double f = objective.eval(x);
        DIFF_ASSERT_EQ(f, f);
        if (f0 + (s * c) * slope >= f) {
            return x;
        }
        if (starts_above_one && s > 1 && s * rho < 1) {
            s = 1;
        } else {
            s = s * rho;
        }
        ++trials;
    } while (trials < max_trials);
    const double gradient_max_norm = g.size() == 0 ? 0.0 : g.cwiseAbs().maxCoeff();
    DIFF_WARNING("Line search couldn't find improvement. Gradient max norm is "
                 << gradient_max_norm);
    return x0;
}

}  // namespace Diff
