/*
 * Evaluates a tensor-product rational B-spline surface and finds its closest point to a query
 * point. Construction validates the net, turns the basis functions of each direction into
 * polynomials per knot span and premultiplies the control points by their weights, so evaluate()
 * only finds the spans, sums and divides the weight out. closest() starts from the caller's hint
 * or from start(), then repeats evaluate() under guarded Newton steps. The triangulated sample
 * behind start() is the one piece of state made after construction, once, on the first search that
 * needs it.
 */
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

// Sample points per knot span and direction for the start of the search, fewer on a
// surface of many spans: at most about max_samples along a direction.
constexpr int samples_per_span = 4;
constexpr int max_samples = 256;
constexpr int max_steps = 60;
// Trial steps run from the full step down to 2^-29 of it, about 2e-9; if none of them is accepted,
// the search keeps the foot it has.
constexpr int max_halvings = 30;
// A Newton step that moves the foot by at most this fraction of the point's distance from
// the origin (plus one) ends the search, taken along the surface's Taylor polynomial.
constexpr double finish = 1e-6;
constexpr double eps = std::numeric_limits<double>::epsilon();

// The span s of the knots with knots[s] <= t < knots[s + 1] within [degree, count - 1]; at
// the end of the domain the last span of nonzero length.
int find_span(const std::vector<double>& knots, int count, int degree, double t) {
    // The search covers knots[degree] to knots[count - 1], and upper_bound lands behind the last
    // copy of a repeated knot, so the index before it begins a span of nonzero length. With degree
    // 2 and knots 0 0 0 1 1 2 2 2 (count 5), t = 1 gives span 4, not the empty span 3.
    const auto first = knots.begin() + degree;
    const auto last = knots.begin() + count;  // the domain's end
    int span = static_cast<int>(std::upper_bound(first, last, t) - knots.begin()) - 1;
    span = std::clamp(span, degree, count - 1);
    // Needed where the domain's end value is repeated before index count: with degree 1 and knots
    // 0 0 1 1 1 (count 3), t = 1 first gives the empty span 2 and steps back to span 1, [0, 1].
    while (span > degree &&
           !(knots[static_cast<std::size_t>(span)] < knots[static_cast<std::size_t>(span) + 1])) {
        --span;
    }
    return span;
}

}  // namespace

