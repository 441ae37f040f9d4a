// The supernodal factorisation of SparseCholesky (the tree factoriser, on threads of its own)
// against CHOLMOD's numeric factorisation called directly on the same matrix in the same
// ordering: generated symmetric positive definite patterns (random, banded, and grids of
// 3 x 3 blocks as the Newton systems have them), the factor entry by entry, L L' against
// P A P', and the solves.
#include <cholmod.h>
#include <gtest/gtest.h>

#include <Eigen/Core>
#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "linalg/sparse_cholesky.hpp"
#include "linalg/supernodal_solve.hpp"
#include "linalg/upper_csc.hpp"

namespace {

// A symmetric matrix assembled entry by entry, then stored as its upper triangle.
class Builder {
  public:
    explicit Builder(int size) : size_(size) {}
    // Adds v at (r, c) and (c, r).
    void add(int r, int c, double v) { entries_[{std::min(r, c), std::max(r, c)}] += v; }

    Fast::UpperCsc upper() const {
        Fast::UpperCsc out;
        out.size = size_;
        std::vector<std::vector<std::pair<int, double>>> columns(static_cast<std::size_t>(size_));
        for (const auto& [at, v] : entries_) {
            columns[static_cast<std::size_t>(at.second)].emplace_back(at.first, v);
        }
        out.column_start.push_back(0);
        for (const auto& column : columns) {  // rows already increasing (map order)
            for (const auto& [r, v] : column) {
                out.row.push_back(r);
                out.value.push_back(v);
            }
            out.column_start.push_back(static_cast<int>(out.row.size()));
        }
        return out;
    }

