// closeness.hpp: the term that keeps the vertices near the design.
//
// With closeness weight w and n vertices, vertex v with rest (input) point r_v pays
//     s_v * w / n * |x_v - r_v|^2
// (the reference energy's closeness term), where s_v is its closeness scale (1 unless
// set, see closeness_scales in fast/system.hpp); or, once holds are set, the Hold's energy
//     s_v * (w rest |x_v - r_v|^2 + (w follow + stiff) (x_v - foot)^T metric (x_v - foot)) / n,
// which holds it to the input surface or to the boundary polyline (see Hold). The term is
// exactly quadratic in x: its Hessian is exact, one 3 x 3 block per free vertex, and it
// carries the Newton system's diagonal shift (times s_v) on those blocks.
//
// Inputs: the rest positions, then per evaluation x (3n, vertex-major) and w; optionally the
// closeness scales and the holds. Outputs: the energy, and its derivatives added into an
// Assembly.
#pragma once

#include <Eigen/Core>
#include <vector>

#include "terms/term.hpp"

namespace Fast {

// How the closeness term holds one vertex when it does more than hold it to its input point
// r: with closeness weight w and n vertices the vertex pays
//     (w rest |x - r - shift|^2 + (w follow + stiff) (x - foot)^T metric (x - foot)) / n.
// Holding a vertex to the input surface takes the foot point on the surface and
// metric = normal normal^T (the squared distance to the tangent plane there) with a small
// `rest`, so that the vertex slides along the surface and drifts only a little; holding it
// to a curve takes metric = I - tangent tangent^T. The default is the plain term's.
struct Hold {
    Eigen::Vector3d foot = Eigen::Vector3d::Zero();
    Eigen::Matrix3d metric = Eigen::Matrix3d::Zero();
    // The `rest` pull draws towards r + shift: a vertex held to a reference surface is drawn
    // towards its input point's foot on that surface, not off it to the input point.
    Eigen::Vector3d shift = Eigen::Vector3d::Zero();
    double rest = 1.0;
    double follow = 0.0;
    double stiff = 0.0;
};

class ClosenessTerm final : public Term {
  public:
    // `vertex_count` vertices, of which `rest_positions` holds (at least) the rest points.
    ClosenessTerm(int vertex_count, const std::vector<Eigen::Vector3d>& rest_positions);

    // Per vertex, its closeness scale; empty: all 1.
    void set_scales(std::vector<double> scales);
    // One hold per vertex; empty: the plain term.
    void set_holds(std::vector<Hold> holds);
    const std::vector<Hold>& holds() const { return holds_; }

    double value(const Eigen::VectorXd& x, double w) const override;
    double add_derivatives(const Eigen::VectorXd& x, double w, Assembly& out) const override;

  private:
    double scale(int v) const { return scale_.empty() ? 1.0 : scale_[static_cast<std::size_t>(v)]; }
    double plain_value(const Eigen::VectorXd& x, double w) const;
    double hold_value(const Eigen::VectorXd& x, double w) const;

    int n_ = 0;
    double inverse_n_ = 0.0;
    std::vector<Eigen::Vector3d> rest_;
    std::vector<double> scale_;  // per vertex; empty: all 1
    std::vector<Hold> holds_;
};

}  // namespace Fast
