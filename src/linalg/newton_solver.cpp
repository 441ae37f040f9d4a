#include "linalg/newton_solver.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstddef>

#include "diff/diagnostics.hpp"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace Fast {

double seconds_since(std::chrono::steady_clock::time_point& start) {
    const auto now = std::chrono::steady_clock::now();
    const double seconds = std::chrono::duration<double>(now - start).count();
    start = now;
    return seconds;
}

void multiply_symmetric(const UpperCsc& A, const Eigen::VectorXd& x, Eigen::VectorXd& y) {
    y.setZero(A.size);
    for (int c = 0; c < A.size; ++c) {
        const double xc = x(c);
        double sum = 0.0;
        for (int k = A.column_start[static_cast<std::size_t>(c)];
             k < A.column_start[static_cast<std::size_t>(c) + 1]; ++k) {
            const int r = A.row[static_cast<std::size_t>(k)];
            const double v = A.value[static_cast<std::size_t>(k)];
            if (r == c) {
                sum += v * xc;
            } else {
                y(r) += v * xc;
                sum += v * x(r);
            }
        }
        y(c) += sum;
    }
}

namespace {

// The chunks of the vector operations: fixed, so that no sum depends on the thread count.
constexpr Eigen::Index chunk = 4096;
// Vectors shorter than this are worked on by the calling thread alone (a pass over them
// takes less than handing it to the threads).
constexpr Eigen::Index threads_from = Eigen::Index{1} << 16;

// Calls body(begin, end) on pieces of [0, count) of `grain` or more, on the pool's threads
// when the vectors are `length` long or longer.
template <class Body>
void for_ranges(Diff::ThreadPool* pool, Eigen::Index length, Eigen::Index count, Eigen::Index grain,
                Body&& body) {
    if (pool != nullptr && pool->size() > 1 && length >= threads_from) {
        pool->parallel_for(
            count, [&](int64_t begin, int64_t end) { body(begin, end); }, grain);
    } else {
        body(Eigen::Index{0}, count);
    }
}

}  // namespace

SymmetricProduct::SymmetricProduct(const UpperCsc& pattern) : size_(pattern.size), rows_(pattern) {
    for (int c = 0; c < size_; ++c) {
        for (int k = pattern.column_start[static_cast<std::size_t>(c)];
             k < pattern.column_start[static_cast<std::size_t>(c) + 1]; ++k) {
            DIFF_ASSERT(pattern.row[static_cast<std::size_t>(k)] <= c);
        }
    }
}

void SymmetricProduct::multiply(const UpperCsc& A, const Eigen::VectorXd& x, Eigen::VectorXd& y,
                                Diff::ThreadPool* pool) const {
    DIFF_ASSERT_EQ(A.size, size_);
    DIFF_ASSERT_EQ(x.size(), static_cast<Eigen::Index>(size_));
    y.resize(size_);
    const int* column_start = A.column_start.data();
    const int* row = A.row.data();
    const double* value = A.value.data();
    for_ranges(pool, size_, size_, 1024, [&](Eigen::Index begin, Eigen::Index end) {
        for (auto r = static_cast<int>(begin); r < end; ++r) {
            double sum = 0.0;
            for (int k = column_start[r]; k < column_start[r + 1]; ++k) {
                sum += value[k] * x(row[k]);
            }
            rows_.for_each(r, column_start,
                           [&](int column, int place) { sum += value[place] * x(column); });
            y(r) = sum;
        }
    });
}

NewtonSolver::NewtonSolver(const UpperCsc& pattern, int reuse_limit, double reuse_tolerance,
                           int threads, bool nested_dissection, Diff::ThreadPool* pool,
                           Precision precision)
    : cholesky_(threads),
      product_(pattern),
      pool_(pool),
      reuse_limit_(reuse_limit),
      tolerance_(reuse_tolerance) {
    cholesky_.set_precision(precision);
    cholesky_.analyse(pattern, nested_dissection);
    medium_ = cholesky_.factor_flops() >= 2e8 && cholesky_.factor_flops() <= 5e9;
#if defined(__GLIBC__)
    // The analysis and the set-up before it (orderings, a second symbolic factor, the maps
    // of the factorisation, the threads' temporaries) free far more than they keep; glibc
    // keeps freed memory in its arenas. Handing it back before the factor is allocated
    // lowers a large run's peak (on a million quads by the figure in bench/RESULTS.md).
    if (cholesky_.factor_entries() >= 1e7) {
        malloc_trim(0);
    }
#endif
}

template <class Body>
double NewtonSolver::chunked_sum(Eigen::Index size, Body&& body) {
    const Eigen::Index chunks = (size + chunk - 1) / chunk;
    partial_.resize(static_cast<std::size_t>(chunks));
    for_ranges(pool_, size, chunks, 2, [&](Eigen::Index begin, Eigen::Index end) {
        for (Eigen::Index c = begin; c < end; ++c) {
            partial_[static_cast<std::size_t>(c)] =
                body(c * chunk, std::min(size, (c + 1) * chunk));
        }
    });
    double sum = 0.0;
    for (const double part : partial_) {
        sum += part;
    }
    return sum;
}

double NewtonSolver::dot(const Eigen::VectorXd& a, const Eigen::VectorXd& b) {
    return chunked_sum(a.size(), [&](Eigen::Index begin, Eigen::Index end) {
        return a.segment(begin, end - begin).dot(b.segment(begin, end - begin));
    });
}