SpanBasis::SpanBasis(const std::vector<double>& knots, int count, int degree) : degree_(degree) {
    const int p = degree;
    const std::size_t size = static_cast<std::size_t>(p + 1) * (p + 1);
    // The tables are indexed by span directly. Entries below the degree and those of empty spans
    // stay zero and are not meant to be evaluated.
    coefficients_.assign(static_cast<std::size_t>(count) * size, 0.0);
    middle_.assign(static_cast<std::size_t>(count), 0.0);
    inverse_length_.assign(static_cast<std::size_t>(count), 0.0);
    const auto knot = [&](int i) { return knots[static_cast<std::size_t>(i)]; };
    std::vector<std::vector<double>> current;
    std::vector<std::vector<double>> next;
    for (int span = p; span < count; ++span) {
        const double a = knot(span);
        const double b = knot(span + 1);
        if (!(a < b)) {
            continue;
        }
        const double m = 0.5 * (a + b);
        const double h = 0.5 * (b - a);
        middle_[static_cast<std::size_t>(span)] = m;
        inverse_length_[static_cast<std::size_t>(span)] = 1.0 / h;
        // N_{span, 0} = 1; then N_{j, k} = (t - t_j) / (t_{j+k} - t_j) N_{j, k-1}
        //   + (t_{j+k+1} - t) / (t_{j+k+1} - t_{j+1}) N_{j+1, k-1} with t = m + h s, for
        // j = span - k + i, i = 0..k (current[i] holds N_{span-k+1+i, k-1}).
        current.assign(1, std::vector<double>(static_cast<std::size_t>(p + 1), 0.0));
        current[0][0] = 1.0;
        for (int k = 1; k <= p; ++k) {
            // Reset to zeros on each level, because both terms of the recursion are added into it.
            next.assign(static_cast<std::size_t>(k + 1),
                        std::vector<double>(static_cast<std::size_t>(p + 1), 0.0));
            for (int i = 0; i <= k; ++i) {
                const int j = span - k + i;
                std::vector<double>& out = next[static_cast<std::size_t>(i)];
                // For i = 0 this term is absent: N_{j, k-1} with j = span - k is zero on the whole
                // span. For i >= 1 the span lies between knots j and j + k, so d is at least b -
                // a.
                if (i >= 1) {  // N_{j, k-1} = current[i - 1]
                    const double d = knot(j + k) - knot(j);
                    if (d > 0.0) {
                        // With t = m + h s the factor (t - t_j) / d becomes c0 + c1 s. On the span
                        // [0, 2] with degree 1, m = 1 and h = 1, so the last function is 0.5 + 0.5
                        // s and the one before it, from the other term, 0.5 - 0.5 s.
                        const double c0 = (m - knot(j)) / d;
                        const double c1 = h / d;
                        const std::vector<double>& in = current[static_cast<std::size_t>(i - 1)];
                        // Multiplying by c0 + c1 s sends coefficient e - 1 of the input to power
                        // e. The input has degree k - 1 <= p - 1, so nothing is lost past power p.
                        for (int e = p; e >= 0; --e) {
                            out[e] += c0 * in[e] + (e > 0 ? c1 * in[e - 1] : 0.0);
                        }
                    }
                }
                if (i < k) {  // N_{j+1, k-1} = current[i]
                    const double d = knot(j + k + 1) - knot(j + 1);
                    if (d > 0.0) {
                        const double c0 = (knot(j + k + 1) - m) / d;
                        const double c1 = -h / d;
                        const std::vector<double>& in = current[static_cast<std::size_t>(i)];
                        for (int e = p; e >= 0; --e) {
                            out[e] += c0 * in[e] + (e > 0 ? c1 * in[e - 1] : 0.0);
                        }
                    }
                }
            }
            std::swap(current, next);
        }
        // One row of p + 1 coefficients per basis function, lowest power first; evaluate() below
        // relies on this layout.
        double* c = &coefficients_[static_cast<std::size_t>(span) * size];
        for (int i = 0; i <= p; ++i) {
            for (int e = 0; e <= p; ++e) {
                c[i * (p + 1) + e] = current[static_cast<std::size_t>(i)][e];
            }
        }
    }
}

// Sums each polynomial and its derivatives in the local parameter, then rescales to t. For an
// empty span the zero tables would give zero for every function, and the surface would have a zero
// weight to divide by, so callers take the span from find_span.
void SpanBasis::evaluate(int span, double t, Ders& ders) const {
    const int p = degree_;
    const double inverse = inverse_length_[static_cast<std::size_t>(span)];
    const double s = (t - middle_[static_cast<std::size_t>(span)]) * inverse;
    // s^e and its first and second derivatives by s.
    std::array<double, max_degree + 1> power;
    std::array<double, max_degree + 1> first;
    std::array<double, max_degree + 1> second;
    power[0] = 1.0;
    first[0] = 0.0;
    second[0] = 0.0;
    for (int e = 1; e <= p; ++e) {
        power[e] = power[e - 1] * s;
        first[e] = e * power[e - 1];
        // The second derivative e (e - 1) s^(e-2) is e times the first derivative of s^(e-1). For
        // e = 1 it is zero because first[0] is.
        second[e] = e * first[e - 1];
    }
    const double* c = &coefficients_[static_cast<std::size_t>(span) * (p + 1) * (p + 1)];
    for (int i = 0; i <= p; ++i) {
        double n0 = 0.0;
        double n1 = 0.0;
        double n2 = 0.0;
        for (int e = 0; e <= p; ++e) {
            const double k = c[i * (p + 1) + e];
            n0 += k * power[e];
            n1 += k * first[e];
            n2 += k * second[e];
        }
        ders[0][i] = n0;
        // Chain rule: ds/dt = 1 / h, once for each order of derivative.
        ders[1][i] = n1 * inverse;
        ders[2][i] = n2 * inverse * inverse;
    }
}

