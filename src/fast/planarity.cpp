#include "fast/planarity.hpp"

#include <Eigen/Geometry>
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <utility>

namespace Fast {

namespace {

// The distance between the diagonal lines and the mean diagonal length.
std::pair<double, double> diagonal_distance(const Eigen::Vector3d& p0, const Eigen::Vector3d& p1,
                                            const Eigen::Vector3d& p2, const Eigen::Vector3d& p3) {
    // Below this sine of the angle between them the diagonals count as parallel.
    constexpr double parallel_sine = 1e-10;
    const Eigen::Vector3d a = p2 - p0;
    const Eigen::Vector3d b = p3 - p1;
    const Eigen::Vector3d w = p1 - p0;
    const double la = a.norm();
    const double lb = b.norm();
    const Eigen::Vector3d c = a.cross(b);
    const double lc = c.norm();
    const double mean = 0.5 * (la + lb);
    double distance = 0.0;
    if (lc > parallel_sine * la * lb) {
        distance = std::abs(w.dot(c)) / lc;
    } else {
        const Eigen::Vector3d& direction = la >= lb ? a : b;
        const double length = std::max(la, lb);
        if (length > 0.0) {
            distance = w.cross(direction).norm() / length;
        }
    }
    return {distance, mean};
}

}  // namespace

double window_planarity(const Eigen::Vector3d& p0, const Eigen::Vector3d& p1,
                        const Eigen::Vector3d& p2, const Eigen::Vector3d& p3) {
    const auto [distance, mean] = diagonal_distance(p0, p1, p2, p3);
    return mean > 0.0 ? distance / mean : 0.0;
}

double window_distance(const Eigen::Vector3d& p0, const Eigen::Vector3d& p1,
                       const Eigen::Vector3d& p2, const Eigen::Vector3d& p3) {
    return diagonal_distance(p0, p1, p2, p3).first;
}

PlanarityMeasure::PlanarityMeasure(const std::vector<std::vector<int>>& faces) {
    window_start_.push_back(0);
    for (const std::vector<int>& f : faces) {
        const int l = static_cast<int>(f.size());
        if (l < 4) {
            continue;
        }
        const int windows = l == 4 ? 1 : l;
        for (int i = 0; i < windows; ++i) {
            for (int j = 0; j < 4; ++j) {
                window_corners_.push_back(f[static_cast<std::size_t>((i + j) % l)]);
            }
        }
        window_start_.push_back(static_cast<int>(window_corners_.size() / 4));
    }
    face_value_.assign(window_start_.size() - 1, 0.0);
}

double PlanarityMeasure::largest(const Eigen::VectorXd& x, Diff::ThreadPool& pool) const {
    return largest_of(x, pool, window_planarity);
}

double PlanarityMeasure::largest_distance(const Eigen::VectorXd& x, Diff::ThreadPool& pool) const {
    return largest_of(x, pool, window_distance);
}

template <typename Measure>
double PlanarityMeasure::largest_of(const Eigen::VectorXd& x, Diff::ThreadPool& pool,
                                    Measure measure) const {
    const int64_t faces = static_cast<int64_t>(face_value_.size());
    pool.parallel_for(faces, [&](int64_t begin, int64_t end) {
        for (int64_t f = begin; f < end; ++f) {
            double worst = 0.0;
            for (int w = window_start_[static_cast<std::size_t>(f)];
                 w < window_start_[static_cast<std::size_t>(f) + 1]; ++w) {
                const int* q = &window_corners_[static_cast<std::size_t>(4 * w)];
                const double value = measure(x.segment<3>(3 * q[0]), x.segment<3>(3 * q[1]),
                                             x.segment<3>(3 * q[2]), x.segment<3>(3 * q[3]));
                // A NaN value counts as the worst.
                if (!(value <= worst)) {
                    worst = value;
                }
            }
            face_value_[static_cast<std::size_t>(f)] = worst;
        }
    });
    double largest = 0.0;
    for (const double value : face_value_) {
        if (!(value <= largest)) {
            largest = value;
        }
    }
    return largest;
}

}  // namespace Fast
