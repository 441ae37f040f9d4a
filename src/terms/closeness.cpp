/*
 * Charges each vertex a quadratic cost for leaving its rest point or, once holds are set, for
 * leaving the foot and shifted rest point of its hold. value and add_derivatives both pick the
 * form by whether holds_ is empty, so the energy and its derivatives belong to the same form.
 * Fixed vertices count in the energy but add nothing to the gradient or Hessian.
 */
#include "terms/closeness.hpp"

#include <cstddef>
#include <utility>

#include "diff/diagnostics.hpp"

namespace Fast {

ClosenessTerm::ClosenessTerm(int vertex_count, const std::vector<Eigen::Vector3d>& rest_positions)
    : n_(vertex_count), rest_(rest_positions) {
    // With no vertices the factor is 0, so the energy is 0 instead of 0 times infinity, a NaN.
    inverse_n_ = n_ > 0 ? 1.0 / static_cast<double>(n_) : 0.0;
}

void ClosenessTerm::set_scales(std::vector<double> scales) {
    DIFF_ASSERT(scales.empty() || scales.size() == rest_.size());
    scale_ = std::move(scales);
}

void ClosenessTerm::set_holds(std::vector<Hold> holds) {
    if (!holds.empty()) {
        DIFF_ASSERT_EQ(holds.size(), static_cast<std::size_t>(n_));
    }
    holds_ = std::move(holds);
}

double ClosenessTerm::value(const Eigen::VectorXd& x, double w) const {
    return holds_.empty() ? plain_value(x, w) : hold_value(x, w);
}

double ClosenessTerm::plain_value(const Eigen::VectorXd& x, double w) const {
    double sum = 0.0;
    for (int v = 0; v < n_; ++v) {
        sum += scale(v) * (x.segment<3>(3 * v) - rest_[static_cast<std::size_t>(v)]).squaredNorm();
    }
    return w * sum * inverse_n_;
}

// The default hold gives back the plain cost. w multiplies rest and follow but not stiff, so the
// stiff part keeps its strength when w decays to 0.
double ClosenessTerm::hold_value(const Eigen::VectorXd& x, double w) const {
    double sum = 0.0;
    for (int v = 0; v < n_; ++v) {
        const Hold& hold = holds_[static_cast<std::size_t>(v)];
        const Eigen::Vector3d p = x.segment<3>(3 * v);
        const Eigen::Vector3d d = p - hold.foot;
        sum += scale(v) * (w * hold.rest *
                               (p - rest_[static_cast<std::size_t>(v)] - hold.shift).squaredNorm() +
                           (w * hold.follow + hold.stiff) * d.dot(hold.metric * d));
    }
    return sum * inverse_n_;
}

double ClosenessTerm::add_derivatives(const Eigen::VectorXd& x, double w, Assembly& out) const {
    if (holds_.empty()) {
        // Second derivative of w/n |x - r|^2: with w = 10 and n = 4 it is 5, so a vertex of scale
        // 1 moved by 1 gets a gradient of length 5.
        const double curvature_all = 2.0 * w * inverse_n_;
        for (int v = 0; v < n_; ++v) {
            const int f = out.free_index[static_cast<std::size_t>(v)];
            if (f < 0) {
                continue;
            }
            const double curvature = scale(v) * curvature_all;
            out.gradient.segment<3>(3 * f) +=
                curvature * (x.segment<3>(3 * v) - rest_[static_cast<std::size_t>(v)]);
            for (int c = 0; c < 3; ++c) {
                // The diagonal entry is the last of its column.
                out.hessian.value[static_cast<std::size_t>(
                    out.column_start[static_cast<std::size_t>(3 * f + c + 1)] - 1)] +=
                    curvature + scale(v) * out.diagonal_shift;
            }
        }
        return plain_value(x, w);
    }
    for (int v = 0; v < n_; ++v) {
        const int f = out.free_index[static_cast<std::size_t>(v)];
        if (f < 0) {
            continue;
        }
        const Hold& hold = holds_[static_cast<std::size_t>(v)];
        const double rest = scale(v) * (2.0 * w * hold.rest * inverse_n_);
        const double foot = scale(v) * (2.0 * (w * hold.follow + hold.stiff) * inverse_n_);
        const Eigen::Vector3d p = x.segment<3>(3 * v);
        out.gradient.segment<3>(3 * f) +=
            rest * (p - rest_[static_cast<std::size_t>(v)] - hold.shift) +
            foot * (hold.metric * (p - hold.foot));
        // The shift enters the matrix only, not the gradient or the returned energy. The factor 2
        // in foot and the upper-triangle storage both rely on a symmetric metric.
        const Eigen::Matrix3d block = foot * hold.metric + (rest + scale(v) * out.diagonal_shift) *
                                                               Eigen::Matrix3d::Identity();
        for (int c = 0; c < 3; ++c) {
            // Column 3f + c ends with its rows 3f .. 3f + c.
            const int end = out.column_start[static_cast<std::size_t>(3 * f + c + 1)];
            for (int r = 0; r <= c; ++r) {
                // For c = 2 the rows 0, 1, 2 land at end - 3, end - 2, end - 1.
                out.hessian.value[static_cast<std::size_t>(end - 1 - (c - r))] += block(r, c);
            }
        }
    }
    return hold_value(x, w);
}

}  // namespace Fast
