// The planarity energy of one window of four corners p0, p1, p2, p3, with hand-derived
// derivatives.
//
// The window's edges are e_k = p_(k+1) - p_k (k mod 4, so e3 closes the window) and their
// unit vectors u_k = e_k / |e_k| (an edge of zero length stays the zero vector). The energy
// is the sum of the squares of the four volumes
//
//     d_j = u_j . (u_(j+1) x u_(j+2)),   j = 0..3,
//
// each spanned by three consecutive unit edges; all four vanish exactly when the window is
// planar. Variables are the twelve coordinates of p0..p3 in this order.
//
// The gradient of a volume with respect to unit edge k is a cross product c of the other
// two unit edges (cyclically ordered, so c . u_k = d_j); through the normalisation it
// becomes (c - d_j u_k) / |e_k| in edge space, and e_k = p_(k+1) - p_k takes it to the two
// corners of the edge. Two Hessians are offered: Gauss-Newton, 2 sum_j grad d_j grad d_j^T,
// which is positive semi-definite by construction and needs no projection; and the exact
// one, which adds 2 sum_j d_j hess d_j. The exact one is projected element by element for
// Newton steps (System::assemble); unprojected it shows where the whole energy curves
// down (a saddle the run must not settle on).
//
// Inputs: the four corners (and for the derivatives a weight and the Hessian kind).
// Outputs: the window's energy; its gradient (12) and Hessian (12 x 12, both triangles),
// which System scatters into the Newton system.
#pragma once

#include <Eigen/Core>
#include <Eigen/Geometry>
#include <Eigen/LU>
#include <cmath>

namespace Fast {

using Vector12 = Eigen::Matrix<double, 12, 1>;
using Matrix12 = Eigen::Matrix<double, 12, 12>;

enum class HessianKind { gauss_newton, exact, exact_unprojected };

namespace detail {

// Unit vector and length of an edge, as the active-scalar normalisation has them: an edge of
// zero squared length is left as it is (and its derivative is the identity).
struct UnitEdge {
    Eigen::Vector3d u;
    double inverse_length;  // 1 / |e|, or 1 for an edge of zero length
    bool normalised;
};

inline UnitEdge unit_edge(const Eigen::Vector3d& e) {
    const double squared = e.squaredNorm();
    if (squared > 0.0) {
        const double length = std::sqrt(squared);
        return {e / length, 1.0 / length, true};
    }
    return {e, 1.0, false};
}

// Edge-space gradient of a volume with respect to unit edge k: (c - d u) / |e|, or c for an
// edge that was not normalised.
inline Eigen::Vector3d edge_gradient(const UnitEdge& edge, const Eigen::Vector3d& c, double d) {
    if (!edge.normalised) {
        return c;
    }
    return (c - d * edge.u) * edge.inverse_length;
}

// det[a, b, c] = a . (b x c), as the 3 x 3 determinant with these columns, so that values
// agree with the determinant that the active-scalar evaluation of the energy takes.
inline double volume_of(const Eigen::Vector3d& a, const Eigen::Vector3d& b,
                        const Eigen::Vector3d& c) {
    Eigen::Matrix3d m;
    m << a, b, c;
    return m.determinant();
}

// The cross products of unit edges a volume's derivatives need, for d_j with edges j, j+1,
// j+2: dd/du_j = u_(j+1) x u_(j+2), dd/du_(j+1) = u_(j+2) x u_j, dd/du_(j+2) = u_j x u_(j+1).
struct WindowFrame {
    UnitEdge edges[4];
    Eigen::Vector3d cross[4][4];  // cross[a][b] = u_a x u_b for a != b
    double volume[4];

