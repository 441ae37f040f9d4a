// The surface that holds a run's vertices and the closest-point queries the design-keeping
// terms need.
//
// Surface is what the holds ask: the closest point of a surface to a point, with the normal
// there, starting from the foot the same point had before. Two kinds answer it: a triangle
// mesh (TriangleSurface, below), which is the input mesh or a reference mesh, and a NURBS
// surface (nurbs_surface.hpp).
//
// TriangleSurface is a polygon mesh as triangles: a triangle is kept as it is, a face of
// four or more corners is split into triangles around its centroid. No diagonal is preferred,
// so the triangulation does not depend on the corner a face starts at, and a face that is not
// planar is approximated symmetrically (for a quad, within a quarter of its diagonal distance).
//
// Every point of the triangulation (mesh vertices and face centroids) has a normal, the
// angle-weighted mean of its triangles' normals; a foot point's normal interpolates these
// barycentrically, so the tangent plane turns continuously over the surface instead of
// jumping at the triangles' edges.
//
// Closest points come from a bounding-volume hierarchy over the triangles (median splits,
// leaves of a few triangles): exact for any query, and close to constant time when the
// search starts from a hint, the triangle of the same vertex's previous foot point, whose
// distance prunes almost every node. A one-ring search would be cheaper still but wrong once
// a vertex has slid past its neighbours; the hierarchy is never wrong.
//
// Inputs: the input positions and faces, then query points (with a hint each, optionally).
// Outputs: the closest point of the surface, or of the open boundary's polyline, with the
// metric of the squared distance there; the holds of System take their feet from them.
#pragma once

#include <Eigen/Core>
#include <array>
#include <limits>
#include <vector>

#include "core/thread_pool.hpp"

namespace Fast {

// The closest point of the surface to a query point.
struct Foot {
    Eigen::Vector3d point = Eigen::Vector3d::Zero();
    // Unit interpolated normal at the point (zero where every nearby triangle is degenerate).
    Eigen::Vector3d normal = Eigen::Vector3d::Zero();
    int triangle = -1;  // of a triangle surface (-1 for a NURBS surface)
    // The surface parameters (u, v) of the point (NaN for a triangle surface).
    Eigen::Vector2d parameter = Eigen::Vector2d::Constant(std::numeric_limits<double>::quiet_NaN());
    double squared_distance = 0.0;
    // Of a NURBS surface: how many parameters the domain's bound holds, with the query point
    // beyond it (0: an inner foot, where the point is off the surface along the normal; 1:
    // on an edge, `edge` its unit tangent there; 2: at a corner).
    int bounds = 0;
    Eigen::Vector3d edge = Eigen::Vector3d::Zero();
};

// Where the search for a point's foot may start: the triangle or the parameters of its last
// foot, or nothing (a triangle of -1, parameters NaN).
struct Hint {
    int triangle = -1;
    Eigen::Vector2d parameter = Eigen::Vector2d::Constant(std::numeric_limits<double>::quiet_NaN());

    static Hint of(const Foot& foot) { return {foot.triangle, foot.parameter}; }
};

// Closest point of the triangle (a, b, c) to p, as barycentric weights of a, b, c. Exact for
// degenerate triangles too (then the closest point of their edges).
Eigen::Vector3d closest_on_triangle(const Eigen::Vector3d& p, const Eigen::Vector3d& a,
                                    const Eigen::Vector3d& b, const Eigen::Vector3d& c);

// A surface that answers closest-point queries; safe to query from several threads at once.
class Surface {
  public:
    Surface() = default;
    Surface(const Surface&) = delete;
    Surface& operator=(const Surface&) = delete;
    virtual ~Surface() = default;

    // The closest point of the surface to p (a squared distance of +infinity for an empty
    // surface). `hint` is the point's last foot: on a triangle surface it only speeds the
    // search up; on a NURBS surface it is the start of a local search.
    virtual Foot closest(const Eigen::Vector3d& p, const Hint& hint) const = 0;
    Foot closest(const Eigen::Vector3d& p) const { return closest(p, Hint{}); }
};

class TriangleSurface final : public Surface {
  public:
    // `positions` and `faces` as the run takes them (faces of three or more corners).
    TriangleSurface(const std::vector<Eigen::Vector3d>& positions,
                    const std::vector<std::vector<int>>& faces);

