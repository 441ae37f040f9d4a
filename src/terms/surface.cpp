/*
 * Answers closest-point queries on a triangulated mesh and on its open boundary. The constructors
 * do the preparation: faces become triangles, points get normals, and build arranges the triangles
 * in a tree of boxes. A query then only reads that state: closest walks the tree and hands
 * candidates to visit, which keeps the best foot so far. The boundary curve does not use the tree;
 * it scans its segments or runs a Newton search on a vertex's local parabola, which needs the
 * neighbours stored by find_corners.
 */
#include "terms/surface.hpp"

#include <Eigen/Geometry>
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <utility>

#include "core/topology.hpp"
#include "diff/diagnostics.hpp"

namespace Fast {
namespace {

// Most triangles a leaf may hold. A range of 9 splits into 4 and 5, and the 5 again into 2 and 3.
constexpr int leaf_size = 4;

// Closest point of the segment a-b to p, as the weight t of b (a + t (b - a)).
double closest_on_segment(const Eigen::Vector3d& p, const Eigen::Vector3d& a,
                          const Eigen::Vector3d& b) {
    const Eigen::Vector3d ab = b - a;
    const double length = ab.squaredNorm();
    // Negated so that a NaN length lands here too; a segment of no length is represented by its
    // point a.
    if (!(length > 0.0)) {
        return 0.0;
    }
    // With a = (0,0,0), b = (4,0,0) and p = (5,1,0) the ratio is 20 / 16 = 1.25, clamped to 1, the
    // end b.
    return std::clamp((p - a).dot(ab) / length, 0.0, 1.0);
}

// Squared distance from p to the box, zero inside, so it compares directly with a foot's
// squared_distance. On an axis with low 0, high 2 and p at 5 the candidates are -5, 3 and 0, which
// leaves 3.
double box_distance(const Eigen::Vector3d& p, const Eigen::Vector3d& low,
                    const Eigen::Vector3d& high) {
    const Eigen::Vector3d d = (low - p).cwiseMax(p - high).cwiseMax(0.0);
    return d.squaredNorm();
}

// The angle at corner a of the triangle (a, b, c), 0 for a degenerate corner.
double corner_angle(const Eigen::Vector3d& a, const Eigen::Vector3d& b, const Eigen::Vector3d& c) {
    const Eigen::Vector3d u = b - a;
    const Eigen::Vector3d v = c - a;
    const double s = u.cross(v).norm();
    const double t = u.dot(v);
    // Both values carry the same factor, the product of the edge lengths, so atan2 needs no
    // normalising and stays accurate near 0 and pi. Only when both vanish is there no angle.
    return s > 0.0 || t != 0.0 ? std::atan2(s, t) : 0.0;
}

}  // namespace

Eigen::Vector3d closest_on_triangle(const Eigen::Vector3d& p, const Eigen::Vector3d& a,
                                    const Eigen::Vector3d& b, const Eigen::Vector3d& c) {
    // The Voronoi regions of the corners and edges first, then the interior (Ericson,
    // Real-Time Collision Detection, 5.1.5).
    const Eigen::Vector3d ab = b - a;
    const Eigen::Vector3d ac = c - a;
    const Eigen::Vector3d ap = p - a;
    const double d1 = ab.dot(ap);
    const double d2 = ac.dot(ap);
    // p lies behind a along both edges, so no point of the triangle is nearer than a.
    if (d1 <= 0.0 && d2 <= 0.0) {
        return {1.0, 0.0, 0.0};
    }
    const Eigen::Vector3d bp = p - b;
    const double d3 = ab.dot(bp);
    const double d4 = ac.dot(bp);
    if (d3 >= 0.0 && d4 <= d3) {
        return {0.0, 1.0, 0.0};
    }
    // vc, and vb and va below, are the unnormalised barycentric weights of c, b and a for p's
    // projection onto the plane; a weight of zero or less puts the projection on or beyond the
    // opposite edge.
    const double vc = d1 * d4 - d3 * d2;
    // d1 - d3 is the squared length of ab, so the last test keeps a zero-length edge from dividing
    // by zero. For a = (0,0,0), b = (4,0,0), c = (0,4,0) and p = (1,-1,0), d1 = 4, d3 = -12 and vc
    // = -64, so v = 4 / 16 = 0.25.
    if (vc <= 0.0 && d1 >= 0.0 && d3 <= 0.0 && d1 - d3 > 0.0) {
        const double v = d1 / (d1 - d3);
        return {1.0 - v, v, 0.0};
    }
    const Eigen::Vector3d cp = p - c;
    const double d5 = ab.dot(cp);
    const double d6 = ac.dot(cp);
    if (d6 >= 0.0 && d5 <= d6) {
        return {0.0, 0.0, 1.0};
    }
    const double vb = d5 * d2 - d1 * d6;
    if (vb <= 0.0 && d2 >= 0.0 && d6 <= 0.0 && d2 - d6 > 0.0) {
        const double w = d2 / (d2 - d6);
        return {1.0 - w, 0.0, w};
    }
    const double va = d3 * d6 - d5 * d4;
    // The two differences are p's progress along bc measured from b and from c; their sum is the
    // squared length of bc.
    if (va <= 0.0 && d4 - d3 >= 0.0 && d5 - d6 >= 0.0 && (d4 - d3) + (d5 - d6) > 0.0) {
        const double w = (d4 - d3) / ((d4 - d3) + (d5 - d6));
        return {0.0, 1.0 - w, w};
    }
    // In exact arithmetic this is the squared length of ab x ac, so it vanishes for a triangle
    // without area, and rounding can even make it negative. Such a sum cannot normalise the
    // weights, and the edges decide instead.
    const double sum = va + vb + vc;
    if (sum > 0.0 && std::isfinite(sum)) {
        const double v = vb / sum;
        const double w = vc / sum;
        return {1.0 - v - w, v, w};
    }
    // A degenerate triangle (its corners on one line): the closest point of its edges.
    Eigen::Vector3d best(1.0, 0.0, 0.0);
    // If no distance compares as smaller, as with NaN coordinates, the weights stay at corner a.
    double best_distance = std::numeric_limits<double>::infinity();
    const Eigen::Vector3d* corner[3] = {&a, &b, &c};
    for (int e = 0; e < 3; ++e) {
        const int i = e;
        const int j = (e + 1) % 3;
        const double t = closest_on_segment(p, *corner[i], *corner[j]);
        const double distance = (p - ((1.0 - t) * *corner[i] + t * *corner[j])).squaredNorm();
        if (distance < best_distance) {
            best_distance = distance;
            best.setZero();
            best(i) = 1.0 - t;
            best(j) = t;
        }
    }
    return best;
}

// Centroids are appended behind the mesh vertices, so the indices in the faces stay valid, while
// vertex_triangle_ is sized for the mesh vertices alone.
TriangleSurface::TriangleSurface(const std::vector<Eigen::Vector3d>& positions,
                                 const std::vector<std::vector<int>>& faces)
    : points_(positions), vertex_triangle_(positions.size(), -1) {
    for (const std::vector<int>& f : faces) {
        const int l = static_cast<int>(f.size());
        if (l < 3) {
            continue;
        }
        if (l == 3) {
            triangles_.push_back({f[0], f[1], f[2]});
            continue;
        }
        Eigen::Vector3d centre = Eigen::Vector3d::Zero();
        for (const int v : f) {
            centre += positions[static_cast<std::size_t>(v)];
        }
        // In a mesh of four vertices the quad 0 1 2 3 gets centroid 4 and the triangles (0,1,4),
        // (1,2,4), (2,3,4) and (3,0,4), which keep the face's orientation.
        const int c = static_cast<int>(points_.size());
        points_.push_back(centre / static_cast<double>(l));
        for (int i = 0; i < l; ++i) {
            triangles_.push_back(
                {f[static_cast<std::size_t>(i)], f[static_cast<std::size_t>((i + 1) % l)], c});
        }
    }
    // This has to wait until all centroids are in points_, because they receive normals too.
    normals_.assign(points_.size(), Eigen::Vector3d::Zero());
    for (std::size_t t = 0; t < triangles_.size(); ++t) {
        const std::array<int, 3>& tri = triangles_[t];
        const Eigen::Vector3d& a = points_[static_cast<std::size_t>(tri[0])];
        const Eigen::Vector3d& b = points_[static_cast<std::size_t>(tri[1])];
        const Eigen::Vector3d& c = points_[static_cast<std::size_t>(tri[2])];
        const Eigen::Vector3d n = (b - a).cross(c - a);
        const double length = n.norm();
        // A triangle without area has no direction to add, but it stays in the search and can
        // still be a vertex's triangle.
        if (length > 0.0) {
            const Eigen::Vector3d unit = n / length;
            // Weighting by angle makes the normal independent of how a flat region is cut: one
            // corner of 90 degrees counts as much as two of 45 in the same plane.
            normals_[static_cast<std::size_t>(tri[0])] += corner_angle(a, b, c) * unit;
            normals_[static_cast<std::size_t>(tri[1])] += corner_angle(b, c, a) * unit;
            normals_[static_cast<std::size_t>(tri[2])] += corner_angle(c, a, b) * unit;
        }
        for (const int v : tri) {
            // The first triangle in list order is kept; centroid indices lie past the end and are
            // passed over.
            if (static_cast<std::size_t>(v) < vertex_triangle_.size() &&
                vertex_triangle_[static_cast<std::size_t>(v)] < 0) {
                vertex_triangle_[static_cast<std::size_t>(v)] = static_cast<int>(t);
            }
        }
    }
    for (Eigen::Vector3d& n : normals_) {
        const double length = n.norm();
        n = length > 0.0 ? Eigen::Vector3d(n / length) : Eigen::Vector3d::Zero();
    }

    const int count = static_cast<int>(triangles_.size());
    order_.resize(static_cast<std::size_t>(count));
    std::vector<Eigen::Vector3d> centre(static_cast<std::size_t>(count));
    for (int t = 0; t < count; ++t) {
        order_[static_cast<std::size_t>(t)] = t;
        const std::array<int, 3>& tri = triangles_[static_cast<std::size_t>(t)];
        centre[static_cast<std::size_t>(t)] =
            (points_[static_cast<std::size_t>(tri[0])] + points_[static_cast<std::size_t>(tri[1])] +
             points_[static_cast<std::size_t>(tri[2])]) /
            3.0;
    }
    if (count > 0) {
        // Only an estimate: 10 triangles reserve 6 nodes but need 7. The vector may therefore
        // reallocate during build, which is why build addresses nodes by index and holds no
        // reference across its recursive calls.
        nodes_.reserve(static_cast<std::size_t>(2 * (count / leaf_size + 1)));
        build(0, count, centre);
    }
}

// Builds the subtree over order_[first, first + count), permuting that range in place, and returns
// its node index. The node's slot is taken before its children's, so the root is node 0, where
// closest starts.
int TriangleSurface::build(int first, int count, std::vector<Eigen::Vector3d>& centre) {
    const int index = static_cast<int>(nodes_.size());
    nodes_.push_back({Eigen::Vector3d::Zero(), Eigen::Vector3d::Zero(), 0, 0, -1});
    // The box starts inverted, so the first point sets both ends. It must enclose whole triangles
    // and not just their centres, or closest could skip a node that holds the nearest point.
    Eigen::Vector3d low = Eigen::Vector3d::Constant(std::numeric_limits<double>::infinity());
    Eigen::Vector3d high = -low;
    for (int i = first; i < first + count; ++i) {
        for (const int v :
             triangles_[static_cast<std::size_t>(order_[static_cast<std::size_t>(i)])]) {
            low = low.cwiseMin(points_[static_cast<std::size_t>(v)]);
            high = high.cwiseMax(points_[static_cast<std::size_t>(v)]);
        }
    }
    if (count <= leaf_size) {
        nodes_[static_cast<std::size_t>(index)] = {low, high, first, count, -1};
        return index;
    }
    // Split at the median centre along the longest side of the centres' box.
    Eigen::Vector3d centre_low = Eigen::Vector3d::Constant(std::numeric_limits<double>::infinity());
    Eigen::Vector3d centre_high = -centre_low;
    for (int i = first; i < first + count; ++i) {
        const Eigen::Vector3d& c =
            centre[static_cast<std::size_t>(order_[static_cast<std::size_t>(i)])];
        centre_low = centre_low.cwiseMin(c);
        centre_high = centre_high.cwiseMax(c);
    }
    int axis = 0;
    (centre_high - centre_low).maxCoeff(&axis);
    // Here count is at least 5, so neither half is empty and the recursion ends, even when all the
    // centres coincide.
    const int half = count / 2;
    const auto begin = order_.begin() + first;
    // Equal coordinates are ordered by triangle number, so which triangles go left is well
    // defined; the order inside each half does not matter.
    std::nth_element(begin, begin + half, begin + count, [&](int s, int t) {
        const double cs = centre[static_cast<std::size_t>(s)](axis);
        const double ct = centre[static_cast<std::size_t>(t)](axis);
        return cs < ct || (cs == ct && s < t);
    });
    const int left = build(first, half, centre);
    const int right = build(first + half, count - half, centre);
    // The children's indices are known only now; a count of 0 is what tells closest that this is
    // an inner node.
    nodes_[static_cast<std::size_t>(index)] = {low, high, left, 0, right};
    return index;
}

void TriangleSurface::visit(const Eigen::Vector3d& p, int t, Foot& best) const {
    const std::array<int, 3>& tri = triangles_[static_cast<std::size_t>(t)];
    const Eigen::Vector3d& a = points_[static_cast<std::size_t>(tri[0])];
    const Eigen::Vector3d& b = points_[static_cast<std::size_t>(tri[1])];
    const Eigen::Vector3d& c = points_[static_cast<std::size_t>(tri[2])];
    const Eigen::Vector3d w = closest_on_triangle(p, a, b, c);
    const Eigen::Vector3d q = w(0) * a + w(1) * b + w(2) * c;
    const double distance = (p - q).squaredNorm();
    // Equal distances, as on an edge shared by two triangles, go to the lower triangle number and
    // not to whichever was visited first.
    if (distance < best.squared_distance ||
        (distance == best.squared_distance && t < best.triangle)) {
        best.point = q;
        best.triangle = t;
        best.squared_distance = distance;
        // On a shared edge the third weight is zero, so the triangles on both sides blend the same
        // two point normals and agree.
        const Eigen::Vector3d n = w(0) * normals_[static_cast<std::size_t>(tri[0])] +
                                  w(1) * normals_[static_cast<std::size_t>(tri[1])] +
                                  w(2) * normals_[static_cast<std::size_t>(tri[2])];
        const double length = n.norm();
        best.normal = length > 0.0 ? Eigen::Vector3d(n / length) : Eigen::Vector3d::Zero();
    }
}

// Only the triangle of the hint matters here; its parameters are ignored.
Foot TriangleSurface::closest(const Eigen::Vector3d& p, const Hint& hint) const {
    return closest(p, hint.triangle);
}

Foot TriangleSurface::closest(const Eigen::Vector3d& p, int hint) const {
    Foot best;
    best.squared_distance = std::numeric_limits<double>::infinity();
    if (nodes_.empty()) {
        return best;
    }
    // Visiting the hint first merely sets a tight bound. The walk still starts at the root, so a
    // stale hint costs time but does not change the distance found, and one out of range is
    // ignored.
    if (hint >= 0 && hint < triangle_count()) {
        visit(p, hint, best);
    }
    // Depth first, the nearer child first; a node no nearer than the best foot is skipped.
    int stack[128];
    // Each inner node replaces itself by two entries, so the stack holds at most one entry more
    // than the tree's depth. Halving an int count gives little more than 30 levels, far below 128.
    int top = 0;
    stack[top++] = 0;
    while (top > 0) {
        const Node& node = nodes_[static_cast<std::size_t>(stack[--top])];
        // A box at exactly the best distance is still entered, since it may hold an equally near
        // triangle with a lower number.
        if (box_distance(p, node.low, node.high) > best.squared_distance) {
            continue;
        }
        if (node.count > 0) {
            for (int i = node.first; i < node.first + node.count; ++i) {
                visit(p, order_[static_cast<std::size_t>(i)], best);
            }
            continue;
        }
        const int left = node.first;
        const int second = node.second;
        const double dl = box_distance(p, nodes_[static_cast<std::size_t>(left)].low,
                                       nodes_[static_cast<std::size_t>(left)].high);
        const double dr = box_distance(p, nodes_[static_cast<std::size_t>(second)].low,
                                       nodes_[static_cast<std::size_t>(second)].high);
        // The child pushed last is popped first, so the nearer one tightens the bound before the
        // other is tested.
        if (dl <= dr) {
            stack[top++] = second;
            stack[top++] = left;
        } else {
            stack[top++] = left;
            stack[top++] = second;
        }
    }
    return best;
}

std::vector<double> distances_to(const Surface& surface, const std::vector<Eigen::Vector3d>& points,
                                 Diff::ThreadPool& pool) {
    std::vector<double> out(points.size(), 0.0);
    // Each range has its own hint and writes only its own entries of out, so the threads share no
    // mutable state here.
    pool.parallel_for(static_cast<int64_t>(points.size()), [&](int64_t begin, int64_t end) {
        Hint hint;  // neighbouring points in the list are often near each other
        for (int64_t i = begin; i < end; ++i) {
            const Foot foot = surface.closest(points[static_cast<std::size_t>(i)], hint);
            // The triangle only: a start for a local search on a NURBS surface would have to
            // be near the point, and the list's neighbour need not be.
            hint.triangle = foot.triangle;
            out[static_cast<std::size_t>(i)] = std::sqrt(foot.squared_distance);
        }
    });
    return out;
}

BoundaryCurve::BoundaryCurve(const std::vector<Eigen::Vector3d>& positions,
                             const std::vector<std::vector<int>>& faces, double corner_angle)
    : positions_(positions), edge_count_(positions.size(), 0) {
    segments_ = boundary_edges(faces);
    for (const std::array<int, 2>& s : segments_) {
        ++edge_count_[static_cast<std::size_t>(s[0])];
        ++edge_count_[static_cast<std::size_t>(s[1])];
    }
    // Walking the vertices by number makes vertices_ increasing and free of duplicates;
    // find_corners needs it and edge_count_ complete.
    for (std::size_t v = 0; v < positions.size(); ++v) {
        if (edge_count_[v] > 0) {
            vertices_.push_back(static_cast<int>(v));
        }
    }
    find_corners(corner_angle);
}

// Besides listing the corners this fills neighbour_, which closest_on_arc reads later.
void BoundaryCurve::find_corners(double corner_angle) {
    neighbour_.assign(positions_.size(), {-1, -1});
    std::vector<std::array<int, 2>>& neighbour = neighbour_;
    for (const std::array<int, 2>& s : segments_) {
        for (int k = 0; k < 2; ++k) {
            // The first edge fills slot 0 and later ones slot 1, overwriting it. A vertex with
            // more than two edges thus loses neighbours, but the count test below makes it a
            // corner before the slots are read.
            std::array<int, 2>& slot = neighbour[static_cast<std::size_t>(s[k])];
            (slot[0] < 0 ? slot[0] : slot[1]) = s[1 - k];
        }
    }
    const double limit = std::cos(corner_angle);
    std::vector<int>& out = corners_;
    for (const int v : vertices_) {
        const std::size_t i = static_cast<std::size_t>(v);
        if (edge_count_[i] != 2) {
            out.push_back(v);
            continue;
        }
        // Both vectors run the same way along the curve. Swapping the two neighbours swaps and
        // negates them, which leaves the dot product and so the result unchanged.
        const Eigen::Vector3d in =
            positions_[i] - positions_[static_cast<std::size_t>(neighbour[i][0])];
        const Eigen::Vector3d on =
            positions_[static_cast<std::size_t>(neighbour[i][1])] - positions_[i];
        const double li = in.norm();
        const double lo = on.norm();
        // At the default 30 degrees the limit is about 0.866: a turn of 20 degrees has cosine 0.94
        // and passes, a right angle has 0 and is a corner. A zero-length edge also makes a corner,
        // which keeps such vertices away from the divisions in closest_on_arc.
        if (!(li > 0.0 && lo > 0.0) || in.dot(on) < limit * li * lo) {
            out.push_back(v);
        }
    }
}

// Tests every segment, so the cost grows with the boundary's length; on a tie the earlier segment
// stays, and without segments the squared distance is infinity.
BoundaryCurve::CurveFoot BoundaryCurve::closest(const Eigen::Vector3d& p) const {
    CurveFoot best;
    best.squared_distance = std::numeric_limits<double>::infinity();
    for (const std::array<int, 2>& s : segments_) {
        const Eigen::Vector3d& a = positions_[static_cast<std::size_t>(s[0])];
        const Eigen::Vector3d& b = positions_[static_cast<std::size_t>(s[1])];
        const double t = closest_on_segment(p, a, b);
        const Eigen::Vector3d q = (1.0 - t) * a + t * b;
        const double distance = (p - q).squaredNorm();
        if (distance < best.squared_distance) {
            best.squared_distance = distance;
            best.point = q;
            const Eigen::Vector3d d = b - a;
            const double length = d.norm();
            // A clamped t means the foot is an end point, which resists motion in every direction.
            // Inside, motion along the segment is free: for u = (1,0,0) the metric is diag(0,1,1).
            if (t > 0.0 && t < 1.0 && length > 0.0) {
                const Eigen::Vector3d u = d / length;
                best.metric = Eigen::Matrix3d::Identity() - u * u.transpose();
            } else {
                best.metric = Eigen::Matrix3d::Identity();
            }
        }
    }
    return best;
}

BoundaryCurve::CurveFoot BoundaryCurve::closest_on_arc(int v, const Eigen::Vector3d& p) const {
    const std::size_t i = static_cast<std::size_t>(v);
    // With any other count a neighbour slot may be -1 or hold just one of several neighbours. Both
    // edges also need a positive length, as the divisions below rely on it.
    DIFF_ASSERT(edge_count_[i] == 2);
    const Eigen::Vector3d& mid = positions_[i];
    const Eigen::Vector3d before = positions_[static_cast<std::size_t>(neighbour_[i][0])] - mid;
    const Eigen::Vector3d after = positions_[static_cast<std::size_t>(neighbour_[i][1])] - mid;
    // c(s) = mid + s a + s^2 b through the neighbours at s = -l0 and s = l1.
    const double l0 = before.norm();
    const double l1 = after.norm();
    // Solves c(-l0) = before and c(l1) = after, taken relative to mid. For before = (-1,0,0) and
    // after = (0,1,0) both lengths are 1, so b = (-0.5,0.5,0) and a = (0.5,0.5,0); on a straight
    // curve b is zero.
    const Eigen::Vector3d b = (after / l1 + before / l0) / (l0 + l1);
    const Eigen::Vector3d a = (after - l1 * l1 * b) / l1;
    // The closest parameter: (c(s) - p) . c'(s) = 0 by Newton's method from the tangent's
    // projection, kept within the two edges' span (the edge guard keeps the vertex there).
    const Eigen::Vector3d d = p - mid;
    const double aa = a.squaredNorm();
    double s = aa > 0.0 ? d.dot(a) / aa : 0.0;
    for (int k = 0; k < 8; ++k) {
        const Eigen::Vector3d r = s * a + s * s * b - d;
        const Eigen::Vector3d tangent = a + 2.0 * s * b;
        const double slope = r.dot(tangent);
        // slope and curve are half the first and second derivatives of the squared distance in s.
        const double curve = tangent.squaredNorm() + 2.0 * r.dot(b);
        // Where the squared distance is not convex a Newton step could head for a maximum, so the
        // search keeps the s it has.
        if (!(curve > 0.0)) {
            break;
        }
        // With l0 = 1 and l1 = 3 the clamp holds s within [-2, 6].
        const double next = std::clamp(s - slope / curve, -2.0 * l0, 2.0 * l1);
        // An exact repeat means a fixed point or a step held at the clamp; otherwise the search
        // ends after eight rounds.
        if (next == s) {
            break;
        }
        s = next;
    }
    CurveFoot foot;
    foot.point = mid + s * a + s * s * b;
    // Evaluated again because the loop's tangent belongs to the s before its last step, while the
    // metric must match the foot point.
    const Eigen::Vector3d tangent = a + 2.0 * s * b;
    const double length = tangent.norm();
    if (length > 0.0 && std::isfinite(length)) {
        const Eigen::Vector3d t = tangent / length;
        foot.metric = Eigen::Matrix3d::Identity() - t * t.transpose();
    }  // else the identity: held to the foot point itself
    foot.squared_distance = (p - foot.point).squaredNorm();
    return foot;
}

}  // namespace Fast