  private:
    int size_;
    std::map<std::pair<int, int>, double> entries_;
};

// Random off-diagonal entries of density `density` in [-1, 1], each diagonal entry one more
// than the absolute sum of its row: diagonally dominant, so positive definite.
Fast::UpperCsc random_matrix(int n, double density, unsigned seed) {
    std::mt19937 random(seed);
    std::uniform_real_distribution<double> value(-1.0, 1.0);
    std::uniform_real_distribution<double> coin(0.0, 1.0);
    Builder b(n);
    std::vector<double> row_sum(static_cast<std::size_t>(n), 0.0);
    for (int c = 0; c < n; ++c) {
        for (int r = 0; r < c; ++r) {
            if (coin(random) < density) {
                const double v = value(random);
                b.add(r, c, v);
                row_sum[static_cast<std::size_t>(r)] += std::abs(v);
                row_sum[static_cast<std::size_t>(c)] += std::abs(v);
            }
        }
    }
    for (int i = 0; i < n; ++i) {
        b.add(i, i, row_sum[static_cast<std::size_t>(i)] + 1.0);
    }
    return b.upper();
}

// Bandwidth `band`: entry (i, j) is -1 / (1 + |i - j|) within the band, the diagonal one more
// than the absolute sum of its row.
Fast::UpperCsc banded_matrix(int n, int band) {
    Builder b(n);
    std::vector<double> row_sum(static_cast<std::size_t>(n), 0.0);
    for (int c = 0; c < n; ++c) {
        for (int r = std::max(0, c - band); r < c; ++r) {
            const double v = -1.0 / (1 + c - r);
            b.add(r, c, v);
            row_sum[static_cast<std::size_t>(r)] -= v;
            row_sum[static_cast<std::size_t>(c)] -= v;
        }
    }
    for (int i = 0; i < n; ++i) {
        b.add(i, i, row_sum[static_cast<std::size_t>(i)] + 1.0);
    }
    return b.upper();
}

// An nx x ny grid of vertices, three unknowns each (3v, 3v + 1, 3v + 2), every block
// coupling a vertex with its grid neighbours (the four of a five-point stencil, or the eight
// of a nine-point one): (K + 0.1 I) kron S with K the graph Laplacian of the grid and S a
// fixed positive definite 3 x 3 matrix, plus a small random symmetric positive
// semi-definite block per vertex, so that blocks differ. Dense 3 x 3 blocks, as the engine's
// Newton systems are stored, so the factorisation orders the graph of the blocks.
Fast::UpperCsc grid_matrix(int nx, int ny, bool nine_point, unsigned seed) {
    std::mt19937 random(seed);
    std::uniform_real_distribution<double> value(-1.0, 1.0);
    Eigen::Matrix3d S;
    S << 2.0, 0.5, 0.1, 0.5, 1.5, 0.3, 0.1, 0.3, 1.0;
    const int n = nx * ny;
    Builder b(3 * n);
    std::vector<int> degree(static_cast<std::size_t>(n), 0);
    auto couple = [&](int u, int v) {
        for (int i = 0; i < 3; ++i) {
            for (int j = 0; j < 3; ++j) {
                // Both blocks (u, v) and (v, u) of -S; the builder adds the mirror of each
                // entry, so only those with row block below column block are given.
                if (u < v) {
                    b.add(3 * u + i, 3 * v + j, -S(i, j));
                }
            }
        }
        ++degree[static_cast<std::size_t>(u)];
        ++degree[static_cast<std::size_t>(v)];
    };
    for (int y = 0; y < ny; ++y) {
        for (int x = 0; x < nx; ++x) {
            const int v = y * nx + x;
            if (x + 1 < nx) {
                couple(v, v + 1);
            }
            if (y + 1 < ny) {
                couple(v, v + nx);
            }
            if (nine_point && x + 1 < nx && y + 1 < ny) {
                couple(v, v + nx + 1);
            }
            if (nine_point && x > 0 && y + 1 < ny) {
                couple(v, v + nx - 1);
            }
        }
    }
    for (int v = 0; v < n; ++v) {
        Eigen::Vector3d a(value(random), value(random), value(random));
        const Eigen::Matrix3d block =
            (degree[static_cast<std::size_t>(v)] + 0.1) * S + 0.5 * a * a.transpose();
        for (int i = 0; i < 3; ++i) {
            for (int j = i; j < 3; ++j) {
                b.add(3 * v + i, 3 * v + j, block(i, j));
            }
        }
    }
    return b.upper();
}

struct AgreementCase {
    std::string name;
    Fast::UpperCsc A;
};

std::vector<AgreementCase> agreement_cases() {
    return {
        {"random, 120 unknowns, 4 %", random_matrix(120, 0.04, 1)},
        {"random, 400 unknowns, 1 %", random_matrix(400, 0.01, 2)},
        {"banded, 300 unknowns, bandwidth 9", banded_matrix(300, 9)},
        {"grid of 3 x 3 blocks, 12 x 10, five-point", grid_matrix(12, 10, false, 3)},
        {"grid of 3 x 3 blocks, 9 x 14, nine-point", grid_matrix(9, 14, true, 4)},
    };
}

cholmod_sparse cholmod_view(const Fast::UpperCsc& matrix) {
    cholmod_sparse A;
    std::memset(&A, 0, sizeof(A));
    A.nrow = A.ncol = static_cast<size_t>(matrix.size);
    A.nzmax = matrix.row.size();
    A.p = const_cast<int*>(matrix.column_start.data());
    A.i = const_cast<int*>(matrix.row.data());
    A.x = const_cast<double*>(matrix.value.data());
    A.stype = 1;
    A.itype = CHOLMOD_INT;
    A.xtype = CHOLMOD_REAL;
    A.dtype = CHOLMOD_DOUBLE;
    A.sorted = 1;
    A.packed = 1;
    return A;
}

// The lower triangular factor of a supernodal view, dense.
Eigen::MatrixXd dense_factor(const Fast::SupernodalFactor& f) {
    Eigen::MatrixXd L = Eigen::MatrixXd::Zero(f.n, f.n);
    for (int s = 0; s < f.supernodes; ++s) {
        const int first = f.super[s];
        const int columns = f.super[s + 1] - first;
        const int rows = f.row_start[s + 1] - f.row_start[s];
        const double* block = f.values + f.value_start[s];
        for (int j = 0; j < columns; ++j) {
            for (int i = j; i < rows; ++i) {
                L(f.rows[f.row_start[s] + i], first + j) = block[j * rows + i];
            }
        }
    }
    return L;
}

Eigen::MatrixXd dense_symmetric(const Fast::UpperCsc& A) {
    Eigen::MatrixXd out = Eigen::MatrixXd::Zero(A.size, A.size);
    for (int c = 0; c < A.size; ++c) {
        for (int k = A.column_start[static_cast<std::size_t>(c)];
             k < A.column_start[static_cast<std::size_t>(c) + 1]; ++k) {
            const int r = A.row[static_cast<std::size_t>(k)];
            out(r, c) = out(c, r) = A.value[static_cast<std::size_t>(k)];
        }
    }
    return out;
}

// CHOLMOD's own supernodal LL' factorisation of A in a given ordering (not postordered
// again), and its solves.
class CholmodFactor {
  public:
    CholmodFactor(const Fast::UpperCsc& matrix, const int* perm) {
        cholmod_start(&common_);
        common_.print = 0;
        common_.supernodal = CHOLMOD_SUPERNODAL;
        common_.final_ll = 1;
        common_.nmethods = 1;
        common_.method[0].ordering = CHOLMOD_GIVEN;
        common_.postorder = 0;
        cholmod_sparse A = cholmod_view(matrix);
        std::vector<int> order(perm, perm + matrix.size);
        factor_ = cholmod_analyze_p(&A, order.data(), nullptr, 0, &common_);
        ok_ = factor_ != nullptr && cholmod_factorize(&A, factor_, &common_) != 0 &&
              common_.status == CHOLMOD_OK && factor_->is_super && factor_->is_ll;
    }
    ~CholmodFactor() {
        cholmod_free_factor(&factor_, &common_);
        cholmod_finish(&common_);
    }
    CholmodFactor(const CholmodFactor&) = delete;
    CholmodFactor& operator=(const CholmodFactor&) = delete;

