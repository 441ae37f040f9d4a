#include "terms/edge_barrier.hpp"

#include <algorithm>
#include <cstddef>
#include <limits>
#include <utility>

#include "diff/diagnostics.hpp"

namespace Fast {

std::vector<GuardEdge> make_guard_edges(const std::vector<std::vector<int>>& faces,
                                        const std::vector<Eigen::Vector3d>& rest_positions) {
    // The edges (a < b) bucketed by a, each bucket sorted by b: the order of the sorted pairs
    // without sorting them all (a mesh's vertices have a few edges each).
    const std::size_t n = rest_positions.size();
    std::vector<int> start(n + 1, 0);
    const auto each_edge = [&](const auto& visit) {
        for (const std::vector<int>& f : faces) {
            for (std::size_t i = 0; i < f.size(); ++i) {
                const int a = f[i];
                const int b = f[(i + 1) % f.size()];
                if (a != b) {
                    DIFF_ASSERT(a >= 0 && b >= 0 && static_cast<std::size_t>(std::max(a, b)) < n);
                    visit(std::min(a, b), std::max(a, b));
                }
            }
        }
    };
    each_edge([&](int a, int) { ++start[static_cast<std::size_t>(a) + 1]; });
    for (std::size_t v = 0; v < n; ++v) {
        start[v + 1] += start[v];
    }
    std::vector<int> other(static_cast<std::size_t>(start[n]));
    std::vector<int> next(start.begin(), start.end() - 1);
    each_edge([&](int a, int b) {
        other[static_cast<std::size_t>(next[static_cast<std::size_t>(a)]++)] = b;
    });
    std::vector<GuardEdge> edges;
    edges.reserve(other.size() / 2 + 1);
    for (std::size_t a = 0; a < n; ++a) {
        const auto begin = other.begin() + start[a];
        const auto end = other.begin() + start[a + 1];
        std::sort(begin, end);
        const auto last = std::unique(begin, end);
        for (auto b = begin; b != last; ++b) {
            const double length =
                (rest_positions[a] - rest_positions[static_cast<std::size_t>(*b)]).norm();
            if (length > 0.0) {
                edges.push_back({static_cast<int>(a), *b, length});
            }
        }
    }
    return edges;
}

EdgeBarrierTerm::EdgeBarrierTerm(std::vector<GuardEdge> edges, EdgeBarrier barrier, double weight)
    : edges_(std::move(edges)), barrier_(barrier), weight_(weight) {}

double EdgeBarrierTerm::shortest_ratio(const Eigen::VectorXd& x) const {
    double shortest = 1.0;
    for (const GuardEdge& edge : edges_) {
        const double ratio =
            (x.segment<3>(3 * edge.b) - x.segment<3>(3 * edge.a)).norm() / edge.rest_length;
        if (!(ratio >= shortest)) {
            shortest = ratio;
        }
    }
    return shortest;
}

double EdgeBarrierTerm::value(const Eigen::VectorXd& x, double) const {
    return evaluate(x, nullptr);
}

double EdgeBarrierTerm::add_derivatives(const Eigen::VectorXd& x, double, Assembly& out) const {
    return evaluate(x, &out);
}

double EdgeBarrierTerm::evaluate(const Eigen::VectorXd& x, Assembly* out) const {
    const double floor = barrier_.floor;
    const double start = barrier_.start;
    double sum = 0.0;
    for (std::size_t k = 0; k < edges_.size(); ++k) {
        const GuardEdge& edge = edges_[k];
        const Eigen::Vector3d e = x.segment<3>(3 * edge.b) - x.segment<3>(3 * edge.a);
        const double length = e.norm();
        const double q = length / edge.rest_length;
        if (q >= start) {
            continue;
        }
        if (!(q > floor)) {  // NaN included
            return std::numeric_limits<double>::infinity();
        }
        // b(q) = c t^2 with t = (start - q) / (q - floor).
        const double gap = q - floor;
        const double t = (start - q) / gap;
        const double dt = -(start - floor) / (gap * gap);
        const double ddt = 2.0 * (start - floor) / (gap * gap * gap);
        sum += weight_ * t * t;
        if (out == nullptr) {
            continue;
        }
        const double db = weight_ * 2.0 * t * dt;
        const double ddb = weight_ * 2.0 * (dt * dt + t * ddt);
        const Eigen::Vector3d u = e / length;
        const Eigen::Vector3d g = (db / edge.rest_length) * u;
        Eigen::Matrix<double, 6, 6> H;
        const Eigen::Matrix3d K =
            (ddb / (edge.rest_length * edge.rest_length)) * (u * u.transpose());
        H << K, -K, -K, K;
        const int fa = out->free_index[static_cast<std::size_t>(edge.a)];
        const int fb = out->free_index[static_cast<std::size_t>(edge.b)];
        if (fa >= 0) {
            out->gradient.segment<3>(3 * fa) -= g;
        }
        if (fb >= 0) {
            out->gradient.segment<3>(3 * fb) += g;
        }
        out->add_pair(fa, fb, H);
    }
    return sum;
}

}  // namespace Fast
