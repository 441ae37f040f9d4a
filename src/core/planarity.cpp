#include "core/planarity.hpp"

#include <Eigen/Geometry>
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <utility>

namespace Fast {

namespace {

// Faces per thread at least. A quad takes about 20 ns; waking the pool's threads takes tens
// of microseconds (far more while they have just started), so a mesh of a few thousand
// faces is measured on the calling thread alone.
constexpr int64_t measure_grain = 2048;

// Multiplication by 2^-e for the binary exponent e of a size: exact, as two factors so that
// neither overflows for any exponent of a double (the second is 1 but for sizes below
// 2^-1022 or from 2^1022 on).
struct Scale {
    int exponent = 0;
    double first = 1.0;
    double second = 1.0;
};

// The scale of the largest coordinate difference of the points; none (1) when there is no
// such difference (coincident points) or it is not finite.
template <typename Points>
Scale scale_of(const Points& points) {
    Eigen::Vector3d low = points(0);
    Eigen::Vector3d high = low;
    for (int i = 1; i < points.count; ++i) {
        low = low.cwiseMin(points(i));
        high = high.cwiseMax(points(i));
    }
    const double size = (high - low).maxCoeff();
    Scale scale;
    if (!(size > 0.0) || !std::isfinite(size)) {
        return scale;
    }
    std::frexp(size, &scale.exponent);
    if (scale.exponent >= -1021 && scale.exponent <= 1022) {
        scale.first = std::ldexp(1.0, -scale.exponent);
    } else {
        const int half = -scale.exponent / 2;
        scale.first = std::ldexp(1.0, half);
        scale.second = std::ldexp(1.0, -scale.exponent - half);
    }
    return scale;
}

// A window's diagonal-line distance, mean diagonal length and longer diagonal, in units of
// 2^exponent where its corner differences are scaled (else as they stand).
struct Diagonals {
    double distance;
    double mean;
    double longest;
};

Diagonals diagonals(const Eigen::Vector3d& p0, const Eigen::Vector3d& p1, const Eigen::Vector3d& p2,
                    const Eigen::Vector3d& p3, const Scale& scale, bool apply) {
    // Below this sine of the angle between them the diagonals count as parallel.
    constexpr double parallel_sine = 1e-10;
    Eigen::Vector3d a = p2 - p0;
    Eigen::Vector3d b = p3 - p1;
    Eigen::Vector3d w = p1 - p0;
    if (apply) {
        a = (a * scale.first) * scale.second;
        b = (b * scale.first) * scale.second;
        w = (w * scale.first) * scale.second;
    }
    const double la = a.norm();
    const double lb = b.norm();
    const Eigen::Vector3d c = a.cross(b);
    const double lc = c.norm();
    const double mean = 0.5 * (la + lb);
    const double longest = std::max(la, lb);
    double distance = 0.0;
    if (lc > parallel_sine * la * lb) {
        distance = std::abs(w.dot(c)) / lc;
    } else if (longest > 0.0) {
        distance = w.cross(la >= lb ? a : b).norm() / longest;
    }
    return {distance, mean, longest};
}

// Whether the products of a window whose longer diagonal has this length stay normal
// numbers (up to the third power of a difference), so that scaling changes nothing.
bool moderate(double longest) {
    return longest >= 0x1p-250 && longest <= 0x1p250;
}

double planarity_of(const Diagonals& d, const Scale&) {
    return d.mean > 0.0 ? d.distance / d.mean : 0.0;
}

double distance_of(const Diagonals& d, const Scale& scale) {
    return std::ldexp(d.distance, scale.exponent);
}

struct WindowPoints {
    const Eigen::Vector3d* p[4];
    int count = 4;
    const Eigen::Vector3d& operator()(int i) const { return *p[i]; }
};

// The corners of a measured face, read from its windows: a quad's one window holds its four
// corners; a larger face has a window starting at each of its corners in turn.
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
    const Scale scale = scale_of(WindowPoints{{&p0, &p1, &p2, &p3}});
    return planarity_of(diagonals(p0, p1, p2, p3, scale, true), scale);
}

double window_distance(const Eigen::Vector3d& p0, const Eigen::Vector3d& p1,
                       const Eigen::Vector3d& p2, const Eigen::Vector3d& p3) {
    const Scale scale = scale_of(WindowPoints{{&p0, &p1, &p2, &p3}});
    return distance_of(diagonals(p0, p1, p2, p3, scale, true), scale);
}

PlanarityMeasure::PlanarityMeasure(const std::vector<std::vector<int>>& faces) {
    window_start_.push_back(0);
    for (const std::vector<int>& f : faces) {
        const int l = static_cast<int>(f.size());
        if (l < 4) {
            face_of_.push_back(-1);
            continue;
        }
        face_of_.push_back(static_cast<int>(window_start_.size()) - 1);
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

void PlanarityMeasure::leave_out(const std::vector<int>& faces) {
    left_out_.assign(face_value_.size(), 0);
    for (const int f : faces) {
        if (f >= 0 && f < static_cast<int>(face_of_.size()) &&
            face_of_[static_cast<std::size_t>(f)] >= 0) {
            left_out_[static_cast<std::size_t>(face_of_[static_cast<std::size_t>(f)])] = 1;
        }
    }
}

double PlanarityMeasure::largest(const Eigen::VectorXd& x, Diff::ThreadPool& pool) const {
    return largest_of(x, pool, planarity_of);
}

double PlanarityMeasure::largest_distance(const Eigen::VectorXd& x, Diff::ThreadPool& pool) const {
    return largest_of(x, pool, distance_of);
}

template <typename Measure>
double PlanarityMeasure::largest_of(const Eigen::VectorXd& x, Diff::ThreadPool& pool,
                                    Measure measure) const {
    const int64_t faces = static_cast<int64_t>(face_value_.size());
    const auto measure_faces = [&](int64_t begin, int64_t end) {
        for (int64_t f = begin; f < end; ++f) {
            const int first = window_start_[static_cast<std::size_t>(f)];
            const int last = window_start_[static_cast<std::size_t>(f) + 1];
            const int* corners = &window_corners_[static_cast<std::size_t>(4 * first)];
            const int windows = last - first;
            // Windows whose products can neither overflow nor underflow are measured as they
            // stand; from the first other one on, with the scale of the face's size. The value
            // is the same either way: a power of two scales exactly.
            Scale scale;
            bool scaled = false;
            double worst = 0.0;
            for (int w = first; w < last; ++w) {
                const int* q = &window_corners_[static_cast<std::size_t>(4 * w)];
                const Eigen::Vector3d p0 = x.segment<3>(3 * q[0]);
                const Eigen::Vector3d p1 = x.segment<3>(3 * q[1]);
                const Eigen::Vector3d p2 = x.segment<3>(3 * q[2]);
                const Eigen::Vector3d p3 = x.segment<3>(3 * q[3]);
                Diagonals d = diagonals(p0, p1, p2, p3, scale, scaled);
                if (!scaled && !moderate(d.longest)) {
                    scale = scale_of(
                        FacePoints{x, corners, windows == 1 ? 4 : windows, windows == 1 ? 1 : 4});
                    scaled = true;
                    d = diagonals(p0, p1, p2, p3, scale, true);
                }
                const double value = measure(d, scale);
                // A NaN value counts as the worst.
                if (!(value <= worst)) {
                    worst = value;
                }
            }
            face_value_[static_cast<std::size_t>(f)] = worst;
        }
    };
    pool.parallel_for(faces, measure_faces, measure_grain);
    double largest = 0.0;
    for (std::size_t f = 0; f < face_value_.size(); ++f) {
        const double value = face_value_[f];
        if (!(value <= largest) && (left_out_.empty() || left_out_[f] == 0)) {
            largest = value;
        }
    }
    return largest;
}

}  // namespace Fast
