#include "fast/projection.hpp"

#include <Eigen/Eigenvalues>
#include <Eigen/Geometry>
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "diff/diagnostics.hpp"

namespace Fast {
namespace {
// Faces and vertices per thread at least: below a few thousand, waking the pool's threads
// costs more than the work.
constexpr int64_t local_grain = 2048;
constexpr int64_t gather_grain = 4096;

// The unit direction in which a face's centred corners spread least: the eigenvector of the
// smallest eigenvalue of their spread matrix S, the normal of their best-fitting plane.
// Multiplying by the adjugate of S (the inverse up to a factor, defined also where S is
// singular) is inverse iteration: each product shrinks the parts along the other
// eigenvectors by the ratio of the smallest eigenvalue to the middle one. Started from the
// Newell normal, which for a nearly planar face is close already, three products give the
// eigenvector to rounding wherever that ratio is below 1e-2 (faces up to about 0.1 in
// planarity: all those the steps are for), at a fifth of the cost of the closed-form
// eigensolver (its trigonometric functions); every other face goes to that solver.
Eigen::Vector3d least_spread_direction(const Eigen::Matrix3d& S, const Eigen::Vector3d& newell) {
    const double trace = S.trace();
    const double length = newell.norm();
    if (length > 0.0 && trace > 0.0) {
        Eigen::Vector3d n = newell / length;
        const double rayleigh = n.dot(S * n);  // at least the smallest eigenvalue
        Eigen::Matrix3d adjugate;
        adjugate(0, 0) = S(1, 1) * S(2, 2) - S(1, 2) * S(1, 2);
        adjugate(1, 1) = S(0, 0) * S(2, 2) - S(0, 2) * S(0, 2);
        adjugate(2, 2) = S(0, 0) * S(1, 1) - S(0, 1) * S(0, 1);
        adjugate(0, 1) = adjugate(1, 0) = S(0, 2) * S(1, 2) - S(0, 1) * S(2, 2);
        adjugate(0, 2) = adjugate(2, 0) = S(0, 1) * S(1, 2) - S(0, 2) * S(1, 1);
        adjugate(1, 2) = adjugate(2, 1) = S(0, 1) * S(0, 2) - S(0, 0) * S(1, 2);
        // The sum of the eigenvalues' pairwise products, less what the smallest adds to it,
        // over the largest: at most the middle eigenvalue.
        const double middle = (adjugate.trace() - rayleigh * trace) / trace;
        if (rayleigh <= 1e-2 * middle) {
            // The adjugate over the squared trace has entries of about unit size, so three
            // products need one normalisation only, at the end.
            const Eigen::Matrix3d scaled = adjugate * (1.0 / (trace * trace));
            const Eigen::Vector3d next = scaled * (scaled * (scaled * n));
            const double norm = next.norm();
            if (norm > 0.0 && std::isfinite(norm)) {
                return next * (1.0 / norm);
            }
        }
    }
    Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d> eigen;
    eigen.computeDirect(S);
    return eigen.eigenvectors().col(0);
}
}  // namespace

PlaneProjection::PlaneProjection(const std::vector<std::vector<int>>& faces,
                                 const std::vector<int>& free_index, double weight,
                                 Diff::ThreadPool& pool)
    : pool_(pool),
      n_(static_cast<int>(free_index.size())),
      weight_(weight),
      free_index_(free_index) {
    DIFF_ASSERT(weight > 0.0);
    for (const int f : free_index) {
        free_count_ = std::max(free_count_, f + 1);
    }
    face_start_.push_back(0);
    for (const std::vector<int>& f : faces) {
        if (f.size() < 4) {
            continue;  // triangles are planar
        }
        corner_vertex_.insert(corner_vertex_.end(), f.begin(), f.end());
        face_start_.push_back(static_cast<int>(corner_vertex_.size()));
    }
    // Each vertex's corners in face order: the gather sums them in that order.
    vertex_start_.assign(static_cast<std::size_t>(n_) + 1, 0);
    for (const int v : corner_vertex_) {
        ++vertex_start_[static_cast<std::size_t>(v) + 1];
    }
    for (int v = 0; v < n_; ++v) {
        vertex_start_[static_cast<std::size_t>(v) + 1] +=
            vertex_start_[static_cast<std::size_t>(v)];
    }
    vertex_corner_.resize(corner_vertex_.size());
    std::vector<int> next(vertex_start_.begin(), vertex_start_.end() - 1);
    for (std::size_t c = 0; c < corner_vertex_.size(); ++c) {
        vertex_corner_[static_cast<std::size_t>(
            next[static_cast<std::size_t>(corner_vertex_[c])]++)] = static_cast<int>(c);
    }

    // A free vertex's couplings to fixed ones, which go to the right-hand side.
    const std::size_t faces_measured = face_start_.size() - 1;
    std::vector<std::vector<std::pair<int, double>>> fixed_of(static_cast<std::size_t>(n_));
    for (std::size_t f = 0; f < faces_measured; ++f) {
        const int begin = face_start_[f];
        const int end = face_start_[f + 1];
        const double share = 1.0 / static_cast<double>(end - begin);
        for (int i = begin; i < end; ++i) {
            const int u = corner_vertex_[static_cast<std::size_t>(i)];
            if (free_index[static_cast<std::size_t>(u)] < 0) {
                continue;
            }
            for (int j = begin; j < end; ++j) {
                const int v = corner_vertex_[static_cast<std::size_t>(j)];
                if (free_index[static_cast<std::size_t>(v)] < 0) {
                    fixed_of[static_cast<std::size_t>(u)].emplace_back(
                        v, (i == j ? 1.0 : 0.0) - share);
                }
            }
        }
    }
    fixed_start_.push_back(0);
    for (const auto& list : fixed_of) {
        for (const auto& [v, value] : list) {
            fixed_vertex_.push_back(v);
            fixed_coefficient_.push_back(value);
        }
        fixed_start_.push_back(static_cast<int>(fixed_vertex_.size()));
    }
    corner_face_.resize(corner_vertex_.size());
    for (std::size_t f = 0; f < faces_measured; ++f) {
        for (int c = face_start_[f]; c < face_start_[f + 1]; ++c) {
            corner_face_[static_cast<std::size_t>(c)] = static_cast<int>(f);
        }
    }
    moved_.resize(3 * static_cast<Eigen::Index>(n_));
    projected_.assign(3 * corner_vertex_.size(), 0.0);
    centroid_.assign(3 * faces_measured, 0.0);
    face_energy_.assign(faces_measured, 0.0);
    // Each free vertex's diagonal entry of the global step's matrix without the weight: the
    // sum over its corners of 1 - 1/k.
    diagonal_.assign(static_cast<std::size_t>(n_), 0.0);
    for (std::size_t f = 0; f < faces_measured; ++f) {
        const double share = 1.0 / static_cast<double>(face_start_[f + 1] - face_start_[f]);
        for (int c = face_start_[f]; c < face_start_[f + 1]; ++c) {
            diagonal_[static_cast<std::size_t>(corner_vertex_[static_cast<std::size_t>(c)])] +=
                1.0 - share;
        }
    }
}

void PlaneProjection::factorise() {
    if (!analysed_) {
        build_matrix();
        factor_ = std::make_unique<SparseCholesky>(pool_.size());
        factor_->allow_simplicial(true);
        factor_->analyse(matrix_, false);
        rhs_.resize(free_count_, 3);
        solution_.resize(free_count_, 3);
        analysed_ = true;
    }
    if (!factor_->factorise(matrix_, weight_)) {
        DIFF_ERROR("The plane projection's matrix could not be factorised.");
    }
    factorised_weight_ = weight_;
}

void PlaneProjection::build_matrix() {
    const std::size_t faces_measured = face_start_.size() - 1;
    const std::vector<int>& free_index = free_index_;
    // The global step's matrix over the free vertices, column by column: the upper triangle of
    // the sum over faces of I - 11'/k (the weight is the factorisation's shift). An entry sums
    // its faces' terms in face order (within a face, row corner by row corner).
    std::vector<int> corner_face(corner_vertex_.size());
    for (std::size_t f = 0; f < faces_measured; ++f) {
        for (int c = face_start_[f]; c < face_start_[f + 1]; ++c) {
            corner_face[static_cast<std::size_t>(c)] = static_cast<int>(f);
        }
    }
    std::vector<int> vertex_of_free(static_cast<std::size_t>(free_count_), -1);
    for (int v = 0; v < n_; ++v) {
        const int free = free_index[static_cast<std::size_t>(v)];
        if (free >= 0) {
            vertex_of_free[static_cast<std::size_t>(free)] = v;
        }
    }
    matrix_.size = free_count_;
    matrix_.column_start.assign(1, 0);
    matrix_.row.reserve(4 * corner_vertex_.size() + static_cast<std::size_t>(free_count_));
    matrix_.value.reserve(matrix_.row.capacity());
    std::vector<int> slot(static_cast<std::size_t>(free_count_), -1);  // a row's entry
    std::vector<std::pair<int, double>> column;
    for (int fv = 0; fv < free_count_; ++fv) {
        column.clear();
        const auto add = [&](int fu, double value) {
            int& k = slot[static_cast<std::size_t>(fu)];
            if (k < 0) {
                k = static_cast<int>(column.size());
                column.emplace_back(fu, 0.0);
            }
            column[static_cast<std::size_t>(k)].second += value;
        };
        add(fv, 0.0);  // every free vertex has its diagonal entry
        const int v = vertex_of_free[static_cast<std::size_t>(fv)];
        const int last = v >= 0 ? vertex_start_[static_cast<std::size_t>(v) + 1] : 0;
        for (int a = v >= 0 ? vertex_start_[static_cast<std::size_t>(v)] : 0; a < last;) {
            // v's corners in one face: a .. b.
            const int f = corner_face[static_cast<std::size_t>(vertex_corner_[a])];
            int b = a + 1;
            while (b < last && corner_face[static_cast<std::size_t>(vertex_corner_[b])] == f) {
                ++b;
            }
            const int begin = face_start_[static_cast<std::size_t>(f)];
            const int end = face_start_[static_cast<std::size_t>(f) + 1];
            const double share = 1.0 / static_cast<double>(end - begin);
            for (int i = begin; i < end; ++i) {
                const int fu = free_index[static_cast<std::size_t>(
                    corner_vertex_[static_cast<std::size_t>(i)])];
                if (fu < 0 || fu > fv) {
                    continue;
                }
                for (int k = a; k < b; ++k) {
                    add(fu, (i == vertex_corner_[static_cast<std::size_t>(k)] ? 1.0 : 0.0) - share);
                }
            }
            a = b;
        }
        // Rows increase within a column, so each column's diagonal entry is its last.
        std::sort(column.begin(), column.end(),
                  [](const auto& x, const auto& y) { return x.first < y.first; });
        for (const auto& [row, value] : column) {
            slot[static_cast<std::size_t>(row)] = -1;
            matrix_.row.push_back(row);
            matrix_.value.push_back(value);
        }
        matrix_.column_start.push_back(static_cast<int>(matrix_.row.size()));
    }
}

void PlaneProjection::set_weight(double weight) {
    DIFF_ASSERT(weight > 0.0);
    weight_ = weight;
}

double PlaneProjection::local_step(const Eigen::VectorXd& x, const Eigen::VectorXd& rest,
                                   const std::vector<double>* kept) {
    Diff::ThreadPool& pool = pool_;
    DIFF_ASSERT_EQ(x.size(), 3 * static_cast<Eigen::Index>(n_));
    const int64_t faces_measured = static_cast<int64_t>(face_start_.size()) - 1;
    DIFF_ASSERT(kept == nullptr || static_cast<int64_t>(kept->size()) == faces_measured);
    // Local: every face's corners, centred, onto the plane through their centroid normal to
    // the direction in which they spread least.
    pool.parallel_for(
        faces_measured,
        [&](int64_t begin, int64_t end) {
            for (int64_t f = begin; f < end; ++f) {
                const int first = face_start_[static_cast<std::size_t>(f)];
                const int last = face_start_[static_cast<std::size_t>(f) + 1];
                Eigen::Vector3d centroid = Eigen::Vector3d::Zero();
                for (int c = first; c < last; ++c) {
                    centroid += x.segment<3>(
                        3 * static_cast<Eigen::Index>(corner_vertex_[static_cast<std::size_t>(c)]));
                }
                centroid /= static_cast<double>(last - first);
                Eigen::Map<Eigen::Vector3d> kept_centroid(
                    &centroid_[3 * static_cast<std::size_t>(f)]);
                kept_centroid = centroid;
                Eigen::Matrix3d spread = Eigen::Matrix3d::Zero();
                Eigen::Vector3d newell = Eigen::Vector3d::Zero();
                Eigen::Vector3d before =
                    x.segment<3>(3 * static_cast<Eigen::Index>(
                                         corner_vertex_[static_cast<std::size_t>(last - 1)])) -
                    centroid;
                for (int c = first; c < last; ++c) {
                    const Eigen::Vector3d d =
                        x.segment<3>(3 * static_cast<Eigen::Index>(
                                             corner_vertex_[static_cast<std::size_t>(c)])) -
                        centroid;
                    spread.noalias() += d * d.transpose();
                    newell += before.cross(d);
                    before = d;
                }
                const Eigen::Vector3d normal = least_spread_direction(spread, newell);
                const double removed =
                    kept == nullptr ? 1.0 : 1.0 - (*kept)[static_cast<std::size_t>(f)];
                double energy = 0.0;
                for (int c = first; c < last; ++c) {
                    const Eigen::Vector3d d =
                        x.segment<3>(3 * static_cast<Eigen::Index>(
                                             corner_vertex_[static_cast<std::size_t>(c)])) -
                        centroid;
                    const double off = removed * d.dot(normal);
                    energy += off * off;
                    Eigen::Map<Eigen::Vector3d> on_plane(
                        &projected_[3 * static_cast<std::size_t>(c)]);
                    on_plane = d - off * normal;
                }
                face_energy_[static_cast<std::size_t>(f)] = energy;
            }
        },
        local_grain);
    double energy = 0.0;
    for (const double e : face_energy_) {
        energy += e;
    }
    for (int v = 0; v < n_; ++v) {
        if (free_index_[static_cast<std::size_t>(v)] >= 0) {
            energy += weight_ * (x.segment<3>(3 * v) - rest.segment<3>(3 * v)).squaredNorm();
        }
    }
    return energy;
}

double PlaneProjection::average_step(Eigen::VectorXd& x, const Eigen::VectorXd& rest,
                                     const std::vector<double>* kept) {
    const double energy = local_step(x, rest, kept);
    // Each free vertex by the gradient of the energy over its diagonal entry; the gradient of
    // a corner's term is its centred position less its projection. Every vertex reads x as
    // it was before the step (its faces' centroids) and writes only its own coordinates.
    pool_.parallel_for(
        n_,
        [&](int64_t begin, int64_t end) {
            for (int64_t v = begin; v < end; ++v) {
                if (free_index_[static_cast<std::size_t>(v)] < 0) {
                    continue;
                }
                const int first = vertex_start_[static_cast<std::size_t>(v)];
                const int last = vertex_start_[static_cast<std::size_t>(v) + 1];
                const Eigen::Vector3d p = x.segment<3>(3 * v);
                Eigen::Vector3d gradient = weight_ * (p - rest.segment<3>(3 * v));
                for (int k = first; k < last; ++k) {
                    const std::size_t c =
                        static_cast<std::size_t>(vertex_corner_[static_cast<std::size_t>(k)]);
                    gradient += p -
                                Eigen::Map<const Eigen::Vector3d>(
                                    &centroid_[3 * static_cast<std::size_t>(corner_face_[c])]) -
                                Eigen::Map<const Eigen::Vector3d>(&projected_[3 * c]);
                }
                moved_.segment<3>(3 * v) =
                    p - gradient / (diagonal_[static_cast<std::size_t>(v)] + weight_);
            }
        },
        gather_grain);
    for (int v = 0; v < n_; ++v) {
        if (free_index_[static_cast<std::size_t>(v)] >= 0) {
            x.segment<3>(3 * v) = moved_.segment<3>(3 * v);
        }
    }
    return energy;
}

double PlaneProjection::step(Eigen::VectorXd& x, const Eigen::VectorXd& rest,
                             const std::vector<double>* kept) {
    if (!analysed_ || factorised_weight_ != weight_) {
        factorise();
    }
    Diff::ThreadPool& pool = pool_;
    const double energy = local_step(x, rest, kept);
    // Global: the free vertices that best fit the projected faces and their input points.
    pool.parallel_for(
        n_,
        [&](int64_t begin, int64_t end) {
            for (int64_t v = begin; v < end; ++v) {
                const int free = free_index_[static_cast<std::size_t>(v)];
                if (free < 0) {
                    continue;
                }
                Eigen::Vector3d sum = weight_ * rest.segment<3>(3 * v);
                for (int k = vertex_start_[static_cast<std::size_t>(v)];
                     k < vertex_start_[static_cast<std::size_t>(v) + 1]; ++k) {
                    sum += Eigen::Map<const Eigen::Vector3d>(
                        &projected_[3 * static_cast<std::size_t>(
                                            vertex_corner_[static_cast<std::size_t>(k)])]);
                }
                for (int k = fixed_start_[static_cast<std::size_t>(v)];
                     k < fixed_start_[static_cast<std::size_t>(v) + 1]; ++k) {
                    sum -= fixed_coefficient_[static_cast<std::size_t>(k)] *
                           x.segment<3>(3 * static_cast<Eigen::Index>(
                                                fixed_vertex_[static_cast<std::size_t>(k)]));
                }
                rhs_.row(free) = sum.transpose();
            }
        },
        gather_grain);
    for (int c = 0; c < 3; ++c) {
        column_ = rhs_.col(c);
        factor_->solve(column_, solution_, &pool);
        for (int v = 0; v < n_; ++v) {
            const int free = free_index_[static_cast<std::size_t>(v)];
            if (free >= 0) {
                x(3 * v + c) = solution_(free);
            }
        }
    }
    return energy;
}

}  // namespace Fast
