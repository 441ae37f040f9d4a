// The dense kernels of the supernodal factorisation, for double and float: each product runs
// in OpenBLAS (dense_blas.hpp) when it is large, in Eigen's own kernels when it is small; the
// Cholesky factorisations and triangular solves always in LAPACK and BLAS.
//
// Why both: OpenBLAS 0.3.21 (Debian's) takes a process-wide lock for the buffers of every
// level-3 call, so that threads calling it at once for small blocks wait for each other
// (many threads each calling small products run far slower per thread than one alone), and
// most calls of a sparse factorisation's subtrees are small. Eigen's kernels (built without OpenMP,
// so on the calling thread) share nothing between threads and are as fast as OpenBLAS's up to some
// 32 x 32 x 32, slower beyond (no AVX kernels in this build). Which kernel runs depends on the
// sizes alone, so a call's arithmetic is the same on every thread.
//
// Inputs: column-major blocks with their leading dimensions, as the BLAS takes them.
// Outputs: the block written in place; cholesky_lower returns false where the block is not
// positive definite.
#pragma once

#include <Eigen/Core>
#include <cmath>
#include <cstddef>

#include "linalg/dense_blas.hpp"

namespace Fast::Dense {

// Calls of at most this many multiply-adds run in Eigen: at 100k quads on 8 threads the
// factorisation takes half the time it takes with OpenBLAS alone, on one thread some 5 %
// longer (larger calls in Eigen cost one thread more and gain little on eight).
constexpr double small_call = 32.0 * 32.0 * 32.0;

template <class T>
using Matrix = Eigen::Matrix<T, Eigen::Dynamic, Eigen::Dynamic>;
template <class T>
using Block = Eigen::Map<Matrix<T>, 0, Eigen::OuterStride<>>;
template <class T>
using ConstBlock = Eigen::Map<const Matrix<T>, 0, Eigen::OuterStride<>>;

inline bool small(int m, int n, int k) {
    return static_cast<double>(m) * n * k <= small_call;
}

// C = alpha A B' + beta C for A (m x k, lda), B (n x k, ldb), C (m x n, ldc).
template <class T>
void multiply_transposed(int m, int n, int k, T alpha, const T* a, int lda, const T* b, int ldb,
                         T beta, T* c, int ldc) {
    if (m == 0 || n == 0) {
        return;
    }
    if (!small(m, n, k)) {
        Blas::gemm('N', 'T', m, n, k, alpha, a, lda, b, ldb, beta, c, ldc);
        return;
    }
    Block<T> C(c, m, n, Eigen::OuterStride<>(ldc));
    const ConstBlock<T> A(a, m, k, Eigen::OuterStride<>(lda));
    const ConstBlock<T> B(b, n, k, Eigen::OuterStride<>(ldb));
    if (beta == T(0)) {
        C.noalias() = alpha * (A * B.transpose());
    } else {
        if (beta != T(1)) {
            C *= beta;
        }
        C.noalias() += alpha * (A * B.transpose());
    }
}

// The lower triangle of C (n x n, ldc) = alpha A A' + beta C for A (n x k, lda); the strict
// upper triangle of C is not touched.
template <class T>
void rank_update_lower(int n, int k, T alpha, const T* a, int lda, T beta, T* c, int ldc) {
    if (n == 0) {
        return;
    }
    if (!small(n, n, k)) {
        Blas::syrk('L', 'N', n, k, alpha, a, lda, beta, c, ldc);
        return;
    }
    Block<T> C(c, n, n, Eigen::OuterStride<>(ldc));
    const ConstBlock<T> A(a, n, k, Eigen::OuterStride<>(lda));
    if (beta == T(0)) {
        C.template triangularView<Eigen::Lower>().setZero();
    } else if (beta != T(1)) {
        C.template triangularView<Eigen::Lower>() *= beta;
    }
    C.template selfadjointView<Eigen::Lower>().rankUpdate(A, alpha);
}

// B = B L'^-1 in place for B (m x n, ldb) and the lower triangle L (n x n, ldl): BLAS's
// dtrsm at every size (one call per supernode, few beside the updates).
template <class T>
void solve_rows(int m, int n, const T* l, int ldl, T* b, int ldb) {
    if (m == 0 || n == 0) {
        return;
    }
    Blas::trsm('R', 'L', 'T', 'N', m, n, T(1), l, ldl, b, ldb);
}

// The Cholesky factor of the lower triangle of A (n x n, lda) in place; false when A is not
// positive definite. LAPACK's dpotrf at every size, so that whether a factorisation fails
// (and a run shifts its matrix) is LAPACK's decision.
template <class T>
bool cholesky_lower(int n, T* a, int lda) {
    if (n == 0) {
        return true;
    }
    return Blas::potrf('L', n, a, lda) == 0;
}

}  // namespace Fast::Dense