namespace {

void check_knots(const std::vector<double>& knots, int count, int degree, const char* name) {
    // The size is checked first because the checks below and all later knot lookups index by count
    // and degree without testing bounds.
    const std::size_t expected = static_cast<std::size_t>(count) + degree + 1;
    if (knots.size() != expected) {
        throw std::invalid_argument(std::string(name) + " has " + std::to_string(knots.size()) +
                                    " values; " + std::to_string(count) +
                                    " control points of degree " + std::to_string(degree) +
                                    " need " + std::to_string(expected));
    }
    for (std::size_t i = 0; i < knots.size(); ++i) {
        // Finiteness is tested before order: a NaN compares false with everything and would pass
        // as nondecreasing.
        if (!std::isfinite(knots[i]) || (i > 0 && knots[i] < knots[i - 1])) {
            throw std::invalid_argument(std::string(name) +
                                        " must be finite and nondecreasing (at index " +
                                        std::to_string(i) + ")");
        }
    }
    // Nondecreasing knots may still all be equal. A nonempty domain guarantees at least one span
    // of nonzero length, which find_span needs to end on a usable one.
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
    // 10 spans get the full 4 samples each, 100 spans get 256 / 100 = 2, and 300 spans would get 0
    // but are raised to 1, so the limit can be exceeded when there are more spans than
    // max_samples.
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
    // Each span contributes its start but not its end, so neighbours do not repeat a parameter and
    // only the domain's end is left to add. A single span gives 5 values and so 4 cells.
    out.push_back(knots[static_cast<std::size_t>(count)]);
    return out;
}

}  // namespace

void check_net(const NurbsNet& net) {
    // The upper limit protects the fixed arrays of max_degree + 1 entries in SpanBasis::Ders and
    // SpanBasis::evaluate.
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
    // Widened before the product, so that large counts do not overflow int.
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
        // Written as a negated comparison so that NaN fails too. Inside the domain the basis
        // functions are nonnegative and sum to one, so positive weights keep the denominator in
        // evaluate() positive.
        if (!(net.weights[i] > 0.0) || !std::isfinite(net.weights[i])) {
            throw std::invalid_argument("weight " + std::to_string(i) +
                                        " must be finite and positive");
        }
    }
}

NurbsSurface::NurbsSurface(NurbsNet net)
    : net_((check_net(net), std::move(net))),
      basis_u_(net_.knots_u, net_.count_u, net_.degree_u),
      basis_v_(net_.knots_v, net_.count_v, net_.degree_v) {
    low_ = {net_.knots_u[static_cast<std::size_t>(net_.degree_u)],
            net_.knots_v[static_cast<std::size_t>(net_.degree_v)]};
    high_ = {net_.knots_u[static_cast<std::size_t>(net_.count_u)],
             net_.knots_v[static_cast<std::size_t>(net_.count_v)]};
    homogeneous_.reserve(net_.points.size());
    for (std::size_t i = 0; i < net_.points.size(); ++i) {
        Eigen::Vector4d h;
        // Weighted coordinates keep the surface a plain linear sum of the control points until the
        // single division by the weight at the end.
        h << net_.weights[i] * net_.points[i], net_.weights[i];
        homogeneous_.push_back(h);
    }
}

void NurbsSurface::make_sample() const {
    const std::vector<double> us = sample_line(net_.knots_u, net_.count_u, net_.degree_u);
    const std::vector<double> vs = sample_line(net_.knots_v, net_.count_v, net_.degree_v);
    const int nu = static_cast<int>(us.size());
    const int nv = static_cast<int>(vs.size());
    // u outside and v inside puts sample (i, j) at index nv * i + j, which the triangles below
    // count on.
    for (const double u : us) {
        for (const double v : vs) {
            sample_parameters_.emplace_back(u, v);
            sample_points_.push_back(evaluate(u, v).point);
        }
    }
    for (int i = 0; i + 1 < nu; ++i) {
        for (int j = 0; j + 1 < nv; ++j) {
            // a + nv is the next sample along u and a + 1 the next along v. With nv = 5, cell (1,
            // 2) has a = 7 and gives the triangles 7, 12, 13 and 7, 13, 8, both wound so that
            // their normals point along du x dv.
            const int a = nv * i + j;
            sample_triangles_.push_back({a, a + nv, a + nv + 1});
            sample_triangles_.push_back({a, a + nv + 1, a + 1});
        }
    }
    sample_ = std::make_unique<TriangleSurface>(sample_points_, sample_triangles_);
}