    WindowFrame(const Eigen::Vector3d& p0, const Eigen::Vector3d& p1, const Eigen::Vector3d& p2,
                const Eigen::Vector3d& p3) {
        edges[0] = unit_edge(p1 - p0);
        edges[1] = unit_edge(p2 - p1);
        edges[2] = unit_edge(p3 - p2);
        edges[3] = unit_edge(p0 - p3);
        for (int a = 0; a < 4; ++a) {
            for (int b = a + 1; b < 4; ++b) {
                cross[a][b] = edges[a].u.cross(edges[b].u);
                cross[b][a] = -cross[a][b];
            }
        }
        for (int j = 0; j < 4; ++j) {
            volume[j] = volume_of(edges[j].u, edges[(j + 1) % 4].u, edges[(j + 2) % 4].u);
        }
    }
};

}  // namespace detail

// Sum of the four squared volumes of the window.
inline double window_energy(const Eigen::Vector3d& p0, const Eigen::Vector3d& p1,
                            const Eigen::Vector3d& p2, const Eigen::Vector3d& p3) {
    const Eigen::Vector3d u[4] = {detail::unit_edge(p1 - p0).u, detail::unit_edge(p2 - p1).u,
                                  detail::unit_edge(p3 - p2).u, detail::unit_edge(p0 - p3).u};
    double value = 0.0;
    for (int j = 0; j < 4; ++j) {
        const double d = detail::volume_of(u[j], u[(j + 1) % 4], u[(j + 2) % 4]);
        value += d * d;
    }
    return value;
}

// Value, gradient and Hessian (Gauss-Newton or exact) of the window energy times `weight`.
// `hessian` is written in full (both triangles).
template <HessianKind kind>
double window_derivatives(const Eigen::Vector3d& p0, const Eigen::Vector3d& p1,
                          const Eigen::Vector3d& p2, const Eigen::Vector3d& p3, double weight,
                          Vector12& gradient, Matrix12& hessian) {
    const detail::WindowFrame frame(p0, p1, p2, p3);
    gradient.setZero();
    hessian.setZero();
    double value = 0.0;
    for (int j = 0; j < 4; ++j) {
        const int k0 = j;
        const int k1 = (j + 1) % 4;
        const int k2 = (j + 2) % 4;
        const double d = frame.volume[j];
        // dd/du for the three edges of this volume.
        const Eigen::Vector3d c0 = frame.cross[k1][k2];
        const Eigen::Vector3d c1 = frame.cross[k2][k0];
        const Eigen::Vector3d c2 = frame.cross[k0][k1];
        const Eigen::Vector3d g0 = detail::edge_gradient(frame.edges[k0], c0, d);
        const Eigen::Vector3d g1 = detail::edge_gradient(frame.edges[k1], c1, d);
        const Eigen::Vector3d g2 = detail::edge_gradient(frame.edges[k2], c2, d);
        // Edge k runs from corner k to corner k+1.
        Vector12 grad_d = Vector12::Zero();
        grad_d.segment<3>(3 * k0) -= g0;
        grad_d.segment<3>(3 * k1) += g0 - g1;
        grad_d.segment<3>(3 * k2) += g1 - g2;
        grad_d.segment<3>(3 * ((j + 3) % 4)) += g2;

        value += d * d;
        gradient += (2.0 * weight * d) * grad_d;
        for (int c = 0; c < 12; ++c) {
            const double scaled = 2.0 * weight * grad_d(c);
            for (int r = 0; r <= c; ++r) {
                hessian(r, c) += scaled * grad_d(r);
            }
        }

        if constexpr (kind != HessianKind::gauss_newton) {
            // d * hess d: second derivatives in edge space, then to the corners.
            const int ks[3] = {k0, k1, k2};
            const Eigen::Vector3d cs[3] = {c0, c1, c2};
            Eigen::Matrix3d edge_block[3][3];
            Eigen::Matrix3d projector[3];
            for (int a = 0; a < 3; ++a) {
                const detail::UnitEdge& edge = frame.edges[ks[a]];
                projector[a].setIdentity();
                if (edge.normalised) {
                    projector[a] -= edge.u * edge.u.transpose();
                    projector[a] *= edge.inverse_length;
                }
            }
            for (int a = 0; a < 3; ++a) {
                const detail::UnitEdge& edge = frame.edges[ks[a]];
                if (edge.normalised) {
                    // Second derivative of c . (e / |e|) with c held fixed.
                    const Eigen::Vector3d& c = cs[a];
                    const Eigen::Vector3d& u = edge.u;
                    const double s = d;  // c . u
                    edge_block[a][a] =
                        -(edge.inverse_length * edge.inverse_length) *
                        (c * u.transpose() + u * c.transpose() + s * Eigen::Matrix3d::Identity() -
                         3.0 * s * u * u.transpose());
                } else {
                    edge_block[a][a].setZero();
                }
            }
            // The volume is trilinear in the unit edges: the mixed second derivative of
            // x . (y x z) in x and y applied to v is v x z (and cyclically).
            const auto cross_matrix = [](const Eigen::Vector3d& z) {
                // M with M v = v x z.
                Eigen::Matrix3d m;
                m << 0.0, z.z(), -z.y(), -z.z(), 0.0, z.x(), z.y(), -z.x(), 0.0;
                return m;
            };
            const Eigen::Vector3d& u0 = frame.edges[k0].u;
            const Eigen::Vector3d& u1 = frame.edges[k1].u;
            const Eigen::Vector3d& u2 = frame.edges[k2].u;
            // d^2/du0 du1 along (v for u1): v x u2; d^2/du1 du2: w x u0; d^2/du2 du0: v x u1.
            edge_block[0][1] = projector[0].transpose() * cross_matrix(u2) * projector[1];
            edge_block[1][2] = projector[1].transpose() * cross_matrix(u0) * projector[2];
            edge_block[2][0] = projector[2].transpose() * cross_matrix(u1) * projector[0];
            edge_block[1][0] = edge_block[0][1].transpose();
            edge_block[2][1] = edge_block[1][2].transpose();
            edge_block[0][2] = edge_block[2][0].transpose();
            // Corner blocks: edge k adds +block at corner k+1 and -block at corner k.
            const double factor = 2.0 * weight * d;
            for (int a = 0; a < 3; ++a) {
                for (int b = 0; b < 3; ++b) {
                    const Eigen::Matrix3d block = factor * edge_block[a][b];
                    const int head_a = 3 * ((ks[a] + 1) % 4);
                    const int tail_a = 3 * ks[a];
                    const int head_b = 3 * ((ks[b] + 1) % 4);
                    const int tail_b = 3 * ks[b];
                    for (int c = 0; c < 3; ++c) {
                        for (int r = 0; r < 3; ++r) {
                            const double v = block(r, c);
                            // Only the upper triangle is accumulated here, as above.
                            const auto add = [&](int row, int col, double value_rc) {
                                if (row <= col) {
                                    hessian(row, col) += value_rc;
                                }
                            };
                            add(head_a + r, head_b + c, v);
                            add(head_a + r, tail_b + c, -v);
                            add(tail_a + r, head_b + c, -v);
                            add(tail_a + r, tail_b + c, v);
                        }
                    }
                }
            }
        }
    }
    for (int c = 0; c < 12; ++c) {
        for (int r = c + 1; r < 12; ++r) {
            hessian(r, c) = hessian(c, r);
        }
    }
    return weight * value;
}

}  // namespace Fast
