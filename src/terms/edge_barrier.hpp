// edge_barrier.hpp: the edge guard, the term that keeps every face edge from collapsing.
//
// GuardEdge         a face edge and its input length.
// make_guard_edges  every distinct edge of every face, with its input length.
// EdgeBarrier       where the guard starts and its floor, as fractions of an edge's length.
// EdgeBarrierTerm   the guard's energy (below) as a term: its value, and its gradient and
//                   Hessian added into an Assembly; +infinity once an edge is at or below
//                   the floor.
//
// Inputs: the faces and the input positions (for the edges), the barrier, the weight 1 / W
// (W the number of windows), then per evaluation positions x (3n, vertex-major). Outputs:
// the guard edges; the energy and its derivatives; the shortest edge over its input length.
#pragma once

#include <Eigen/Core>
#include <vector>

#include "terms/term.hpp"

namespace Fast {

// A face edge and its length in the input: the guard keeps every edge longer than a fraction
// of it.
struct GuardEdge {
    int a;
    int b;
    double rest_length;
};
// Every distinct edge of every face (triangles included), with its rest length.
std::vector<GuardEdge> make_guard_edges(const std::vector<std::vector<int>>& faces,
                                        const std::vector<Eigen::Vector3d>& rest_positions);

// The edge guard. An edge shorter than `start` times its rest length pays
//     (1 / W) * ((start - q) / (q - floor))^2,   q = length / rest length,
// which is 0 with a zero slope at `start` and grows without bound towards `floor`; an edge
// at or below `floor` makes the energy +infinity. The planarity of a window looks only at its
// edge directions, so without the guard the energy can lower itself by collapsing an edge;
// with it the energy is unchanged while every edge keeps more than `start` of its length.
// Both are fractions of an edge's input length, as Settings::edge_floor and
// Settings::barrier_start (fast/settings.hpp) are.
struct EdgeBarrier {
    double floor = 0.2;
    double start = 0.35;
};

class EdgeBarrierTerm final : public Term {
  public:
    EdgeBarrierTerm(std::vector<GuardEdge> edges, EdgeBarrier barrier, double weight);

    const std::vector<GuardEdge>& edges() const { return edges_; }
    // The shortest edge over its rest length (1 without guard edges).
    double shortest_ratio(const Eigen::VectorXd& x) const;

    // The closeness weight w plays no part in the guard.
    double value(const Eigen::VectorXd& x, double w) const override;
    // Its Hessian leaves out the part across the edge, which is negative semi-definite.
    // Returns +infinity, with the derivatives added in part, once an edge is at or below the
    // floor.
    double add_derivatives(const Eigen::VectorXd& x, double w, Assembly& out) const override;

  private:
    // The energy; with `out` given, also adds its derivatives.
    double evaluate(const Eigen::VectorXd& x, Assembly* out) const;

    std::vector<GuardEdge> edges_;
    EdgeBarrier barrier_;
    double weight_;
};

}  // namespace Fast
