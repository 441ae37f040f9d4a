#include "fast/projection.hpp"

#include <Eigen/Eigenvalues>
#include <Eigen/SparseCore>
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <utility>

#include "diff/diagnostics.hpp"

namespace Fast {
namespace {
// Faces and vertices per thread at least: below a few thousand, waking the pool's threads
// costs more than the work (a 1k-quad mesh's local step takes about 0.2 ms on one thread).
constexpr int64_t local_grain = 2048;
constexpr int64_t gather_grain = 4096;
}  // namespace

PlaneProjection::PlaneProjection(const std::vector<std::vector<int>>& faces,
                                 const std::vector<int>& free_index, double weight,
                                 Diff::ThreadPool& pool)
    : pool_(pool),
      n_(static_cast<int>(free_index.size())),
      weight_(weight),
      free_index_(free_index),
      factor_(pool.size()) {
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

    // The global step's matrix over the free vertices: sum over faces of I - 11'/k, plus the
    // weight; a free vertex's couplings to fixed ones go to the right-hand side.
    std::vector<Eigen::Triplet<double>> entries;
    std::vector<std::vector<std::pair<int, double>>> fixed_of(static_cast<std::size_t>(n_));
    const std::size_t faces_measured = face_start_.size() - 1;
    for (std::size_t f = 0; f < faces_measured; ++f) {
        const int begin = face_start_[f];
        const int end = face_start_[f + 1];
        const double share = 1.0 / static_cast<double>(end - begin);
        for (int i = begin; i < end; ++i) {
            const int u = corner_vertex_[static_cast<std::size_t>(i)];
            const int fu = free_index[static_cast<std::size_t>(u)];
            if (fu < 0) {
                continue;
            }
            for (int j = begin; j < end; ++j) {
                const int v = corner_vertex_[static_cast<std::size_t>(j)];
                const int fv = free_index[static_cast<std::size_t>(v)];
                const double value = (i == j ? 1.0 : 0.0) - share;
                if (fv < 0) {
                    fixed_of[static_cast<std::size_t>(u)].emplace_back(v, value);
                } else if (fu <= fv) {
                    entries.emplace_back(fu, fv, value);
                }
            }
        }
    }
    for (int f = 0; f < free_count_; ++f) {
        entries.emplace_back(f, f, 0.0);  // every free vertex has its diagonal entry
    }
    Eigen::SparseMatrix<double> matrix(free_count_, free_count_);
    matrix.setFromTriplets(entries.begin(), entries.end());
    matrix.makeCompressed();
    // Rows increase within a column, so each column's diagonal entry is its last.
    matrix_.size = free_count_;
    matrix_.column_start.assign(matrix.outerIndexPtr(), matrix.outerIndexPtr() + free_count_ + 1);
    matrix_.row.assign(matrix.innerIndexPtr(), matrix.innerIndexPtr() + matrix.nonZeros());
    matrix_.value.assign(matrix.valuePtr(), matrix.valuePtr() + matrix.nonZeros());
    factor_.allow_simplicial(true);
    factor_.analyse(matrix_, false);
    set_weight(weight);
    fixed_start_.push_back(0);
    for (const auto& list : fixed_of) {
        for (const auto& [v, value] : list) {
            fixed_vertex_.push_back(v);
            fixed_coefficient_.push_back(value);
        }
        fixed_start_.push_back(static_cast<int>(fixed_vertex_.size()));
    }
    projected_.assign(3 * corner_vertex_.size(), 0.0);
    face_energy_.assign(faces_measured, 0.0);
    rhs_.resize(free_count_, 3);
    solution_.resize(free_count_, 3);
}

void PlaneProjection::set_weight(double weight) {
    DIFF_ASSERT(weight > 0.0);
    weight_ = weight;
    if (!factor_.factorise(matrix_, weight)) {
        DIFF_ERROR("The plane projection's matrix could not be factorised.");
    }
}

double PlaneProjection::step(Eigen::VectorXd& x, const Eigen::VectorXd& rest) {
    Diff::ThreadPool& pool = pool_;
    DIFF_ASSERT_EQ(x.size(), 3 * static_cast<Eigen::Index>(n_));
    const int64_t faces_measured = static_cast<int64_t>(face_start_.size()) - 1;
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
                Eigen::Matrix3d spread = Eigen::Matrix3d::Zero();
                for (int c = first; c < last; ++c) {
                    const Eigen::Vector3d d =
                        x.segment<3>(3 * static_cast<Eigen::Index>(
                                             corner_vertex_[static_cast<std::size_t>(c)])) -
                        centroid;
                    spread.noalias() += d * d.transpose();
                }
                Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d> eigen;
                eigen.computeDirect(spread);
                const Eigen::Vector3d normal = eigen.eigenvectors().col(0);
                double energy = 0.0;
                for (int c = first; c < last; ++c) {
                    const Eigen::Vector3d d =
                        x.segment<3>(3 * static_cast<Eigen::Index>(
                                             corner_vertex_[static_cast<std::size_t>(c)])) -
                        centroid;
                    const double off = d.dot(normal);
                    energy += off * off;
                    Eigen::Map<Eigen::Vector3d> on_plane(
                        &projected_[3 * static_cast<std::size_t>(c)]);
                    on_plane = d - off * normal;
                }
                face_energy_[static_cast<std::size_t>(f)] = energy;
            }
        },
        local_grain);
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
    double energy = 0.0;
    for (const double e : face_energy_) {
        energy += e;
    }
    for (int v = 0; v < n_; ++v) {
        if (free_index_[static_cast<std::size_t>(v)] >= 0) {
            energy += weight_ * (x.segment<3>(3 * v) - rest.segment<3>(3 * v)).squaredNorm();
        }
    }
    for (int c = 0; c < 3; ++c) {
        column_ = rhs_.col(c);
        factor_.solve(column_, solution_, &pool);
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