bool NewtonSolver::apply_factor(const Eigen::VectorXd& rhs, Eigen::VectorXd& y) {
    if (!cholesky_.valid()) {
        return false;
    }
    auto clock = std::chrono::steady_clock::now();
    cholesky_.solve(rhs, y, pool_);
    profile_.solve += seconds_since(clock);
    return true;
}

void NewtonSolver::multiply(const UpperCsc& A, const Eigen::VectorXd& x, Eigen::VectorXd& y) {
    product_.multiply(A, x, y, pool_);
}

double NewtonSolver::solve(const UpperCsc& H, const Eigen::VectorXd& rhs, Eigen::VectorXd& y) {
    auto clock = std::chrono::steady_clock::now();
    last_reused_ = false;
    if (cholesky_.valid() && reuse_limit_ > 0 && skip_ == 0) {
        const int iterations_before = profile_.iterations;
        if (conjugate_gradients(H, 0.0, rhs, y, reuse_limit_, tolerance_)) {
            profile_.solve += seconds_since(clock);
            backoff_ = 1;
            last_reused_ = true;
            // The iterations grow as the systems drift from the factorised one: after a
            // solve that took more than half the limit the next would take more still, or
            // fail after all of them. On medium systems a fresh factorisation is cheaper
            // (10k quads, 8e8 flops: about four iterations on 8 threads); on small ones it
            // costs ten or more, and on large ones (1.6e10 flops at 100k quads) as many.
            if (medium_ && 2 * (profile_.iterations - iterations_before) > reuse_limit_) {
                skip_ = 1;
            }
            return 0.0;
        }
        skip_ = backoff_;
        backoff_ = std::min(2 * backoff_, 8);
        profile_.solve += seconds_since(clock);
    } else if (skip_ > 0) {
        --skip_;
    }
    double shift = factorise(H);
    if (cholesky_.single()) {
        ++profile_.single_factorisations;
        ++profile_.factorisations;
        profile_.factorisation += seconds_since(clock);
        // A single factor may need a shift where a double one needs none (a system whose
        // smallest eigenvalue is below float's rounding of the largest): the unshifted
        // system first, preconditioned with the shifted factor, then the shifted one.
        bool solved = conjugate_gradients(H, 0.0, rhs, y, refine_limit_, refine_tolerance_);
        if (solved) {
            shift = 0.0;
        } else if (shift > 0.0) {
            solved = conjugate_gradients(H, shift, rhs, y, refine_limit_, refine_tolerance_);
        }
        profile_.solve += seconds_since(clock);
        if (solved) {
            return shift;
        }
        cholesky_.use_double();
        shift = factorise(H);
    }
    ++profile_.factorisations;
    profile_.factorisation += seconds_since(clock);
    cholesky_.solve(rhs, y, pool_);
    profile_.solve += seconds_since(clock);
    return shift;
}

double NewtonSolver::factorise(const UpperCsc& H) {
    if (cholesky_.factorise(H, 0.0)) {
        return 0.0;
    }
    double largest_diagonal = 0.0;
    for (int c = 0; c < H.size; ++c) {
        const double d = std::abs(
            H.value[static_cast<std::size_t>(H.column_start[static_cast<std::size_t>(c) + 1] - 1)]);
        largest_diagonal = std::max(largest_diagonal, d);
    }
    if (!std::isfinite(largest_diagonal)) {
        DIFF_ERROR("The Newton system is not finite.");
    }
    double shift = std::max(largest_diagonal, 1e-300) * 1e-12;
    for (int attempt = 0; attempt < 40; ++attempt) {
        if (cholesky_.factorise(H, shift)) {
            return shift;
        }
        shift *= 10.0;
    }
    DIFF_ERROR("The Newton system could not be factorised, even with a diagonal shift of " << shift
                                                                                           << ".");
}

bool NewtonSolver::conjugate_gradients(const UpperCsc& H, double shift, const Eigen::VectorXd& rhs,
                                       Eigen::VectorXd& y, int limit, double tolerance) {
    const Eigen::Index n = rhs.size();
    const double target = tolerance * std::sqrt(dot(rhs, rhs));
    y.setZero(n);
    r_ = rhs;
    cholesky_.solve(r_, z_, pool_);
    p_ = z_;
    double rz = dot(r_, z_);
    for (int k = 0; k < limit; ++k) {
        ++profile_.iterations;
        product_.multiply(H, p_, q_, pool_);
        if (shift != 0.0) {
            for_ranges(pool_, n, n, chunk, [&](Eigen::Index begin, Eigen::Index end) {
                q_.segment(begin, end - begin) += shift * p_.segment(begin, end - begin);
            });
        }
        const double pq = dot(p_, q_);
        if (!(pq > 0.0)) {
            return false;
        }
        const double alpha = rz / pq;
        // y += alpha p, r -= alpha q, and |r|^2 in one pass.
        const double rr = chunked_sum(n, [&](Eigen::Index begin, Eigen::Index end) {
            const Eigen::Index m = end - begin;
            y.segment(begin, m) += alpha * p_.segment(begin, m);
            r_.segment(begin, m) -= alpha * q_.segment(begin, m);
            return r_.segment(begin, m).squaredNorm();
        });
        if (std::sqrt(rr) <= target) {
            return true;
        }
        cholesky_.solve(r_, z_, pool_);
        const double rz_next = dot(r_, z_);
        const double beta = rz_next / rz;
        for_ranges(pool_, n, n, chunk, [&](Eigen::Index begin, Eigen::Index end) {
            p_.segment(begin, end - begin) =
                z_.segment(begin, end - begin) + beta * p_.segment(begin, end - begin);
        });
        rz = rz_next;
    }
    return false;
}

}  // namespace Fast
