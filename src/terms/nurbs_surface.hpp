// A NURBS surface: its evaluation and closest points.
//
// The surface is a tensor-product rational B-spline: a net of count_u x count_v control
// points with positive weights, degrees p and q, and knot vectors of count + degree + 1
// nondecreasing values each (the first and last knot included). Its domain is
// [knots_u[p], knots_u[count_u]] x [knots_v[q], knots_v[count_v]]; parameters outside are
// clamped to it.
//
// Evaluation finds the knot spans, the B-spline basis functions and their first and second
// derivatives (polynomials on each span, made once from the knots: SpanBasis), sums the
// weighted control points and weights (the surface in homogeneous coordinates) and divides
// the weight out with the quotient rule: the point, its first and its second partial
// derivatives.
//
// Closest points minimise half the squared distance over (u, v) by Newton steps kept in the
// domain: a parameter at its bound whose gradient points out of the domain is held there,
// the other one steps on; a Hessian that is not positive definite (far from the surface,
// where it curves towards the point) is replaced by the Gauss-Newton one; a step that does
// not lower the distance is halved, unless the distance it reaches is within the rounding
// of the distance: then the step is taken where it lowers the gradient, and the search ends
// either way (near the foot shorter steps resolve nothing more). A Newton step short enough
// that the foot after it lies within its square (of a millionth of the point's distance
// from the origin) is the last: the Taylor polynomial of the surface gives the foot and its
// tangents there, without another evaluation, where the step stays in the knot spans of
// the last one. The search starts at the
// point's last foot when it has one; otherwise at the closest point of a triangulated
// sample of the surface (a few points per knot span, searched through TriangleSurface's
// hierarchy), mapped back to parameters. The samples (made on the first search, at most
// about 256 a direction) only give the start: the distance is to the surface itself.
//
// Inputs: the net (in the run's units: scale it with the mesh), then query points with a
// hint each. Outputs: the closest point, its parameters and unit normal Su x Sv (zero where
// the surface is degenerate), as the holds of System take them.
#pragma once

#include <Eigen/Core>
#include <array>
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

// The largest degree a net may have.
constexpr int max_degree = 15;

// The B-spline basis functions of one direction (knots of `count` control points and
// `degree`, as check_net accepts them) on each knot span of nonzero length, as polynomials:
// on the span [a, b), basis function span - degree + i is sum_e c[i][e] s^e of the local
// parameter s = (t - m) / h (m the span's middle, h half its length, so s runs over
// [-1, 1]), its coefficients made once by the Cox-de Boor recursion on polynomials. An
// evaluation is then a few products a function, without divisions. Centred on the span,
// the power form stays within a few ulps of the recursion itself up to the largest degree.
class SpanBasis {
  public:
    // ders[0][i], ders[1][i], ders[2][i]: basis function span - degree + i at t and its
    // first and second derivatives (zero beyond the degree).
    using Ders = std::array<std::array<double, max_degree + 1>, 3>;

    SpanBasis(const std::vector<double>& knots, int count, int degree);
    // At t in the span `span` (a span of nonzero length, as find_span gives it).
    void evaluate(int span, double t, Ders& ders) const;

  private:
    int degree_;
    std::vector<double> coefficients_;  // (degree + 1)^2 a span, by span index
    std::vector<double> middle_;
    std::vector<double> inverse_length_;  // 1 / h
};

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
        // The knot spans (u and v) whose polynomials gave them: [low, high] each.
        Eigen::Vector2d span_low;
        Eigen::Vector2d span_high;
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
    SpanBasis basis_u_;
    SpanBasis basis_v_;
    // The control points in homogeneous coordinates (w x, w y, w z, w), in the net's order.
    std::vector<Eigen::Vector4d> homogeneous_;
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
