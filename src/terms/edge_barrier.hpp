// edge_barrier.hpp: the edge guard, the term that keeps every face edge from collapsing.
//
// GuardEdge         a face edge, its input length and its input direction.
// make_guard_edges  every distinct edge of every face, with its input length and direction.
// FoldCorners       the face corners the guard keeps from turning over (folding the face),
//                   with their face's input normal; make_fold_corners makes them.
// EdgeBarrier       where the guard starts and its floor, as fractions of an edge's length
//                   and as cosines of the angle an edge turns by from its input direction.
// EdgeBarrierTerm   the guard's energy (below) as a term: its value, and its gradient and
//                   Hessian added into an Assembly; +infinity once an edge is at or below
//                   the length floor or has turned to the direction floor, or a watched
//                   corner has turned over.
//
// Inputs: the faces and the input positions (for the edges and corners), the barrier, the
// weight 1 / W (W the number of windows), then per evaluation positions x (3n,
// vertex-major). Outputs: the guard edges and corners; the energy and its derivatives; the
// shortest edge over its input length.
#pragma once

#include <Eigen/Core>
#include <cstdint>
#include <vector>

#include "terms/term.hpp"

namespace Fast {

// A face edge, its length in the input and its unit direction from a to b there (zero: not
// watched): the guard keeps every edge longer than a fraction of its length, and turned by
// less than an angle from its direction.
struct GuardEdge {
    int a;
    int b;
    double rest_length;
    Eigen::Vector3d direction = Eigen::Vector3d::Zero();
};
// An edge shorter than this fraction of the longest edge at either of its ends, and a corner
// with such an edge (of the longest edge of its face), is too short for its direction to
// count: its vertices move by far more than its length as the faces around become planar,
// and it may turn any way without folding anything but itself.
inline constexpr double fold_short_edge = 1e-3;
// Every distinct edge of every face (triangles included), with its rest length and direction
// (zero for an edge that is too short, see fold_short_edge).
std::vector<GuardEdge> make_guard_edges(const std::vector<std::vector<int>>& faces,
                                        const std::vector<Eigen::Vector3d>& rest_positions);

// A face folds (turns inside out, or crosses itself into a bow-tie) where one of its corners
// turns over: the cross product of the corner's two edges turns against the face's normal.
// The corners watched are those whose sine of their angle, signed by the face's input
// (Newell) normal, is at least `fold_corner_sine` in the input; a corner nearly straight in
// the input may turn over without folding its face. Per face its corners' vertices, per
// corner the sine below which the guard's barrier holds it (0: not watched), and per face
// the input normal (single precision: only its sign against a cross product counts).
inline constexpr double fold_corner_sine = 0.1;
// A watched corner of input sine s0 is held once its sine is below this fraction of s0.
inline constexpr double fold_barrier_fraction = 0.25;
struct FoldCorners {
    std::vector<int> face_start;          // faces' first corners, and the end
    std::vector<int> vertex;              // the corners' vertices, face by face
    std::vector<float> start;             // per corner
    std::vector<Eigen::Vector3f> normal;  // per face
    std::vector<int> watched;             // the watched corners (start above 0), in order
    std::vector<int> watched_face;        // per watched corner, its face
    // Whether no watched corner of x has turned over.
    bool keeps(const Eigen::VectorXd& x) const;
};
// The corners of every face of three or more corners; none are watched in a face without an
// input normal.
FoldCorners make_fold_corners(const std::vector<std::vector<int>>& faces,
                              const std::vector<Eigen::Vector3d>& rest_positions);

// The edge guard. An edge shorter than `start` times its rest length pays
//     (1 / W) * ((start - q) / (q - floor))^2,   q = length / rest length,
// which is 0 with a zero slope at `start` and grows without bound towards `floor`; an edge
// at or below `floor` makes the energy +infinity. The planarity of a window looks only at its
// edge directions, so without the guard the energy can lower itself by collapsing an edge;
// with it the energy is unchanged while every edge keeps more than `start` of its length.
// Both are fractions of an edge's input length, as Settings::edge_floor and
// Settings::barrier_start (fast/settings.hpp) are.
//
// Alike for its direction: an edge whose cosine c between its direction and its input one is
// below `turn_start` pays (1 / W) * ((turn_start - c) / (c - turn_floor))^2, and one at or
// below `turn_floor` makes the energy +infinity. A watched corner (FoldCorners) whose sine s
// is below its start pays (1 / W) * ((start - s) / s)^2, and one turned over (s at most 0)
// makes the energy +infinity. A step of the Newton run is judged at its end only: without this
// guard a vertex can step past its neighbour in one step, and the reversed edge is as planar as
// before.
//
// With `fold_per_weight` above 0 the direction and corner terms pay that times the closeness
// weight w times the above: they fall with w as the closeness does, so that the path of
// minimisers keeps its shape as w falls (the faces go on becoming planar at the pace of the
// weight, and the run settles), while their floors hold at every weight.
struct EdgeBarrier {
    double floor = 0.2;
    double start = 0.35;
    double turn_floor = 0.0;
    double turn_start = 0.5;
    double fold_per_weight = 0.0;
};

class EdgeBarrierTerm final : public Term {
  public:
    EdgeBarrierTerm(std::vector<GuardEdge> edges, EdgeBarrier barrier, double weight);

    const std::vector<GuardEdge>& edges() const { return edges_; }
    // The corners kept from turning over; none unless set.
    void set_corners(FoldCorners corners);
    // The shortest edge over its rest length (1 without guard edges).
    double shortest_ratio(const Eigen::VectorXd& x) const;

    // The closeness weight w scales the direction and corner terms (EdgeBarrier::fold_per_weight).
    double value(const Eigen::VectorXd& x, double w) const override;
    // Its Hessian leaves out the part across the edge, which is negative semi-definite.
    // Returns +infinity, with the derivatives added in part, once an edge is at or below a
    // floor or a watched corner has turned over. The direction's Hessian is its Gauss-Newton
    // part (positive semi-definite).
    double add_derivatives(const Eigen::VectorXd& x, double w, Assembly& out) const override;

  private:
    // The energy; with `out` given, also adds its derivatives.
    double evaluate(const Eigen::VectorXd& x, double w, Assembly* out) const;

    std::vector<GuardEdge> edges_;
    FoldCorners corners_;
    EdgeBarrier barrier_;
    double weight_;
};

}  // namespace Fast
