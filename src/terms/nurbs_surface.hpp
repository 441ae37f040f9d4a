// A NURBS surface: its evaluation and closest points.
//
// The surface is a tensor-product rational B-spline: a net of count_u x count_v control
// points with positive weights, degrees p and q, and knot vectors of count + degree + 1
// nondecreasing values each (the first and last knot included). Its domain is
// [knots_u[p], knots_u[count_u]] x [knots_v[q], knots_v[count_v]]; parameters outside are
// clamped to it.
//
// Evaluation finds the knot spans, the B-spline basis functions and their first and second
// derivatives by the Cox-de Boor recursion, sums the weighted control points and weights
// (the surface in homogeneous coordinates) and divides the weight out with the quotient
// rule: the point, its first and its second partial derivatives.
//
// Closest points minimise half the squared distance over (u, v) by Newton steps kept in the
// domain: a parameter at its bound whose gradient points out of the domain is held there,
// the other one steps on; a Hessian that is not positive definite (far from the surface,
// where it curves towards the point) is replaced by the Gauss-Newton one; a step that does
// not lower the distance is halved. The search starts at the point's last foot when it has
// one; otherwise at the closest point of a triangulated sample of the surface (a few points
// per knot span, searched through TriangleSurface's hierarchy), mapped back to parameters.
// The samples (made on the first search, at most about 256 a direction) only give the
// start: the distance is to the surface itself.
//
// Inputs: the net (in the run's units: scale it with the mesh), then query points with a
// hint each. Outputs: the closest point, its parameters and unit normal Su x Sv (zero where
// the surface is degenerate), as the holds of System take them.
#pragma once

#include <Eigen/Core>
#include <memory>
#include <mutex>
#include <vector>

#include "terms/surface.hpp"

namespace Fast {

struct NurbsNet {
    int degree_u = 1;
    int degree_v = 1;
    int count_u = 0;
    int count_v = 0;
    std::vector<double> knots_u;  // count_u + degree_u + 1 values
    std::vector<double> knots_v;  // count_v + degree_v + 1 values
    // Control points and weights, row by row: index count_v * i + j for the i-th along u and
    // the j-th along v.
    std::vector<Eigen::Vector3d> points;
    std::vector<double> weights;
};

// Throws std::invalid_argument, naming what is wrong, for a net that is not a surface:
// degrees below 1, fewer control points than degree + 1, knots of the wrong count, not
// nondecreasing or not finite, an empty domain, weights that are not finite and positive,
// points that are not finite.
void check_net(const NurbsNet& net);

class NurbsSurface final : public Surface {
  public:
    explicit NurbsSurface(NurbsNet net);

    // The point and its partial derivatives at (u, v).
    struct Derivatives {
        Eigen::Vector3d point;
        Eigen::Vector3d du;
        Eigen::Vector3d dv;
        Eigen::Vector3d duu;
        Eigen::Vector3d duv;
        Eigen::Vector3d dvv;
    };
    Derivatives evaluate(double u, double v) const;
    // The unit normal du x dv (zero where it vanishes).
    static Eigen::Vector3d normal_of(const Derivatives& d);

    Eigen::Vector2d low() const { return low_; }
    Eigen::Vector2d high() const { return high_; }
    // (u, v) clamped to the domain (NaN to its low corner).
    Eigen::Vector2d clamped(const Eigen::Vector2d& uv) const;

    using Surface::closest;
    Foot closest(const Eigen::Vector3d& p, const Hint& hint) const override;
    // The parameters of the closest point of the sample triangulation: the search's start.
    Eigen::Vector2d start(const Eigen::Vector3d& p) const;

  private:
    // The sample, made by the first search that needs a start (evaluation does not).
    void make_sample() const;

    NurbsNet net_;
    Eigen::Vector2d low_;
    Eigen::Vector2d high_;
    // The sample: its parameters, and its triangles (two per cell, corner indices into it).
    mutable std::once_flag sampled_;
    mutable std::vector<Eigen::Vector2d> sample_parameters_;
    mutable std::vector<Eigen::Vector3d> sample_points_;
    mutable std::vector<std::vector<int>> sample_triangles_;
    mutable std::unique_ptr<TriangleSurface> sample_;
};

}  // namespace Fast
