#include "fast/planarity.hpp"

#include <Eigen/Geometry>
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <utility>

namespace Fast {

namespace {

// The binary exponent of the largest coordinate difference of the points, 0 when there is
// none (coincident points) or it is not finite.
template <typename Points>
int size_exponent(const Points& points) {
    Eigen::Vector3d low = points(0);
    Eigen::Vector3d high = low;
    for (int i = 1; i < points.count; ++i) {
        low = low.cwiseMin(points(i));
        high = high.cwiseMax(points(i));
    }
    const double size = (high - low).maxCoeff();
    if (!(size > 0.0) || !std::isfinite(size)) {
        return 0;
    }
    int exponent = 0;
    std::frexp(size, &exponent);
    return exponent;
}

// v * 2^-exponent, exactly: in two steps, so that neither factor overflows for any
// exponent of a double.
Eigen::Vector3d scaled(const Eigen::Vector3d& v, int exponent) {
    const int half = -exponent / 2;
    return (v * std::ldexp(1.0, half)) * std::ldexp(1.0, -exponent - half);
}

// The distance between the diagonal lines and the mean diagonal length, both in units of
// 2^exponent: the corner differences are scaled by 2^-exponent first. A power of two
// scales exactly, so the ratio of the two is the same, but the products neither overflow
// nor underflow, at whatever size the mesh is.
std::pair<double, double> diagonal_distance(const Eigen::Vector3d& p0, const Eigen::Vector3d& p1,
                                            const Eigen::Vector3d& p2, const Eigen::Vector3d& p3,
                                            int exponent) {
    // Below this sine of the angle between them the diagonals count as parallel.
    constexpr double parallel_sine = 1e-10;
    const Eigen::Vector3d a = scaled(p2 - p0, exponent);
    const Eigen::Vector3d b = scaled(p3 - p1, exponent);
    const Eigen::Vector3d w = scaled(p1 - p0, exponent);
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

double planarity_at(const Eigen::Vector3d& p0, const Eigen::Vector3d& p1, const Eigen::Vector3d& p2,
                    const Eigen::Vector3d& p3, int exponent) {
    const auto [distance, mean] = diagonal_distance(p0, p1, p2, p3, exponent);
    return mean > 0.0 ? distance / mean : 0.0;
}

double distance_at(const Eigen::Vector3d& p0, const Eigen::Vector3d& p1, const Eigen::Vector3d& p2,
                   const Eigen::Vector3d& p3, int exponent) {
    return std::ldexp(diagonal_distance(p0, p1, p2, p3, exponent).first, exponent);
}

struct WindowPoints {
    const Eigen::Vector3d* p[4];
    int count = 4;
    const Eigen::Vector3d& operator()(int i) const { return *p[i]; }
};

// The corners of a measured face, read from its windows: a quad's one window holds its
// four corners; a larger face has a window starting at each of its corners in turn.
struct FacePoints {
    const Eigen::VectorXd& x;
    const int* corners;
    int count;
    int stride;
    Eigen::Vector3d operator()(int i) const { return x.segment<3>(3 * corners[stride * i]); }
};

}  // namespace

double window_planarity(const Eigen::Vector3d& p0, const Eigen::Vector3d& p1,
                        const Eigen::Vector3d& p2, const Eigen::Vector3d& p3) {
    return planarity_at(p0, p1, p2, p3, size_exponent(WindowPoints{{&p0, &p1, &p2, &p3}}));
}

double window_distance(const Eigen::Vector3d& p0, const Eigen::Vector3d& p1,
                       const Eigen::Vector3d& p2, const Eigen::Vector3d& p3) {
    return distance_at(p0, p1, p2, p3, size_exponent(WindowPoints{{&p0, &p1, &p2, &p3}}));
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
    return largest_of(x, pool, planarity_at);
}

double PlanarityMeasure::largest_distance(const Eigen::VectorXd& x, Diff::ThreadPool& pool) const {
    return largest_of(x, pool, distance_at);
}

template <typename Measure>
double PlanarityMeasure::largest_of(const Eigen::VectorXd& x, Diff::ThreadPool& pool,
                                    Measure measure) const {
    const int64_t faces = static_cast<int64_t>(face_value_.size());
    pool.parallel_for(faces, [&](int64_t begin, int64_t end) {
        for (int64_t f = begin; f < end; ++f) {
            const int first = window_start_[static_cast<std::size_t>(f)];
            const int last = window_start_[static_cast<std::size_t>(f) + 1];
            const int* corners = &window_corners_[static_cast<std::size_t>(4 * first)];
            const int windows = last - first;
            // Every window of the face is scaled by the face's size.
            const int exponent = size_exponent(
                FacePoints{x, corners, windows == 1 ? 4 : windows, windows == 1 ? 1 : 4});
            double worst = 0.0;
            for (int w = first; w < last; ++w) {
                const int* q = &window_corners_[static_cast<std::size_t>(4 * w)];
                const double value =
                    measure(x.segment<3>(3 * q[0]), x.segment<3>(3 * q[1]), x.segment<3>(3 * q[2]),
                            x.segment<3>(3 * q[3]), exponent);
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