NurbsSurface::Derivatives NurbsSurface::evaluate(double u, double v) const {
    // Clamping comes first, so find_span sees neither NaN nor a value outside the knots.
    const Eigen::Vector2d uv = clamped({u, v});
    const int p = net_.degree_u;
    const int q = net_.degree_v;
    const int su = find_span(net_.knots_u, net_.count_u, p, uv(0));
    const int sv = find_span(net_.knots_v, net_.count_v, q, uv(1));
    SpanBasis::Ders nu;
    SpanBasis::Ders nv;
    basis_u_.evaluate(su, uv(0), nu);
    basis_v_.evaluate(sv, uv(1), nv);
    // The homogeneous surface (w x, w y, w z, w) and its derivatives a[k][l] (k along u, l
    // along v, k + l <= 2), summed along v for each row of the net first.
    Eigen::Vector4d a[3][3];
    for (auto& row : a) {
        for (Eigen::Vector4d& entry : row) {
            entry.setZero();
        }
    }
    // Only (p + 1) x (q + 1) control points act on a pair of spans: rows su - p to su and columns
    // sv - q to sv. Each row is reduced to three sums along v, which then serve all six
    // derivatives.
    for (int i = 0; i <= p; ++i) {
        const Eigen::Vector4d* h =
            &homogeneous_[static_cast<std::size_t>(su - p + i) * net_.count_v + (sv - q)];
        Eigen::Vector4d b[3] = {Eigen::Vector4d::Zero(), Eigen::Vector4d::Zero(),
                                Eigen::Vector4d::Zero()};
        for (int j = 0; j <= q; ++j) {
            b[0] += nv[0][j] * h[j];
            b[1] += nv[1][j] * h[j];
            b[2] += nv[2][j] * h[j];
        }
        for (int k = 0; k <= 2; ++k) {
            for (int l = 0; k + l <= 2; ++l) {
                a[k][l] += nu[k][i] * b[l];
            }
        }
    }
    const auto xyz = [&](int k, int l) -> Eigen::Vector3d { return a[k][l].head<3>(); };
    const auto w = [&](int k, int l) { return a[k][l](3); };
    Derivatives d;
    const double w0 = w(0, 0);
    d.point = xyz(0, 0) / w0;
    // With A = w S the product rule gives A_u = w_u S + w S_u, solved here for S_u. The second
    // derivatives come from differentiating once more and need du and dv, so the order of these
    // lines matters.
    d.du = (xyz(1, 0) - w(1, 0) * d.point) / w0;
    d.dv = (xyz(0, 1) - w(0, 1) * d.point) / w0;
    d.duu = (xyz(2, 0) - 2.0 * w(1, 0) * d.du - w(2, 0) * d.point) / w0;
    d.duv = (xyz(1, 1) - w(1, 0) * d.dv - w(0, 1) * d.du - w(1, 1) * d.point) / w0;
    d.dvv = (xyz(0, 2) - 2.0 * w(0, 1) * d.dv - w(0, 2) * d.point) / w0;
    // closest() uses these bounds to tell whether a step stays on the polynomial piece that gave
    // the derivatives.
    d.span_low = {net_.knots_u[static_cast<std::size_t>(su)],
                  net_.knots_v[static_cast<std::size_t>(sv)]};
    d.span_high = {net_.knots_u[static_cast<std::size_t>(su) + 1],
                   net_.knots_v[static_cast<std::size_t>(sv) + 1]};
    return d;
}

Eigen::Vector3d NurbsSurface::normal_of(const Derivatives& d) {
    const Eigen::Vector3d n = d.du.cross(d.dv);
    const double length = n.norm();
    // A zero length arises where a tangent vanishes, as at a pole, or where the two are parallel;
    // an overflowing or NaN length gives the zero vector as well.
    return length > 0.0 && std::isfinite(length) ? Eigen::Vector3d(n / length)
                                                 : Eigen::Vector3d::Zero();
}