    int triangle_count() const { return static_cast<int>(triangles_.size()); }
    // A triangle that touches mesh vertex v (-1 for a vertex of no face): the start of the
    // search for a point that was at v.
    int triangle_at_vertex(int v) const { return vertex_triangle_[static_cast<std::size_t>(v)]; }

    using Surface::closest;
    Foot closest(const Eigen::Vector3d& p, const Hint& hint) const override;
    // The same with a triangle (or -1) as the hint.
    Foot closest(const Eigen::Vector3d& p, int hint) const;

  private:
    struct Node {
        Eigen::Vector3d low;
        Eigen::Vector3d high;
        int first;   // leaf: first triangle in order_; inner: the first child
        int count;   // triangles in a leaf, 0 for an inner node
        int second;  // inner: the second child
    };
    int build(int first, int count, std::vector<Eigen::Vector3d>& centre);
    // Squared distance to the triangle and, when it beats `best`, the foot.
    void visit(const Eigen::Vector3d& p, int t, Foot& best) const;

    std::vector<Eigen::Vector3d> points_;   // mesh vertices, then face centroids
    std::vector<Eigen::Vector3d> normals_;  // per point
    std::vector<std::array<int, 3>> triangles_;
    std::vector<int> vertex_triangle_;
    std::vector<int> order_;  // triangles in leaf order
    std::vector<Node> nodes_;
};

// Distance of every point to the surface (on the pool's threads).
std::vector<double> distances_to(const Surface& surface, const std::vector<Eigen::Vector3d>& points,
                                 Diff::ThreadPool& pool);

// The open boundary of the input: the edges that belong to exactly one face, as segments.
// A foot point comes with the Gauss-Newton metric of the squared distance to the polyline
// there: I - d d^T (d the segment's direction) inside a segment, where the distance is that
// to the segment's line, and I at a vertex of the polyline, where it is that to the vertex.
// The squared distance has a continuous gradient across the polyline's vertices, so a
// vertex held by it slides through them; a tangent interpolated between segments instead
// would let it leave the polyline at every kink, by more the stiffer it is held.
class BoundaryCurve {
  public:
    static constexpr double default_corner_angle = 0.5235987755982988;  // 30 degrees

    BoundaryCurve(const std::vector<Eigen::Vector3d>& positions,
                  const std::vector<std::vector<int>>& faces,
                  double corner_angle = default_corner_angle);

    struct CurveFoot {
        Eigen::Vector3d point = Eigen::Vector3d::Zero();
        Eigen::Matrix3d metric = Eigen::Matrix3d::Identity();
        double squared_distance = 0.0;
    };

    bool empty() const { return segments_.empty(); }
    // Vertices on a boundary edge, in increasing order.
    const std::vector<int>& vertices() const { return vertices_; }
    // Boundary vertices where the curve has no single direction: not exactly two boundary
    // edges, or a turn sharper than the corner angle (radians) between them. A vertex
    // sliding along the curve would round such a corner off, so sliding keeps them in place.
    const std::vector<int>& corners() const { return corners_; }

    CurveFoot closest(const Eigen::Vector3d& p) const;
    // The foot of p on the arc of boundary vertex v (one with two boundary edges, not a
    // corner): the parabola through v and its two neighbours along the curve, parametrised by
    // the distance along its chords. The arc is smooth, so a vertex held to it meets no kink
    // where the hold's metric jumps (the polyline has one at every vertex, and each sliding
    // vertex starts on one), and its foot moves smoothly with it: the hold's energy has a
    // unique minimiser near the input wherever a pull towards the input point holds the
    // vertex along the arc. Between v and a neighbour the arc bulges from the polyline's
    // edge by about a quarter of the edge's length times the turn at v (radians). The
    // metric is I - t t^T, t the arc's tangent at the foot.
    CurveFoot closest_on_arc(int v, const Eigen::Vector3d& p) const;

  private:
    void find_corners(double corner_angle);

    // Per mesh vertex its two neighbours along the curve (-1: none).
    std::vector<std::array<int, 2>> neighbour_;

    std::vector<std::array<int, 2>> segments_;
    std::vector<Eigen::Vector3d> positions_;
    std::vector<int> edge_count_;  // boundary edges per mesh vertex
    std::vector<int> vertices_;
    std::vector<int> corners_;
};

}  // namespace Fast
