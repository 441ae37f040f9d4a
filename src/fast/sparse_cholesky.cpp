/*
 * Keeps one CHOLMOD session, with its factor and solve buffers, alive across many factorisations
 * of one sparsity pattern. The pattern must be analysed first, which builds the factor and records
 * the size; each factorisation then overwrites the numbers in that same factor, and solving reads
 * them. A validity flag links the steps: it is cleared before the factor is touched and set again
 * only after a success, so a half-written factor is never solved with.
 */
#include "fast/sparse_cholesky.hpp"

#include <cholmod.h>

#include <cstring>

#include "diff/diagnostics.hpp"

namespace Fast {

struct SparseCholesky::State {
    cholmod_common common;
    cholmod_factor* factor = nullptr;
    cholmod_dense* solution = nullptr;
    cholmod_dense* workspace_y = nullptr;
    cholmod_dense* workspace_e = nullptr;
    // Matches no matrix or vector size, so the size checks in factorise and solve cannot hold
    // before the first analyse.
    int size = -1;
    bool valid = false;  // the factor holds a successful factorisation

    State() {
        cholmod_start(&common);
        common.print = 0;  // failures are reported by the caller, not printed by CHOLMOD
        common.error_handler = nullptr;
        common.supernodal = CHOLMOD_SUPERNODAL;
        common.final_ll = 1;
        common.quick_return_if_not_posdef = 1;
    }
    ~State() {
        // The free calls need common, so cholmod_finish comes last. They accept null pointers,
        // which covers a State that never analysed or solved.
        cholmod_free_factor(&factor, &common);
        cholmod_free_dense(&solution, &common);
        cholmod_free_dense(&workspace_y, &common);
        cholmod_free_dense(&workspace_e, &common);
        cholmod_finish(&common);
    }

    // A CHOLMOD view of the matrix: no copy, CHOLMOD only reads it.
    static cholmod_sparse view(const UpperCsc& matrix) {
        cholmod_sparse A;
        // Zeroing leaves the unused pointers null, among them the per-column counts, which a
        // packed matrix does not need.
        std::memset(&A, 0, sizeof(A));
        A.nrow = static_cast<size_t>(matrix.size);
        A.ncol = static_cast<size_t>(matrix.size);
        A.nzmax = matrix.row.size();
        A.p = const_cast<int*>(matrix.column_start.data());
        A.i = const_cast<int*>(matrix.row.data());
        A.x = const_cast<double*>(matrix.value.data());
        A.stype = 1;  // upper triangle stored
        A.itype = CHOLMOD_INT;
        A.xtype = CHOLMOD_REAL;
        A.dtype = CHOLMOD_DOUBLE;
        A.sorted = 1;
        A.packed = 1;
        return A;
    }
};

SparseCholesky::SparseCholesky() : state_(std::make_unique<State>()) {}
SparseCholesky::~SparseCholesky() = default;

void SparseCholesky::analyse(const UpperCsc& matrix) {
    cholmod_sparse A = State::view(matrix);
    // Cleared before the old factor is freed, so that solve refuses to run if the analysis below
    // fails.
    state_->valid = false;
    cholmod_free_factor(&state_->factor, &state_->common);
    state_->factor = cholmod_analyze(&A, &state_->common);
    if (state_->factor == nullptr) {
        DIFF_ERROR("Sparse Cholesky analysis failed (CHOLMOD status " << state_->common.status
                                                                      << ").");
    }
    state_->size = matrix.size;
}

bool SparseCholesky::factorise(const UpperCsc& matrix, double shift) {
    DIFF_ASSERT_EQ(matrix.size, state_->size);
    cholmod_sparse A = State::view(matrix);
    // CHOLMOD takes the shift as a complex number, real part first. A diagonal entry 2 with shift
    // 0.5 is factorised as 2.5.
    double beta[2] = {shift, 0.0};
    // CHOLMOD works in the factor itself: from here on it holds no usable factorisation
    // until this attempt has succeeded.
    state_->valid = false;
    const int ok = cholmod_factorize_p(&A, beta, nullptr, 0, state_->factor, &state_->common);
    // Must be tested first: this status is a positive warning code, which the error test below
    // would let through as a success.
    if (state_->common.status == CHOLMOD_NOT_POSDEF) {
        return false;
    }
    if (ok == 0 || state_->common.status < CHOLMOD_OK) {
        DIFF_ERROR("Sparse Cholesky factorisation failed (CHOLMOD status " << state_->common.status
                                                                           << ").");
    }
    state_->valid = true;
    return true;
}

bool SparseCholesky::valid() const {
    return state_->valid;
}

void SparseCholesky::solve(const Eigen::VectorXd& rhs, Eigen::VectorXd& solution) {
    DIFF_ASSERT_EQ(rhs.size(), static_cast<Eigen::Index>(state_->size));
    if (!state_->valid) {
        DIFF_ERROR(
            "Sparse Cholesky solve without a successful factorisation: the last "
            "attempt failed, or none was made.");
    }
    cholmod_dense b;
    std::memset(&b, 0, sizeof(b));
    b.nrow = static_cast<size_t>(rhs.size());
    b.ncol = 1;
    b.nzmax = static_cast<size_t>(rhs.size());
    // The leading dimension; with a single column it is just the length.
    b.d = static_cast<size_t>(rhs.size());
    b.x = const_cast<double*>(rhs.data());
    b.xtype = CHOLMOD_REAL;
    b.dtype = CHOLMOD_DOUBLE;
    // The solution and both workspaces stay in the state, so repeated solves of one size reuse
    // their memory.
    if (cholmod_solve2(CHOLMOD_A, state_->factor, &b, nullptr, &state_->solution, nullptr,
                       &state_->workspace_y, &state_->workspace_e, &state_->common) == 0) {
        DIFF_ERROR("Sparse Cholesky solve failed (CHOLMOD status " << state_->common.status
                                                                   << ").");
    }
    // The result sits in CHOLMOD's own buffer by now, so rhs and solution may be the same vector.
    solution.resize(rhs.size());
    std::memcpy(solution.data(), state_->solution->x,
                sizeof(double) * static_cast<size_t>(rhs.size()));
}

double SparseCholesky::factor_entries() const {
    return state_->common.lnz;
}

}  // namespace Fast