Eigen::Vector2d NurbsSurface::clamped(const Eigen::Vector2d& uv) const {
    Eigen::Vector2d out;
    for (int k = 0; k < 2; ++k) {
        // std::clamp would hand a NaN through, as its comparisons are all false. Infinite values
        // end up at the nearer bound.
        out(k) = std::isnan(uv(k)) ? low_(k) : std::clamp(uv(k), low_(k), high_(k));
    }
    return out;
}

Eigen::Vector2d NurbsSurface::start(const Eigen::Vector3d& p) const {
    // call_once lets several threads search the same const surface: one builds the sample and the
    // others wait for it.
    std::call_once(sampled_, [this] { make_sample(); });
    const Foot foot = sample_->closest(p);
    const std::vector<int>& t = sample_triangles_[static_cast<std::size_t>(foot.triangle)];
    // The sample's foot names the triangle; the weights of its three corners are worked out again
    // here so that they can be applied to the corner parameters.
    const Eigen::Vector3d w = closest_on_triangle(p, sample_points_[static_cast<std::size_t>(t[0])],
                                                  sample_points_[static_cast<std::size_t>(t[1])],
                                                  sample_points_[static_cast<std::size_t>(t[2])]);
    // The weighted mean of parameters inside the domain can leave it by rounding, hence the clamp.
    return clamped(w(0) * sample_parameters_[static_cast<std::size_t>(t[0])] +
                   w(1) * sample_parameters_[static_cast<std::size_t>(t[1])] +
                   w(2) * sample_parameters_[static_cast<std::size_t>(t[2])]);
}