    bool ok() const { return ok_; }
    Fast::SupernodalFactor factor() const {
        const cholmod_factor& L = *factor_;
        return {static_cast<int>(L.n),
                static_cast<int>(L.nsuper),
                static_cast<const int*>(L.super),
                static_cast<const int*>(L.pi),
                static_cast<const int*>(L.px),
                static_cast<const int*>(L.s),
                static_cast<const double*>(L.x),
                static_cast<const int*>(L.Perm)};
    }
    Eigen::VectorXd solve(const Eigen::VectorXd& rhs) {
        cholmod_dense b;
        std::memset(&b, 0, sizeof(b));
        b.nrow = b.d = b.nzmax = static_cast<size_t>(rhs.size());
        b.ncol = 1;
        b.x = const_cast<double*>(rhs.data());
        b.xtype = CHOLMOD_REAL;
        b.dtype = CHOLMOD_DOUBLE;
        cholmod_dense* x = cholmod_solve(CHOLMOD_A, factor_, &b, &common_);
        Eigen::VectorXd out = Eigen::Map<const Eigen::VectorXd>(
            x != nullptr ? static_cast<const double*>(x->x) : rhs.data(), rhs.size());
        if (x == nullptr) {
            out.setConstant(NAN);
        }
        cholmod_free_dense(&x, &common_);
        return out;
    }

  private:
    cholmod_common common_;
    cholmod_factor* factor_ = nullptr;
    bool ok_ = false;
};

TEST(CholmodAgreement, SupernodalFactorIsCholmodsInTheSameOrdering) {
    for (const AgreementCase& c : agreement_cases()) {
        SCOPED_TRACE(c.name);
        const int n = c.A.size;
        const Eigen::MatrixXd A = dense_symmetric(c.A);
        const Eigen::VectorXd rhs = Eigen::VectorXd::LinSpaced(n, -1.0, 2.0);
        Eigen::MatrixXd first;
        for (const int threads : {1, 3}) {
            SCOPED_TRACE(threads);
            // Every factorisation on `threads` threads, whatever its size.
            Fast::SparseCholesky cholesky(threads, 0.0);
            cholesky.set_factoriser(Fast::Factoriser::tree);
            cholesky.set_precision(Fast::Precision::double_precision);
            cholesky.analyse(c.A);
            ASSERT_EQ(cholesky.factoriser(), Fast::Factoriser::tree);
            ASSERT_TRUE(cholesky.factorise(c.A, 0.0));
            const Fast::SupernodalFactor ours = cholesky.supernodal_factor();
            ASSERT_EQ(ours.n, n);
            ASSERT_NE(ours.values, nullptr);
            const Eigen::MatrixXd L = dense_factor(ours);

            CholmodFactor theirs(c.A, ours.perm);
            ASSERT_TRUE(theirs.ok());
            const Fast::SupernodalFactor reference = theirs.factor();
            ASSERT_TRUE(std::equal(ours.perm, ours.perm + n, reference.perm));
            const Eigen::MatrixXd expected = dense_factor(reference);

            // The factor of a positive definite matrix in a given ordering is unique: the
            // same entries to rounding, and L L' is P A P'.
            const double scale = expected.cwiseAbs().maxCoeff();
            EXPECT_LE((L - expected).cwiseAbs().maxCoeff(), 1e-14 * scale);
            Eigen::MatrixXd PAPt(n, n);
            for (int i = 0; i < n; ++i) {
                for (int j = 0; j < n; ++j) {
                    PAPt(i, j) = A(ours.perm[i], ours.perm[j]);
                }
            }
            EXPECT_LE((L * L.transpose() - PAPt).cwiseAbs().maxCoeff(),
                      1e-13 * A.cwiseAbs().maxCoeff());

            // The solves, the engine's against CHOLMOD's with its own factor.
            Eigen::VectorXd y;
            cholesky.solve(rhs, y);
            const Eigen::VectorXd z = theirs.solve(rhs);
            EXPECT_LE((A * y - rhs).norm(), 1e-12 * rhs.norm());
            EXPECT_LE((y - z).norm(), 1e-12 * z.norm());

            // The arithmetic of every supernode is fixed, whichever thread runs it.
            if (first.size() == 0) {
                first = L;
            } else {
                EXPECT_TRUE((L.array() == first.array()).all());
            }
        }
    }
}

}  // namespace
