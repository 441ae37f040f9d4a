#include "terms/edge_ratio.hpp"

#include <cstddef>
#include <limits>
#include <utility>

namespace Fast {

EdgeRatioTerm::EdgeRatioTerm(std::vector<GuardEdge> edges, EdgeRatio ratio, double weight)
    : edges_(std::move(edges)), ratio_(ratio), weight_(weight) {}

double EdgeRatioTerm::value(const Eigen::VectorXd& x, double) const {
    return evaluate(x, nullptr);
}

double EdgeRatioTerm::add_derivatives(const Eigen::VectorXd& x, double, Assembly& out) const {
    return evaluate(x, &out);
}

double EdgeRatioTerm::evaluate(const Eigen::VectorXd& x, Assembly* out) const {
    if (!active()) {
        return 0.0;
    }
    const double low = ratio_.low;
    const double high = ratio_.high;
    const double low_onset = ratio_.low_onset();
    const double high_onset = ratio_.high_onset();
    // A factor of 1 is a wall alone (an edge may not shrink, or not grow, at all), with the
    // rounding of an edge that has not moved inside it.
    const double low_wall = low < 1.0 ? low : 1.0 - wall_rounding;
    const double high_wall = high > 1.0 ? high : 1.0 + wall_rounding;
    double sum = 0.0;
    for (const GuardEdge& edge : edges_) {
        const Eigen::Vector3d e = x.segment<3>(3 * edge.b) - x.segment<3>(3 * edge.a);
        const double length = e.norm();
        const double q = length / edge.rest_length;
        if (!(q > low_wall && q < high_wall)) {  // NaN included
            return std::numeric_limits<double>::infinity();
        }
        if ((q >= low_onset || low == 1.0) && (q <= high_onset || high == 1.0)) {
            continue;
        }
        // b(q) = c t^2, with t = (onset - q) / (q - low) below the range's middle and
        // t = (q - onset) / (high - q) above it; dt and ddt its derivatives in q.
        double t;
        double dt;
        double ddt;
        if (q < low_onset) {
            const double gap = q - low;
            t = (low_onset - q) / gap;
            dt = -(low_onset - low) / (gap * gap);
            ddt = 2.0 * (low_onset - low) / (gap * gap * gap);
        } else {
            const double gap = high - q;
            t = (q - high_onset) / gap;
            dt = (high - high_onset) / (gap * gap);
            ddt = 2.0 * (high - high_onset) / (gap * gap * gap);
        }
        sum += weight_ * t * t;
        if (out == nullptr) {
            continue;
        }
        const double db = weight_ * 2.0 * t * dt;
        const double ddb = weight_ * 2.0 * (dt * dt + t * ddt);
        const Eigen::Vector3d u = e / length;
        const Eigen::Vector3d g = (db / edge.rest_length) * u;
        Eigen::Matrix3d K = (ddb / (edge.rest_length * edge.rest_length)) * (u * u.transpose());
        if (db > 0.0) {
            // A stretched edge: the part across it curves up, and is kept.
            K += (db / (edge.rest_length * length)) *
                 (Eigen::Matrix3d::Identity() - u * u.transpose());
        }
        out->add_edge(edge.a, edge.b, g, K);
    }
    return sum;
}

}  // namespace Fast