Foot NurbsSurface::closest(const Eigen::Vector3d& p, const Hint& hint) const {
    // A hint with a non-finite parameter counts as none. The search descends from wherever it
    // starts, so a hint can settle in a different local minimum from the one the sample would lead
    // to.
    Eigen::Vector2d uv = hint.parameter.allFinite() ? clamped(hint.parameter) : start(p);
    Derivatives d = evaluate(uv(0), uv(1));
    Eigen::Vector3d r = d.point - p;
    double f = r.squaredNorm();
    // Absolute near the origin and relative far from it: a point at distance 99 gets 1e-10.
    const double resolution = 1e-12 * (1.0 + p.norm());
    for (int step = 0; step < max_steps && f > 0.0; ++step) {
        // The gradient of half the squared distance, while f holds the whole of it.
        const Eigen::Vector2d g(d.du.dot(r), d.dv.dot(r));
        Eigen::Matrix2d gauss;  // the Gauss-Newton part J^T J
        gauss << d.du.squaredNorm(), d.du.dot(d.dv), d.du.dot(d.dv), d.dv.squaredNorm();
        Eigen::Matrix2d hessian = gauss;
        // The curvature terms complete the Hessian. They grow with the distance r and can make the
        // matrix indefinite.
        hessian(0, 0) += d.duu.dot(r);
        hessian(0, 1) += d.duv.dot(r);
        hessian(1, 0) += d.duv.dot(r);
        hessian(1, 1) += d.dvv.dot(r);
        // A parameter at a bound of the domain whose descent leads out of it stays there.
        bool free[2];
        for (int k = 0; k < 2; ++k) {
            // The step goes against g, so a positive g at the low bound, or a negative one at the
            // high bound, would push the parameter outside.
            free[k] = !((uv(k) <= low_(k) && g(k) > 0.0) || (uv(k) >= high_(k) && g(k) < 0.0));
        }
        Eigen::Vector2d delta = Eigen::Vector2d::Zero();
        bool newton = false;
        if (free[0] && free[1]) {
            const auto positive = [](const Eigen::Matrix2d& m) {
                // Comparing the determinant with the product of the diagonal makes the test
                // independent of the surface's scale and parametrisation. It also implies m(1, 1)
                // > 0, and a matrix with NaN entries fails it.
                return m(0, 0) > 0.0 && m.determinant() > 1e-14 * m(0, 0) * m(1, 1);
            };
            if (positive(hessian)) {
                delta = -hessian.inverse() * g;
                newton = true;
            } else if (positive(gauss)) {
                delta = -gauss.inverse() * g;
            } else {
                // Reached when the tangents are nearly parallel or one vanishes. The trace is at
                // least the largest eigenvalue of gauss, which keeps this gradient step short; if
                // both tangents vanish, delta stays zero and the search ends below.
                const double scale = gauss.trace();
                if (scale > 0.0) {
                    delta = -g / scale;
                }
            }
        } else {
            // With a parameter held, the other takes a Newton step in one dimension. At a corner
            // that holds both, delta stays zero and the motion test ends the search.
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
        const double motion = std::abs(delta(0)) * d.du.norm() + std::abs(delta(1)) * d.dv.norm();
        if (!delta.allFinite() || motion <= resolution) {
            break;
        }
        const Eigen::Vector2d ahead = uv + delta;
        // Beyond the span another polynomial holds and the expansion would not describe the
        // surface. For a point at distance 1 from the origin the limit on the motion is 2e-6.
        if (newton && motion <= finish * (1.0 + p.norm()) &&
            (ahead.array() >= d.span_low.array()).all() &&
            (ahead.array() <= d.span_high.array()).all() && clamped(ahead) == ahead) {
            const double a = delta(0);
            const double b = delta(1);
            // The point is moved with the old tangents, so it must be updated before them. The
            // second derivatives stay as they were, as nothing after the loop reads them.
            d.point +=
                a * d.du + b * d.dv + 0.5 * (a * a * d.duu + 2.0 * a * b * d.duv + b * b * d.dvv);
            d.du += a * d.duu + b * d.duv;
            d.dv += a * d.duv + b * d.dvv;
            uv = ahead;
            r = d.point - p;
            break;
        }
        // Halved until the distance falls.
        bool lowered = false;
        Eigen::Vector2d next = uv;
        Derivatives at;
        double t = 1.0;
        for (int half = 0; half < max_halvings; ++half, t *= 0.5) {
            // Clamping each trial lets a long step slide along the bound instead of being
            // rejected.
            next = clamped(uv + t * delta);
            at = evaluate(next(0), next(1));
            const Eigen::Vector3d r_at = at.point - p;
            const double trial = r_at.squaredNorm();
            if (trial < f) {
                f = trial;
                lowered = true;
                break;
            }
            // Near the foot the squared distance changes by less than its rounding (that of
            // the surface point, relative to its coordinates, times the distance) while the
            // step still moves the foot along the surface: a step within that rounding goes
            // on where it lowers the gradient, and ends the search where it does not, as
            // shorter steps would only resolve less.
            const double rounding = 16.0 * eps * (std::sqrt(f) * (p.norm() + at.point.norm()) + f);
            if (trial <= f + rounding) {
                const double g_at = Eigen::Vector2d(at.du.dot(r_at), at.dv.dot(r_at)).norm();
                // Asking for half the gradient keeps such steps from wandering on within the
                // noise: f may rise slightly here, but only against a clear gain.
                if (g_at < 0.5 * g.norm()) {
                    f = trial;
                    lowered = true;
                }
                break;
            }
        }
        // The last accepted uv, d and r still belong together here; the rejected trial in next and
        // at is dropped.
        if (!lowered) {
            break;
        }
        const Eigen::Vector2d moved = next - uv;
        uv = next;
        d = at;
        r = d.point - p;
        // The step actually taken can be much shorter than delta after halving or clamping, so it
        // is measured again, with the tangents at the new foot.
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
        // r points from the query to the foot. If the query lies 0.1 outside the low edge, r has
        // component +0.1 along the tangent and the bound counts as active; a zero tangent gives no
        // direction and counts as not held.
        const double beyond = length > 0.0 ? tangent[k]->dot(r) / length : 0.0;
        if ((uv(k) <= low_(k) && beyond > resolution) ||
            (uv(k) >= high_(k) && beyond < -resolution)) {
            ++foot.bounds;
        } else {
            inner = k;
        }
    }
    if (foot.bounds == 1) {
        // With exactly one bound active, inner is the index of the other parameter, whose tangent
        // runs along the edge.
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
