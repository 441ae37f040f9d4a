/*
 * Builds the edges and face corners to watch from the rest mesh, then charges a barrier energy
 * that rises without bound as an edge shrinks towards its floor, turns too far from its rest
 * direction, or a corner flattens towards folding over. Inside the allowed range but outside the
 * bands the cost is zero; at or past a limit the energy is infinity. value and add_derivatives
 * share evaluate, so both see the same limits. Corners take part only after set_corners has handed
 * them over.
 */
#include "terms/edge_barrier.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <utility>

#include "diff/diagnostics.hpp"

namespace Fast {

// Works by a counting sort: one pass over the faces counts the edges per lower vertex, a second
// places them, and each small bucket is then sorted and stripped of repeats. The result is ordered
// by a and then b, with each edge once however many faces share it.
std::vector<GuardEdge> make_guard_edges(const std::vector<std::vector<int>>& faces,
                                        const std::vector<Eigen::Vector3d>& rest_positions) {
    // The edges (a < b) bucketed by a, each bucket sorted by b: the order of the sorted pairs
    // without sorting them all (a mesh's vertices have a few edges each).
    const std::size_t n = rest_positions.size();
    // Counts go one slot up so that the running sum turns them into bucket starts: counts 2, 1, 0
    // are stored as 0, 2, 1, 0 and become 0, 2, 3, 3.
    std::vector<int> start(n + 1, 0);
    const auto each_edge = [&](const auto& visit) {
        for (const std::vector<int>& f : faces) {
            for (std::size_t i = 0; i < f.size(); ++i) {
                const int a = f[i];
                const int b = f[(i + 1) % f.size()];
                if (a != b) {
                    // Checked before the visitor runs, because both visitors use the lower vertex
                    // as an array index.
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
    // A separate write cursor per bucket; start must stay unchanged because it gives the bucket
    // bounds below.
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
            // An edge of zero rest length is left out, since the rest length divides both the
            // direction here and the length ratio in evaluate.
            if (length > 0.0) {
                const Eigen::Vector3d d =
                    rest_positions[static_cast<std::size_t>(*b)] - rest_positions[a];
                edges.push_back({static_cast<int>(a), *b, length, d / length});
            }
        }
    }
    std::vector<double> longest(n, 0.0);
    for (const GuardEdge& edge : edges) {
        for (const int v : {edge.a, edge.b}) {
            longest[static_cast<std::size_t>(v)] =
                std::max(longest[static_cast<std::size_t>(v)], edge.rest_length);
        }
    }
    for (GuardEdge& edge : edges) {
        const double around = std::max(longest[static_cast<std::size_t>(edge.a)],
                                       longest[static_cast<std::size_t>(edge.b)]);
        // An edge much shorter than the longest one at either of its ends loses its direction.
        // evaluate takes a zero direction as a sign to skip the turn barrier, while the length
        // barrier still applies to the edge.
        if (edge.rest_length < fold_short_edge * around) {
            edge.direction.setZero();
        }
    }
    return edges;
}

// Packs the faces of three or more corners into flat arrays. Smaller faces are skipped, so the
// face numbers in watched_face, normal and face_start count the packed faces and can differ from
// those of the input.
FoldCorners make_fold_corners(const std::vector<std::vector<int>>& faces,
                              const std::vector<Eigen::Vector3d>& rest_positions) {
    FoldCorners corners;
    std::size_t corner_count = 0;
    for (const std::vector<int>& f : faces) {
        corner_count += f.size() >= 3 ? f.size() : 0;
    }
    corners.face_start.reserve(faces.size() + 1);
    corners.vertex.reserve(corner_count);
    corners.start.reserve(corner_count);
    corners.normal.reserve(faces.size());
    // The leading 0 gives face_start one entry more than there are faces, so face f owns the
    // corners from face_start[f] up to but not including face_start[f + 1].
    corners.face_start.push_back(0);
    std::vector<Eigen::Vector3d> edge;  // edge i runs from corner i to corner i + 1
    std::vector<double> edge_length;
    for (const std::vector<int>& f : faces) {
        const std::size_t k = f.size();
        if (k < 3) {
            continue;
        }
        const auto at = [&](std::size_t i) {
            return rest_positions[static_cast<std::size_t>(f[i % k])];
        };
        // The Newell normal of the corners moved to their centroid and scaled to unit size.
        Eigen::Vector3d centre = Eigen::Vector3d::Zero();
        for (std::size_t i = 0; i < k; ++i) {
            centre += at(i);
        }
        centre /= static_cast<double>(k);
        double size = 0.0;
        for (std::size_t i = 0; i < k; ++i) {
            size = std::max(size, (at(i) - centre).cwiseAbs().maxCoeff());
        }
        // The cross products grow with the square of the face size, so scaling first keeps very
        // small or large faces from underflowing or overflowing. When all corners coincide, size
        // is 0 and the factor 1 avoids a division by zero.
        const double inverse = size > 0.0 ? 1.0 / size : 1.0;
        Eigen::Vector3d normal = Eigen::Vector3d::Zero();
        for (std::size_t i = 0; i < k; ++i) {
            normal += ((at(i) - centre) * inverse).cross((at(i + 1) - centre) * inverse);
        }
        edge.resize(k);
        edge_length.resize(k);
        double longest = 0.0;
        for (std::size_t i = 0; i < k; ++i) {
            edge[i] = at(i + 1) - at(i);
            edge_length[i] = edge[i].norm();
            longest = std::max(longest, edge_length[i]);
        }
        const double norm = normal.norm();
        // A face without a usable normal still gets its entries, with no corner watched, so that
        // the arrays stay aligned.
        const bool has_normal = norm > 0.0 && std::isfinite(norm);
        if (has_normal) {
            normal /= norm;
        }
        for (std::size_t i = 0; i < k; ++i) {
            const std::size_t before = (i + k - 1) % k;
            const Eigen::Vector3d& into = edge[before];
            const Eigen::Vector3d& out = edge[i];
            const double scale = edge_length[before] * edge_length[i];
            // The sine is signed against the face normal: a square's corner gives 1, a reflex
            // corner a negative value. An edge of zero length gives 0 instead of a division by
            // zero.
            const double sine = scale > 0.0 ? into.cross(out).dot(normal) / scale : 0.0;
            const double shorter = std::min(edge_length[before], edge_length[i]);
            // Reflex and nearly straight corners are not watched, nor are corners with an edge
            // that is short beside the face's longest one.
            const bool watched =
                has_normal && sine >= fold_corner_sine && shorter >= fold_short_edge * longest;
            if (watched) {
                corners.watched.push_back(static_cast<int>(corners.vertex.size()));
                corners.watched_face.push_back(static_cast<int>(corners.normal.size()));
            }
            corners.vertex.push_back(f[i]);
            // The band starts at a fraction of the corner's own rest sine, so corners that are
            // sharp or flat at rest get a narrower band. The cap at 1 takes off rounding excess,
            // and 0 marks a corner that evaluate skips.
            corners.start.push_back(
                watched ? static_cast<float>(fold_barrier_fraction * std::min(sine, 1.0)) : 0.0f);
        }
        corners.normal.push_back(normal.cast<float>());
        corners.face_start.push_back(static_cast<int>(corners.vertex.size()));
    }
    return corners;
}

// Tells whether each watched corner still turns the same way about its face's rest normal. This is
// the sign test that evaluate makes before it returns infinity for a corner, here without any
// energy. With nothing watched the answer is true.
bool FoldCorners::keeps(const Eigen::VectorXd& x) const {
    const auto at = [&](int corner) {
        return x.segment<3>(3 *
                            static_cast<Eigen::Index>(vertex[static_cast<std::size_t>(corner)]));
    };
    for (std::size_t w = 0; w < watched.size(); ++w) {
        const int corner = watched[w];
        const std::size_t f = static_cast<std::size_t>(watched_face[w]);
        const int first = face_start[f];
        const int k = face_start[f + 1] - first;
        const int i = corner - first;
        const Eigen::Vector3d n = normal[f].cast<double>();
        const Eigen::Vector3d p = at(corner);
        // Neighbours wrap within the face: with first = 8 and k = 4, corner 8 has i = 0 and its
        // predecessor is 8 + 3 % 4 = 11.
        const Eigen::Vector3d into = p - at(first + (i + k - 1) % k);
        const Eigen::Vector3d out = at(first + (i + 1) % k) - p;
        if (!(into.cross(out).dot(n) > 0.0)) {  // NaN included
            return false;
        }
    }
    return true;
}

EdgeBarrierTerm::EdgeBarrierTerm(std::vector<GuardEdge> edges, EdgeBarrier barrier, double weight)
    : edges_(std::move(edges)), barrier_(barrier), weight_(weight) {}

void EdgeBarrierTerm::set_corners(FoldCorners corners) {
    corners_ = std::move(corners);
}

double EdgeBarrierTerm::shortest_ratio(const Eigen::VectorXd& x) const {
    // Starting from 1 means that a mesh whose edges are all at least as long as at rest reports 1.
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

double EdgeBarrierTerm::value(const Eigen::VectorXd& x, double w) const {
    return evaluate(x, w, nullptr);
}

double EdgeBarrierTerm::add_derivatives(const Eigen::VectorXd& x, double w, Assembly& out) const {
    return evaluate(x, w, &out);
}

// With a null out only the energy is found. An infinite result returns at once, so out may by then
// hold the contributions of earlier edges and corners and must not be used as a complete
// derivative.
double EdgeBarrierTerm::evaluate(const Eigen::VectorXd& x, double w, Assembly* out) const {
    const double floor = barrier_.floor;
    const double start = barrier_.start;
    const double turn_floor = barrier_.turn_floor;
    const double turn_start = barrier_.turn_start;
    constexpr double infinity = std::numeric_limits<double>::infinity();
    // b = weight t^2 with t = (start - q) / (q - floor): its first and second derivatives in q.
    const auto barrier_of = [](double weight) {
        // Needs to < q <= from. With weight 1, from 0.5, to 0.1 and q 0.3: gap = 0.2, t = 1, dt =
        // -10 and ddt = 100, so the value is 1, db = -20 and ddb = 400. At q = from both the value
        // and db are 0, so the energy joins the zero outside the band without a kink.
        return [weight](double q, double from, double to, double& db, double& ddb) {
            const double gap = q - to;
            const double t = (from - q) / gap;
            const double dt = -(from - to) / (gap * gap);
            const double ddt = 2.0 * (from - to) / (gap * gap * gap);
            db = weight * 2.0 * t * dt;
            ddb = weight * 2.0 * (dt * dt + t * ddt);
            return weight * t * t;
        };
    };
    const auto barrier = barrier_of(weight_);
    // With a positive fold_per_weight the turn and corner barriers scale with the closeness weight
    // w and fade along with it; otherwise they use the fixed weight. The length barrier does not
    // depend on w.
    const auto fold_barrier = barrier_of(
        barrier_.fold_per_weight > 0.0 ? weight_ * barrier_.fold_per_weight * w : weight_);
    // Adds gradient g (along b - a) and Hessian K (of the edge vector) of an edge's term.
    const auto add = [out](const GuardEdge& edge, const Eigen::Vector3d& g,
                           const Eigen::Matrix3d& K) { out->add_edge(edge.a, edge.b, g, K); };
    double sum = 0.0;
    for (std::size_t k = 0; k < edges_.size(); ++k) {
        const GuardEdge& edge = edges_[k];
        const Eigen::Vector3d e = x.segment<3>(3 * edge.b) - x.segment<3>(3 * edge.a);
        const double length = e.norm();
        const double q = length / edge.rest_length;
        // Written as a negation so that a NaN ratio enters the branch and reaches the infinity
        // below.
        if (!(q >= start)) {
            if (!(q > floor)) {  // NaN included
                return infinity;
            }
            double db = 0.0;
            double ddb = 0.0;
            sum += barrier(q, start, floor, db, ddb);
            if (out != nullptr) {
                const Eigen::Vector3d u = e / length;
                // Only the curvature along the edge is kept. The part left out has the sign of db,
                // which is not positive in the band, so dropping it keeps K positive semidefinite;
                // the gradient stays exact.
                const Eigen::Matrix3d K =
                    (ddb / (edge.rest_length * edge.rest_length)) * (u * u.transpose());
                add(edge, (db / edge.rest_length) * u, K);
            }
        }
        // The cosine of the turn, found only for an edge in the band (an edge of length 0 is
        // refused by a positive floor).
        const double along = e.dot(edge.direction);
        // Comparing against turn_start * length spares a division for edges outside the band. The
        // direction test is needed because a zero direction gives along = 0, which a positive
        // turn_start would take as a right-angle turn.
        if (along < turn_start * length && edge.direction.squaredNorm() > 0.0) {
            const double c = length > 0.0 ? along / length : 1.0;
            if (!(c > turn_floor)) {
                return infinity;
            }
            double db = 0.0;
            double ddb = 0.0;
            sum += fold_barrier(c, turn_start, turn_floor, db, ddb);
            if (out != nullptr) {
                // dc/de = (direction - c u) / length.
                const Eigen::Vector3d dc = (edge.direction - c * (e / length)) / length;
                add(edge, db * dc, ddb * (dc * dc.transpose()));
            }
        }
    }
    const FoldCorners& corners = corners_;
    // Adding 1 to f, not subtracting 1 from the size, keeps the loop from running when face_start
    // is empty, as the unsigned size would wrap around.
    for (std::size_t f = 0; f + 1 < corners.face_start.size(); ++f) {
        const int first = corners.face_start[f];
        const int k = corners.face_start[f + 1] - first;
        const Eigen::Vector3d n = corners.normal[f].cast<double>();
        const auto vertex_at = [&](int i) {
            return corners.vertex[static_cast<std::size_t>(first + (i % k))];
        };
        const auto position = [&](int i) {
            return Eigen::Vector3d(x.segment<3>(3 * static_cast<Eigen::Index>(vertex_at(i))));
        };
        // Corner i has u = p_i - p_(i-1) and v = p_(i+1) - p_i: each edge is found once, as
        // the v of one corner and the u of the next.
        Eigen::Vector3d p = position(0);
        // Starts as the closing edge, from the last corner to corner 0, which the first pass takes
        // as its u.
        Eigen::Vector3d v = p - position(k - 1);
        for (int i = 0; i < k; ++i) {
            const Eigen::Vector3d u = v;
            const Eigen::Vector3d next = position(i + 1);
            v = next - p;
            p = next;
            const double from = corners.start[static_cast<std::size_t>(first + i)];
            // The skip must come after v and p have moved on, or the next corner would get the
            // wrong incoming edge.
            if (from == 0.0) {
                continue;
            }
            // Taken along the rest normal, so tilting the face lowers it too, not just closing or
            // opening the corner.
            const double area = u.cross(v).dot(n);
            if (!(area > 0.0)) {  // NaN included
                return infinity;
            }
            // The sine area / (|u| |v|), found only for a corner in the band.
            const double uu = u.squaredNorm();
            const double vv = v.squaredNorm();
            // Both sides are positive, so comparing squares avoids the roots outside the band.
            // With from = 0.5, |u| = 2, |v| = 1 and area 0.8, 0.64 < 1 puts the corner in the
            // band; its sine is 0.4.
            if (!(area * area < from * from * uu * vv)) {
                continue;
            }
            const int vb = vertex_at(i + k - 1);
            const int vc = vertex_at(i);
            const int vn = vertex_at(i + 1);
            const double lu = std::sqrt(uu);
            const double lv = std::sqrt(vv);
            const double sine = area / (lu * lv);
            double db = 0.0;
            double ddb = 0.0;
            // The lower limit is 0, where the corner is about to fold over: from = 0.5 and sine =
            // 0.4 give t = 0.1 / 0.4 = 0.25, a cost of 0.0625 times the weight.
            sum += fold_barrier(sine, from, 0.0, db, ddb);
            if (out == nullptr) {
                continue;
            }
            // The sine's gradient in u and v, then in the three corners.
            const Eigen::Vector3d du = v.cross(n) / (lu * lv) - (sine / (lu * lu)) * u;
            const Eigen::Vector3d dv = n.cross(u) / (lu * lv) - (sine / (lv * lv)) * v;
            // Order: previous corner, corner, next corner. Moving the middle one lengthens u and
            // shortens v, hence du - dv. The three sum to zero, so shifting the whole corner costs
            // nothing.
            const Eigen::Vector3d g[3] = {-du, du - dv, dv};
            const int free[3] = {out->free_index[static_cast<std::size_t>(vb)],
                                 out->free_index[static_cast<std::size_t>(vc)],
                                 out->free_index[static_cast<std::size_t>(vn)]};
            for (int j = 0; j < 3; ++j) {
                // A negative index marks a fixed vertex, which has no unknowns.
                if (free[j] >= 0) {
                    out->gradient.segment<3>(3 * free[j]) += db * g[j];
                }
            }
            // Gauss-Newton: ddb g g^T, added pair by pair (each diagonal block once).
            const auto block = [&](int r, int c) {
                return Eigen::Matrix3d(ddb * (g[r] * g[c].transpose()));
            };
            Eigen::Matrix<double, 6, 6> H;
            H << block(0, 0), block(0, 1), block(1, 0), block(1, 1);
            out->add_pair(free[0], free[1], H);
            // The first pair already carried the diagonal blocks of corners 0 and 1, so this one
            // adds only that of corner 2, and the last pair none. Filling the zero blocks would
            // count that curvature twice.
            H << Eigen::Matrix3d::Zero(), block(1, 2), block(2, 1), block(2, 2);
            out->add_pair(free[1], free[2], H);
            H << Eigen::Matrix3d::Zero(), block(0, 2), block(2, 0), Eigen::Matrix3d::Zero();
            out->add_pair(free[0], free[2], H);
        }
    }
    return sum;
}

}  // namespace Fast
