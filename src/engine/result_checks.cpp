#include "engine/result_checks.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <numeric>

#include "core/topology.hpp"
#include "terms/edge_barrier.hpp"

namespace Fast {
namespace {

// |d| without overflow or underflow of the squares: the plain sum of squares where it lies
// well inside the range of doubles, hypot beyond.
double length(const Eigen::Vector3d& d) {
    const double squared = d.squaredNorm();
    if (squared < 1e300 && squared > 1e-300) {
        return std::sqrt(squared);
    }
    return std::hypot(std::hypot(d(0), d(1)), d(2));
}

// d over its length, d itself where the length is not above 0.
Eigen::Vector3d unit(const Eigen::Vector3d& d) {
    const double l = length(d);
    return l > 0.0 ? Eigen::Vector3d(d / l) : d;
}

// d over its largest coordinate, d itself where that is not above 0.
Eigen::Vector3d sized(const Eigen::Vector3d& d) {
    const double big = d.cwiseAbs().maxCoeff();
    return big > 0.0 ? Eigen::Vector3d(d / big) : d;
}

}  // namespace

ResultChecks check_result(const std::vector<Eigen::Vector3d>& before,
                          const std::vector<Eigen::Vector3d>& after,
                          const std::vector<int64_t>& offsets,
                          const std::vector<int64_t>& indices) {
    ResultChecks out;
    const std::size_t n = before.size();
    const std::size_t faces = offsets.empty() ? 0 : offsets.size() - 1;
    const auto at = [&](std::size_t c) { return static_cast<std::size_t>(indices[c]); };
    const auto next_corner = [&](std::size_t f, std::size_t c) {
        return c + 1 < static_cast<std::size_t>(offsets[f + 1])
                   ? c + 1
                   : static_cast<std::size_t>(offsets[f]);
    };

    // Edge lengths before, one per face corner (the edge to the next corner), the longest
    // edge at each vertex, and the parts the edges join.
    std::vector<double> was(indices.size(), 0.0);
    std::vector<double> now(indices.size(), 0.0);
    std::vector<double> longest(n, 0.0);
    std::vector<int64_t> parent(n);
    std::iota(parent.begin(), parent.end(), int64_t{0});
    bool ratio_nan = false;
    double ratio = std::numeric_limits<double>::infinity();
    bool ratio_measured = false;
    for (std::size_t f = 0; f < faces; ++f) {
        for (std::size_t c = static_cast<std::size_t>(offsets[f]);
             c < static_cast<std::size_t>(offsets[f + 1]); ++c) {
            const std::size_t a = at(c);
            const std::size_t b = at(next_corner(f, c));
            const double l = length(before[b] - before[a]);
            was[c] = l;
            now[c] = length(after[b] - after[a]);
            longest[a] = std::max(longest[a], l);
            longest[b] = std::max(longest[b], l);
            if (l > 0.0) {
                ratio_measured = true;
                const double r = now[c] / l;
                if (std::isnan(r)) {
                    ratio_nan = true;
                } else {
                    ratio = std::min(ratio, r);
                }
            }
            const int64_t ra = set_root(parent, static_cast<int64_t>(a));
            const int64_t rb = set_root(parent, static_cast<int64_t>(b));
            if (ra != rb) {
                parent[static_cast<std::size_t>(std::max(ra, rb))] = std::min(ra, rb);
            }
        }
    }
    if (ratio_measured && !ratio_nan) {
        out.shortest_edge_ratio = std::min(1.0, ratio);
    }

    // Edge directions, and the corners of every face of three or more.
    double cosine = 1.0;
    for (std::size_t f = 0; f < faces; ++f) {
        const std::size_t first = static_cast<std::size_t>(offsets[f]);
        const std::size_t last = static_cast<std::size_t>(offsets[f + 1]);
        double face_longest = 0.0;
        for (std::size_t c = first; c < last; ++c) {
            const std::size_t a = at(c);
            const std::size_t b = at(next_corner(f, c));
            face_longest = std::max(face_longest, was[c]);
            const double around = std::max(longest[a], longest[b]);
            if (was[c] > 0.0 && was[c] >= fold_short_edge * around && now[c] > 0.0) {
                // Lengths within the plain sum's range: one division; beyond, each unit first.
                const double cos =
                    was[c] < 1e150 && now[c] < 1e150
                        ? (before[b] - before[a]).dot(after[b] - after[a]) / (was[c] * now[c])
                        : ((before[b] - before[a]) / was[c]).dot((after[b] - after[a]) / now[c]);
                if (!std::isnan(cos)) {
                    cosine = std::min(cosine, cos);
                }
            }
        }
        const std::size_t k = last - first;
        if (k < 3) {
            continue;
        }
        // The Newell normal of the input corners moved to their centroid and scaled to unit
        // size.
        Eigen::Vector3d centroid = Eigen::Vector3d::Zero();
        for (std::size_t c = first; c < last; ++c) {
            centroid += before[at(c)];
        }
        centroid /= static_cast<double>(k);
        double size = 0.0;
        for (std::size_t c = first; c < last; ++c) {
            size = std::max(size, (before[at(c)] - centroid).cwiseAbs().maxCoeff());
        }
        const double scale = size > 0.0 ? size : 1.0;
        Eigen::Vector3d normal = Eigen::Vector3d::Zero();
        for (std::size_t c = first; c < last; ++c) {
            normal += ((before[at(c)] - centroid) / scale)
                          .cross((before[at(next_corner(f, c))] - centroid) / scale);
        }
        normal = unit(normal);
        // A corner's sine before from its edges' lengths before (a corner with an edge of
        // length 0 has sine 0); after, only its sign counts, which the lengths do not change.
        for (std::size_t c = first; c < last; ++c) {
            const std::size_t previous = c == first ? last - 1 : c - 1;
            const double shorter = std::min(was[c], was[previous]);
            if (!(shorter >= fold_short_edge * face_longest) || !(shorter > 0.0)) {
                continue;
            }
            const std::size_t v = at(c);
            const std::size_t u = at(previous);
            const std::size_t w = at(next_corner(f, c));
            // The edges after over their own largest coordinate, which keeps the sign, and
            // before over the face's size (no overflow of their cross product). The sine
            // before is measured only for a corner turned over, which few are.
            if (!(sized(after[v] - after[u]).cross(sized(after[w] - after[v])).dot(normal) <=
                  0.0)) {
                continue;
            }
            const double sine_before = ((before[v] - before[u]) / scale)
                                           .cross((before[w] - before[v]) / scale)
                                           .dot(normal) /
                                       ((was[previous] / scale) * (was[c] / scale));
            if (sine_before >= fold_corner_sine) {
                out.folded_faces.push_back(static_cast<int64_t>(f));
                break;
            }
        }
    }
    out.smallest_edge_cosine = cosine;

    // The largest move over the bounding-box diagonal of the vertex's part of the input.
    if (n == 0) {
        return out;
    }
    std::vector<Eigen::Vector3d> low(
        n, Eigen::Vector3d::Constant(std::numeric_limits<double>::infinity()));
    std::vector<Eigen::Vector3d> high(n, -low[0]);
    std::vector<int64_t> part(n);
    for (std::size_t v = 0; v < n; ++v) {
        part[v] = set_root(parent, static_cast<int64_t>(v));
        const std::size_t r = static_cast<std::size_t>(part[v]);
        low[r] = low[r].cwiseMin(before[v]);
        high[r] = high[r].cwiseMax(before[v]);
    }
    double best = -std::numeric_limits<double>::infinity();
    for (std::size_t v = 0; v < n; ++v) {
        const std::size_t r = static_cast<std::size_t>(part[v]);
        const double diagonal = (high[r] - low[r]).norm();
        const double move = (after[v] - before[v]).norm();
        double q = 0.0;
        if (diagonal > 0.0) {
            q = move / diagonal;
        } else if (move > 0.0) {
            q = std::numeric_limits<double>::infinity();
        }
        if (std::isnan(q)) {
            out.move_vertex = static_cast<int64_t>(v);
            out.move_ratio = q;
            return out;
        }
        if (q > best) {
            best = q;
            out.move_vertex = static_cast<int64_t>(v);
            out.move_ratio = q;
        }
    }
    return out;
}

}  // namespace Fast
