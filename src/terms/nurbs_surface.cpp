#include "terms/nurbs_surface.hpp"

#include <Eigen/Dense>
#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>

namespace Fast {
namespace {

// The largest degree evaluated; the basis tables live on the stack.
constexpr int max_degree = 15;
// Sample points per knot span and direction for the start of the search, fewer on a
// surface of many spans: at most about max_samples along a direction.
constexpr int samples_per_span = 4;
constexpr int max_samples = 256;
constexpr int max_steps = 60;
constexpr int max_halvings = 30;
constexpr double eps = std::numeric_limits<double>::epsilon();

using Table = std::array<std::array<double, max_degree + 1>, max_degree + 1>;

// The span s of the knots with knots[s] <= t < knots[s + 1] within [degree, count - 1]; at
// the end of the domain the last span of nonzero length.
int find_span(const std::vector<double>& knots, int count, int degree, double t) {
    const auto first = knots.begin() + degree;
    const auto last = knots.begin() + count;  // the domain's end
    int span = static_cast<int>(std::upper_bound(first, last, t) - knots.begin()) - 1;
    span = std::clamp(span, degree, count - 1);
    while (span > degree &&
           !(knots[static_cast<std::size_t>(span)] < knots[static_cast<std::size_t>(span) + 1])) {
        --span;
    }
    return span;
}

// The basis functions N[span - degree + j] at t (ders[0][j]) and their first and second
// derivatives (ders[1][j], ders[2][j]; zero beyond the degree).
void basis_derivatives(const std::vector<double>& knots, int span, int degree, double t,
                       std::array<std::array<double, max_degree + 1>, 3>& ders) {
    // Every entry read below is written first.
    Table ndu;
    std::array<double, max_degree + 1> left;
    std::array<double, max_degree + 1> right;
    const auto knot = [&](int i) { return knots[static_cast<std::size_t>(i)]; };
    ndu[0][0] = 1.0;
    for (int j = 1; j <= degree; ++j) {
        left[static_cast<std::size_t>(j)] = t - knot(span + 1 - j);
        right[static_cast<std::size_t>(j)] = knot(span + j) - t;
        double saved = 0.0;
        for (int r = 0; r < j; ++r) {
            // Lower triangle: knot differences; upper triangle: the basis functions.
            ndu[j][r] = right[r + 1] + left[j - r];
            const double temp = ndu[r][j - 1] / ndu[j][r];
            ndu[r][j] = saved + right[r + 1] * temp;
            saved = left[j - r] * temp;
        }
        ndu[j][j] = saved;
    }
    for (auto& row : ders) {
        row.fill(0.0);
    }
    for (int j = 0; j <= degree; ++j) {
        ders[0][j] = ndu[j][degree];
    }
    const int orders = std::min(2, degree);
    std::array<std::array<double, max_degree + 1>, 2> a;
    for (int r = 0; r <= degree; ++r) {
        int s1 = 0;
        int s2 = 1;
        a[0][0] = 1.0;
        for (int k = 1; k <= orders; ++k) {
            double d = 0.0;
            const int rk = r - k;
            const int pk = degree - k;
            if (r >= k) {
                a[s2][0] = a[s1][0] / ndu[pk + 1][rk];
                d = a[s2][0] * ndu[rk][pk];
            }
            const int j1 = rk >= -1 ? 1 : -rk;
            const int j2 = r - 1 <= pk ? k - 1 : degree - r;
            for (int j = j1; j <= j2; ++j) {
                a[s2][j] = (a[s1][j] - a[s1][j - 1]) / ndu[pk + 1][rk + j];
                d += a[s2][j] * ndu[rk + j][pk];
            }
            if (r <= pk) {
                a[s2][k] = -a[s1][k - 1] / ndu[pk + 1][r];
                d += a[s2][k] * ndu[r][pk];
            }
            ders[k][r] = d;
            std::swap(s1, s2);
        }
    }
    double factor = degree;
    for (int k = 1; k <= orders; ++k) {
        for (int j = 0; j <= degree; ++j) {
            ders[k][j] *= factor;
        }
        factor *= degree - k;
    }
}

void check_knots(const std::vector<double>& knots, int count, int degree, const char* name) {
    const std::size_t expected = static_cast<std::size_t>(count) + degree + 1;
    if (knots.size() != expected) {
        throw std::invalid_argument(std::string(name) + " has " + std::to_string(knots.size()) +
                                    " values; " + std::to_string(count) +
                                    " control points of degree " + std::to_string(degree) +
                                    " need " + std::to_string(expected));
    }
    for (std::size_t i = 0; i < knots.size(); ++i) {
        if (!std::isfinite(knots[i]) || (i > 0 && knots[i] < knots[i - 1])) {
            throw std::invalid_argument(std::string(name) +
                                        " must be finite and nondecreasing (at index " +
                                        std::to_string(i) + ")");
        }
    }
    if (!(knots[static_cast<std::size_t>(degree)] < knots[static_cast<std::size_t>(count)])) {
        throw std::invalid_argument(std::string(name) + " give an empty domain");
    }
}

// The sample parameters along one direction: samples_per_span per knot span of the domain
// (or as many as max_samples allows, at least the span's start), and its end.
std::vector<double> sample_line(const std::vector<double>& knots, int count, int degree) {
    int spans = 0;
    for (int s = degree; s < count; ++s) {
        spans += knots[static_cast<std::size_t>(s)] < knots[static_cast<std::size_t>(s) + 1];
    }
    const int per_span = std::clamp(max_samples / std::max(spans, 1), 1, samples_per_span);
    std::vector<double> out;
    for (int s = degree; s < count; ++s) {
        const double a = knots[static_cast<std::size_t>(s)];
        const double b = knots[static_cast<std::size_t>(s) + 1];
        if (!(a < b)) {
            continue;
        }
        for (int k = 0; k < per_span; ++k) {
            out.push_back(a + (b - a) * k / per_span);
        }
    }
    out.push_back(knots[static_cast<std::size_t>(count)]);
    return out;
}

}  // namespace

void check_net(const NurbsNet& net) {
    if (net.degree_u < 1 || net.degree_v < 1 || net.degree_u > max_degree ||
        net.degree_v > max_degree) {
        throw std::invalid_argument("the degrees must be from 1 to " + std::to_string(max_degree) +
                                    ", got " + std::to_string(net.degree_u) + " and " +
                                    std::to_string(net.degree_v));
    }
    if (net.count_u < net.degree_u + 1 || net.count_v < net.degree_v + 1) {
        throw std::invalid_argument(
            "a surface of degrees " + std::to_string(net.degree_u) + " and " +
            std::to_string(net.degree_v) + " needs at least " + std::to_string(net.degree_u + 1) +
            " x " + std::to_string(net.degree_v + 1) + " control points, got " +
            std::to_string(net.count_u) + " x " + std::to_string(net.count_v));
    }
    const std::size_t count = static_cast<std::size_t>(net.count_u) * net.count_v;
    if (net.points.size() != count || net.weights.size() != count) {
        throw std::invalid_argument("the net has " + std::to_string(net.points.size()) +
                                    " control points and " + std::to_string(net.weights.size()) +
                                    " weights; it needs " + std::to_string(count) + " of each");
    }
    check_knots(net.knots_u, net.count_u, net.degree_u, "knots_u");
    check_knots(net.knots_v, net.count_v, net.degree_v, "knots_v");
    for (std::size_t i = 0; i < count; ++i) {
        if (!net.points[i].allFinite()) {
            throw std::invalid_argument("control point " + std::to_string(i) + " is not finite");
        }
        if (!(net.weights[i] > 0.0) || !std::isfinite(net.weights[i])) {
            throw std::invalid_argument("weight " + std::to_string(i) +
                                        " must be finite and positive");
        }
    }
}

NurbsSurface::NurbsSurface(NurbsNet net) : net_(std::move(net)) {
    check_net(net_);
    low_ = {net_.knots_u[static_cast<std::size_t>(net_.degree_u)],
            net_.knots_v[static_cast<std::size_t>(net_.degree_v)]};
    high_ = {net_.knots_u[static_cast<std::size_t>(net_.count_u)],
             net_.knots_v[static_cast<std::size_t>(net_.count_v)]};
}

void NurbsSurface::make_sample() const {
    const std::vector<double> us = sample_line(net_.knots_u, net_.count_u, net_.degree_u);
    const std::vector<double> vs = sample_line(net_.knots_v, net_.count_v, net_.degree_v);
    const int nu = static_cast<int>(us.size());
    const int nv = static_cast<int>(vs.size());
    for (const double u : us) {
        for (const double v : vs) {
            sample_parameters_.emplace_back(u, v);
            sample_points_.push_back(evaluate(u, v).point);
        }
    }
    for (int i = 0; i + 1 < nu; ++i) {
        for (int j = 0; j + 1 < nv; ++j) {
            const int a = nv * i + j;
            sample_triangles_.push_back({a, a + nv, a + nv + 1});
            sample_triangles_.push_back({a, a + nv + 1, a + 1});
        }
    }
    sample_ = std::make_unique<TriangleSurface>(sample_points_, sample_triangles_);
}

NurbsSurface::Derivatives NurbsSurface::evaluate(double u, double v) const {
    const Eigen::Vector2d uv = clamped({u, v});
    const int p = net_.degree_u;
    const int q = net_.degree_v;
    const int su = find_span(net_.knots_u, net_.count_u, p, uv(0));
    const int sv = find_span(net_.knots_v, net_.count_v, q, uv(1));
    std::array<std::array<double, max_degree + 1>, 3> nu;
    std::array<std::array<double, max_degree + 1>, 3> nv;
    basis_derivatives(net_.knots_u, su, p, uv(0), nu);
    basis_derivatives(net_.knots_v, sv, q, uv(1), nv);
    // The homogeneous surface (w x, w y, w z, w) and its derivatives a[k][l] (k along u, l
    // along v, k + l <= 2).
    Eigen::Vector4d a[3][3];
    for (auto& row : a) {
        for (Eigen::Vector4d& entry : row) {
            entry.setZero();
        }
    }
    for (int i = 0; i <= p; ++i) {
        for (int j = 0; j <= q; ++j) {
            const std::size_t index =
                static_cast<std::size_t>(su - p + i) * net_.count_v + (sv - q + j);
            const double w = net_.weights[index];
            Eigen::Vector4d h;
            h << w * net_.points[index], w;
            for (int k = 0; k <= 2; ++k) {
                for (int l = 0; k + l <= 2; ++l) {
                    a[k][l] += (nu[k][i] * nv[l][j]) * h;
                }
            }
        }
    }
    const auto xyz = [&](int k, int l) -> Eigen::Vector3d { return a[k][l].head<3>(); };
    const auto w = [&](int k, int l) { return a[k][l](3); };
    Derivatives d;
    const double w0 = w(0, 0);
    d.point = xyz(0, 0) / w0;
    d.du = (xyz(1, 0) - w(1, 0) * d.point) / w0;
    d.dv = (xyz(0, 1) - w(0, 1) * d.point) / w0;
    d.duu = (xyz(2, 0) - 2.0 * w(1, 0) * d.du - w(2, 0) * d.point) / w0;
    d.duv = (xyz(1, 1) - w(1, 0) * d.dv - w(0, 1) * d.du - w(1, 1) * d.point) / w0;
    d.dvv = (xyz(0, 2) - 2.0 * w(0, 1) * d.dv - w(0, 2) * d.point) / w0;
    return d;
}

Eigen::Vector3d NurbsSurface::normal_of(const Derivatives& d) {
    const Eigen::Vector3d n = d.du.cross(d.dv);
    const double length = n.norm();
    return length > 0.0 && std::isfinite(length) ? Eigen::Vector3d(n / length)
                                                 : Eigen::Vector3d::Zero();
}

Eigen::Vector2d NurbsSurface::clamped(const Eigen::Vector2d& uv) const {
    Eigen::Vector2d out;
    for (int k = 0; k < 2; ++k) {
        out(k) = std::isnan(uv(k)) ? low_(k) : std::clamp(uv(k), low_(k), high_(k));
    }
    return out;
}

Eigen::Vector2d NurbsSurface::start(const Eigen::Vector3d& p) const {
    std::call_once(sampled_, [this] { make_sample(); });
    const Foot foot = sample_->closest(p);
    const std::vector<int>& t = sample_triangles_[static_cast<std::size_t>(foot.triangle)];
    const Eigen::Vector3d w = closest_on_triangle(p, sample_points_[static_cast<std::size_t>(t[0])],
                                                  sample_points_[static_cast<std::size_t>(t[1])],
                                                  sample_points_[static_cast<std::size_t>(t[2])]);
    return clamped(w(0) * sample_parameters_[static_cast<std::size_t>(t[0])] +
                   w(1) * sample_parameters_[static_cast<std::size_t>(t[1])] +
                   w(2) * sample_parameters_[static_cast<std::size_t>(t[2])]);
}

Foot NurbsSurface::closest(const Eigen::Vector3d& p, const Hint& hint) const {
    Eigen::Vector2d uv = hint.parameter.allFinite() ? clamped(hint.parameter) : start(p);
    Derivatives d = evaluate(uv(0), uv(1));
    Eigen::Vector3d r = d.point - p;
    double f = r.squaredNorm();
    const double resolution = 1e-12 * (1.0 + p.norm());
    for (int step = 0; step < max_steps && f > 0.0; ++step) {
        const Eigen::Vector2d g(d.du.dot(r), d.dv.dot(r));
        Eigen::Matrix2d gauss;  // the Gauss-Newton part J^T J
        gauss << d.du.squaredNorm(), d.du.dot(d.dv), d.du.dot(d.dv), d.dv.squaredNorm();
        Eigen::Matrix2d hessian = gauss;
        hessian(0, 0) += d.duu.dot(r);
        hessian(0, 1) += d.duv.dot(r);
        hessian(1, 0) += d.duv.dot(r);
        hessian(1, 1) += d.dvv.dot(r);
        // A parameter at a bound of the domain whose descent leads out of it stays there.
        bool free[2];
        for (int k = 0; k < 2; ++k) {
            free[k] = !((uv(k) <= low_(k) && g(k) > 0.0) || (uv(k) >= high_(k) && g(k) < 0.0));
        }
        Eigen::Vector2d delta = Eigen::Vector2d::Zero();
        if (free[0] && free[1]) {
            const auto positive = [](const Eigen::Matrix2d& m) {
                return m(0, 0) > 0.0 && m.determinant() > 1e-14 * m(0, 0) * m(1, 1);
            };
            if (positive(hessian)) {
                delta = -hessian.inverse() * g;
            } else if (positive(gauss)) {
                delta = -gauss.inverse() * g;
            } else {
                const double scale = gauss.trace();
                if (scale > 0.0) {
                    delta = -g / scale;
                }
            }
        } else {
            for (int k = 0; k < 2; ++k) {
                if (free[k]) {
                    const double h = hessian(k, k) > 0.0 ? hessian(k, k) : gauss(k, k);
                    if (h > 0.0) {
                        delta(k) = -g(k) / h;
                    }
                }
            }
        }
        // Converged once the step would move the foot by less than the resolution: the
        // distance cannot fall measurably any more.
        if (!delta.allFinite() ||
            std::abs(delta(0)) * d.du.norm() + std::abs(delta(1)) * d.dv.norm() <= resolution) {
            break;
        }
        // Halved until the distance falls.
        bool lowered = false;
        Eigen::Vector2d next = uv;
        Derivatives at;
        double t = 1.0;
        for (int half = 0; half < max_halvings; ++half, t *= 0.5) {
            next = clamped(uv + t * delta);
            at = evaluate(next(0), next(1));
            const Eigen::Vector3d r_at = at.point - p;
            const double trial = r_at.squaredNorm();
            // Near the foot the distance changes below its rounding while the step still
            // moves the foot along the surface: a step that keeps the distance within a
            // few ulps and lowers the gradient goes on.
            const double g_at = Eigen::Vector2d(at.du.dot(r_at), at.dv.dot(r_at)).norm();
            if (trial < f || (trial <= f * (1.0 + 8.0 * eps) && g_at < 0.5 * g.norm())) {
                f = trial;
                lowered = true;
                break;
            }
        }
        if (!lowered) {
            break;
        }
        const Eigen::Vector2d moved = next - uv;
        uv = next;
        d = at;
        r = d.point - p;
        if (std::abs(moved(0)) * d.du.norm() + std::abs(moved(1)) * d.dv.norm() <= resolution) {
            break;
        }
    }
    Foot foot;
    foot.point = d.point;
    foot.normal = normal_of(d);
    foot.parameter = uv;
    foot.squared_distance = r.squaredNorm();
    // A bound holds a parameter where the point lies beyond the edge along its derivative.
    const Eigen::Vector3d* tangent[2] = {&d.du, &d.dv};
    int inner = -1;
    for (int k = 0; k < 2; ++k) {
        const double length = tangent[k]->norm();
        const double beyond = length > 0.0 ? tangent[k]->dot(r) / length : 0.0;
        if ((uv(k) <= low_(k) && beyond > resolution) ||
            (uv(k) >= high_(k) && beyond < -resolution)) {
            ++foot.bounds;
        } else {
            inner = k;
        }
    }
    if (foot.bounds == 1) {
        const double length = tangent[inner]->norm();
        if (length > 0.0) {
            foot.edge = *tangent[inner] / length;
        } else {
            foot.bounds = 2;  // a degenerate edge: the foot as a point
        }
    }
    return foot;
}

}  // namespace Fast
