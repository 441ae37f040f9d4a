// The NURBS surface: its evaluation against surfaces it must reproduce exactly, its closest
// points inside and beyond the domain, and the nets it refuses.
#include <gtest/gtest.h>

#include <Eigen/Dense>
#include <cmath>
#include <random>
#include <stdexcept>
#include <vector>

#include "terms/nurbs_surface.hpp"

namespace {

// Clamped knots of `count` control points and `degree` over [0, 1], inner knots uneven,
// the second inner knot repeated `repeat` times.
std::vector<double> knots(int count, int degree, int repeat = 1) {
    std::vector<double> out(static_cast<std::size_t>(degree + 1), 0.0);
    const int inner = count - degree - 1;
    std::vector<double> values;
    for (int k = 1; k <= inner; ++k) {
        const double t = static_cast<double>(k) / (inner + 1);
        values.push_back(t * t * (3.0 - 2.0 * t));  // uneven spacing
    }
    for (int k = 0; k < static_cast<int>(values.size()); ++k) {
        const int times = k == 1 ? repeat : 1;
        for (int r = 0; r < times && static_cast<int>(out.size()) < count; ++r) {
            out.push_back(values[static_cast<std::size_t>(k)]);
        }
    }
    while (static_cast<int>(out.size()) < count) {
        out.push_back(out.back());
    }
    out.resize(static_cast<std::size_t>(count + degree + 1), 1.0);
    return out;
}

// The Greville abscissa of control point i: where a B-spline curve with linear control
// values reproduces the line.
double greville(const std::vector<double>& k, int i, int degree) {
    double sum = 0.0;
    for (int j = 1; j <= degree; ++j) {
        sum += k[static_cast<std::size_t>(i + j)];
    }
    return sum / degree;
}

// z(u, v) = 0.5 + 1.5 u - 0.75 v + 2 u v, which every tensor-product spline of degrees >= 1
// reproduces with control values at the Greville abscissae.
Eigen::Vector3d bilinear(double u, double v) {
    return {u, v, 0.5 + 1.5 * u - 0.75 * v + 2.0 * u * v};
}

Fast::NurbsNet bilinear_net(int degree_u, int degree_v, int count_u, int count_v, int repeat) {
    Fast::NurbsNet net;
    net.degree_u = degree_u;
    net.degree_v = degree_v;
    net.count_u = count_u;
    net.count_v = count_v;
    net.knots_u = knots(count_u, degree_u, repeat);
    net.knots_v = knots(count_v, degree_v);
    for (int i = 0; i < count_u; ++i) {
        for (int j = 0; j < count_v; ++j) {
            net.points.push_back(
                bilinear(greville(net.knots_u, i, degree_u), greville(net.knots_v, j, degree_v)));
            net.weights.push_back(1.0);
        }
    }
    return net;
}

struct Case {
    int degree_u, degree_v, count_u, count_v, repeat;
};

const Case cases[] = {{1, 1, 3, 4, 1}, {2, 3, 6, 5, 2},  {3, 3, 8, 8, 3},
                      {4, 1, 7, 2, 1}, {7, 2, 12, 4, 2}, {15, 1, 19, 2, 1}};

TEST(NurbsSurface, ReproducesABilinearSurfaceAndItsDerivatives) {
    std::mt19937 random(3);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    for (const Case& c : cases) {
        const Fast::NurbsSurface surface(
            bilinear_net(c.degree_u, c.degree_v, c.count_u, c.count_v, c.repeat));
        for (int q = 0; q < 200; ++q) {
            const double u = q < 4 ? (q & 1) : unit(random);
            const double v = q < 4 ? (q >> 1) : unit(random);
            const Fast::NurbsSurface::Derivatives d = surface.evaluate(u, v);
            EXPECT_LT((d.point - bilinear(u, v)).norm(), 1e-13) << c.degree_u << c.degree_v;
            EXPECT_LT((d.du - Eigen::Vector3d(1.0, 0.0, 1.5 + 2.0 * v)).norm(), 1e-12);
            EXPECT_LT((d.dv - Eigen::Vector3d(0.0, 1.0, -0.75 + 2.0 * u)).norm(), 1e-12);
            EXPECT_LT((d.duv - Eigen::Vector3d(0.0, 0.0, 2.0)).norm(), 1e-11);
            EXPECT_LT(d.duu.norm(), 1e-10);
            EXPECT_LT(d.dvv.norm(), 1e-10);
        }
    }
}

// B-spline basis function i of degree p at t by its recursive definition (the half-open
// span convention, with t = 1 counted in the last span), and its derivative of order k.
double basis(const std::vector<double>& k, int i, int p, double t, int order = 0) {
    if (order > p) {
        return 0.0;
    }
    const auto ratio = [](double a, double b) { return b > 0.0 ? a / b : 0.0; };
    const double a = k[static_cast<std::size_t>(i)];
    const double b = k[static_cast<std::size_t>(i + p)];
    const double c = k[static_cast<std::size_t>(i + 1)];
    const double d = k[static_cast<std::size_t>(i + p + 1)];
    if (order > 0) {
        return p * (ratio(basis(k, i, p - 1, t, order - 1), b - a) -
                    ratio(basis(k, i + 1, p - 1, t, order - 1), d - c));
    }
    if (p == 0) {
        return (a <= t && t < c) || (t == 1.0 && a < c && c == 1.0) ? 1.0 : 0.0;
    }
    return ratio(t - a, b - a) * basis(k, i, p - 1, t) +
           ratio(d - t, d - c) * basis(k, i + 1, p - 1, t);
}

TEST(SpanBasis, MatchesTheRecursiveDefinitionOfTheBasis) {
    std::mt19937 random(9);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    for (const int degree : {1, 2, 3, 5, 8}) {
        const int count = degree + 6;
        const std::vector<double> k = knots(count, degree, 2);
        const Fast::SpanBasis spans(k, count, degree);
        for (int q = 0; q < 100; ++q) {
            const double t = q == 0 ? 1.0 : unit(random);
            int span = count - 1;  // the last span of nonzero length holds t = 1
            while (!(k[static_cast<std::size_t>(span)] < k[static_cast<std::size_t>(span) + 1]) ||
                   (t < k[static_cast<std::size_t>(span)])) {
                --span;
            }
            Fast::SpanBasis::Ders ders;
            spans.evaluate(span, t, ders);
            for (int order = 0; order <= 2; ++order) {
                for (int i = 0; i <= degree; ++i) {
                    const double expected = basis(k, span - degree + i, degree, t, order);
                    const double scale = order == 0 ? 1.0 : std::pow(10.0 * degree, order);
                    EXPECT_NEAR(ders[static_cast<std::size_t>(order)][static_cast<std::size_t>(i)],
                                expected, 1e-12 * scale)
                        << "degree " << degree << " order " << order << " t " << t;
                }
            }
        }
    }
}

TEST(NurbsSurface, AnyWeightsOfOnePointGiveThatPointWithoutDerivatives) {
    // The basis of a rational surface sums to one with every weight: the quotient rule must
    // cancel the weights' derivatives exactly.
    Fast::NurbsNet net = bilinear_net(3, 2, 6, 5, 2);
    std::mt19937 random(8);
    std::uniform_real_distribution<double> weight(0.2, 5.0);
    for (std::size_t i = 0; i < net.points.size(); ++i) {
        net.points[i] = Eigen::Vector3d(1.0, -2.0, 3.0);
        net.weights[i] = weight(random);
    }
    const Fast::NurbsSurface surface(net);
    for (const double u : {0.0, 0.13, 0.5, 0.77, 1.0}) {
        for (const double v : {0.0, 0.31, 0.9, 1.0}) {
            const Fast::NurbsSurface::Derivatives d = surface.evaluate(u, v);
            EXPECT_LT((d.point - Eigen::Vector3d(1.0, -2.0, 3.0)).norm(), 1e-13);
            for (const Eigen::Vector3d* e : {&d.du, &d.dv, &d.duu, &d.duv, &d.dvv}) {
                EXPECT_LT(e->norm(), 1e-10);
            }
        }
    }
}

// A quarter of the cylinder of radius 2 around the z axis, 3 high: a rational quadratic
// arc times a line.
Fast::NurbsNet cylinder() {
    Fast::NurbsNet net;
    net.degree_u = 2;
    net.degree_v = 1;
    net.count_u = 3;
    net.count_v = 2;
    net.knots_u = {0, 0, 0, 1, 1, 1};
    net.knots_v = {0, 0, 1, 1};
    const Eigen::Vector2d arc[] = {{2.0, 0.0}, {2.0, 2.0}, {0.0, 2.0}};
    for (int i = 0; i < 3; ++i) {
        for (const double z : {0.0, 3.0}) {
            net.points.emplace_back(arc[i](0), arc[i](1), z);
            net.weights.push_back(i == 1 ? std::sqrt(0.5) : 1.0);
        }
    }
    return net;
}

TEST(NurbsSurface, ARationalArcIsACircle) {
    const Fast::NurbsSurface surface(cylinder());
    for (int k = 0; k <= 20; ++k) {
        const Fast::NurbsSurface::Derivatives d = surface.evaluate(k / 20.0, 0.4);
        EXPECT_NEAR(std::hypot(d.point(0), d.point(1)), 2.0, 1e-14);
        EXPECT_NEAR(d.point(2), 1.2, 1e-14);
        // The normal points along the radius, away from the axis or towards it.
        const Eigen::Vector3d n = Fast::NurbsSurface::normal_of(d);
        const Eigen::Vector3d radial = Eigen::Vector3d(d.point(0), d.point(1), 0.0) / 2.0;
        EXPECT_NEAR(std::abs(n.dot(radial)), 1.0, 1e-12);
    }
}

TEST(NurbsSurface, FindsClosestPointsInsideAndBeyondItsDomain) {
    const Fast::NurbsSurface surface(cylinder());
    std::mt19937 random(4);
    std::uniform_real_distribution<double> angle(0.05, 1.52);
    std::uniform_real_distribution<double> radius(0.3, 5.0);
    std::uniform_real_distribution<double> height(0.1, 2.9);
    for (int q = 0; q < 300; ++q) {
        const double a = angle(random);
        const double r = radius(random);
        const Eigen::Vector3d p(r * std::cos(a), r * std::sin(a), height(random));
        const Fast::Foot start = surface.closest(p);
        // From the search's own start, and from a hint at the far end of the domain.
        Fast::Hint far;
        far.parameter = Eigen::Vector2d(q % 2 == 0 ? 0.0 : 1.0, 0.5);
        for (const Fast::Foot& foot : {start, surface.closest(p, far)}) {
            EXPECT_NEAR(std::sqrt(foot.squared_distance), std::abs(r - 2.0), 1e-9);
            EXPECT_NEAR(std::atan2(foot.point(1), foot.point(0)), a, 1e-8);
            EXPECT_EQ(foot.bounds, 0);
            EXPECT_EQ(foot.triangle, -1);
        }
        // A hint of the foot itself finds it again at once.
        const Fast::Foot again = surface.closest(p, Fast::Hint::of(start));
        EXPECT_LT((again.point - start.point).norm(), 1e-10);
        // From the foot of a point a little way off, as a vertex's last foot in a run (the
        // search ends on the surface's Taylor polynomial): the foot, its distance and its
        // normal as exactly.
        for (const double offset : {1e-7, 1e-5, 1e-3}) {
            const Fast::Foot last = surface.closest(p + offset * Eigen::Vector3d(1.0, -2.0, 1.5));
            const Fast::Foot near = surface.closest(p, Fast::Hint::of(last));
            EXPECT_NEAR(std::sqrt(near.squared_distance), std::abs(r - 2.0), 1e-12);
            EXPECT_NEAR(std::atan2(near.point(1), near.point(0)), a, 1e-10);
            EXPECT_NEAR(near.point(2), p(2), 1e-10);
            EXPECT_LT(near.normal.cross(Eigen::Vector3d(std::cos(a), std::sin(a), 0.0)).norm(),
                      1e-10);
        }
    }
    // Beyond the edge at angle 0 (y < 0): on that edge, its tangent the z axis.
    const Fast::Foot edge = surface.closest(Eigen::Vector3d(3.0, -1.0, 1.0));
    EXPECT_EQ(edge.bounds, 1);
    EXPECT_LT((edge.point - Eigen::Vector3d(2.0, 0.0, 1.0)).norm(), 1e-10);
    EXPECT_NEAR(std::abs(edge.edge(2)), 1.0, 1e-12);
    // Above the top (z > 3) over the arc: on the top edge, its tangent along the arc.
    const Fast::Foot top = surface.closest(Eigen::Vector3d(1.5, 1.5, 4.0));
    EXPECT_EQ(top.bounds, 1);
    EXPECT_NEAR(top.point(2), 3.0, 1e-12);
    EXPECT_NEAR(top.edge(2), 0.0, 1e-12);
    // Beyond a corner: the corner.
    const Fast::Foot corner = surface.closest(Eigen::Vector3d(2.5, -1.0, -2.0));
    EXPECT_EQ(corner.bounds, 2);
    EXPECT_LT((corner.point - Eigen::Vector3d(2.0, 0.0, 0.0)).norm(), 1e-10);
}

TEST(NurbsSurface, FindsClosestPointsOnASurfaceOfManySpans) {
    // 397 spans along u: fewer samples a span than on a small surface, the same feet.
    const Fast::NurbsSurface surface(bilinear_net(3, 2, 400, 5, 1));
    std::mt19937 random(6);
    std::uniform_real_distribution<double> unit(0.02, 0.98);
    std::uniform_real_distribution<double> offset(-0.05, 0.05);
    for (int q = 0; q < 200; ++q) {
        const double u = unit(random);
        const double v = unit(random);
        const Fast::NurbsSurface::Derivatives d = surface.evaluate(u, v);
        const double t = offset(random);
        const Fast::Foot foot = surface.closest(d.point + t * Fast::NurbsSurface::normal_of(d));
        EXPECT_NEAR(std::sqrt(foot.squared_distance), std::abs(t), 1e-10);
        EXPECT_LT((foot.parameter - Eigen::Vector2d(u, v)).norm(), 1e-8);
    }
}

TEST(NurbsSurface, RefusesANetThatIsNoSurface) {
    const auto broken = [](auto change) {
        Fast::NurbsNet net = cylinder();
        change(net);
        return net;
    };
    const std::vector<Fast::NurbsNet> nets = {
        broken([](Fast::NurbsNet& n) { n.degree_v = 0; }),
        broken([](Fast::NurbsNet& n) { n.degree_u = 3; }),        // too few points
        broken([](Fast::NurbsNet& n) { n.knots_u.pop_back(); }),  // knot count
        broken([](Fast::NurbsNet& n) {
            n.knots_v = {0, 1, 0.5, 1};
        }),  // decreasing
        broken([](Fast::NurbsNet& n) {
            n.knots_v = {0, 0, 0, 0};
        }),                                                                // empty domain
        broken([](Fast::NurbsNet& n) { n.weights[2] = 0.0; }),             // weight
        broken([](Fast::NurbsNet& n) { n.weights.pop_back(); }),           // weight count
        broken([](Fast::NurbsNet& n) { n.points[1](2) = std::nan(""); }),  // point
    };
    for (const Fast::NurbsNet& net : nets) {
        EXPECT_THROW(Fast::NurbsSurface{net}, std::invalid_argument);
    }
    EXPECT_NO_THROW(Fast::NurbsSurface{cylinder()});
}

}  // namespace
