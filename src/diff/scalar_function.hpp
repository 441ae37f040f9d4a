// The objective of a run: a scalar function of n variable blocks of dim coordinates each,
// made of objective terms. Coordinate c of handle h sits at 3h + c of the variable vector.
// Offers the passive value (eval, used by the line search) and the value, gradient and
// sparse Hessian with every element Hessian projected (eval_with_hessian_proj, used by the
// Newton step).
#pragma once

#include <Eigen/Core>
#include <Eigen/SparseCore>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <tuple>
#include <utility>
#include <vector>

#include "core/thread_pool.hpp"
#include "diff/diagnostics.hpp"
#include "diff/element.hpp"
#include "diff/objective_term.hpp"

namespace Diff {

// True when the handles are exactly 0..n-1, each once, in any order.
template <typename HandleT>
bool variable_indices_compact(const std::vector<HandleT>& handles) {
    const int64_t n = static_cast<int64_t>(handles.size());
    std::vector<bool> seen(handles.size(), false);
    for (const HandleT& handle : handles) {
        const int64_t h = static_cast<int64_t>(handle);
        if (h < 0 || h >= n || seen[static_cast<std::size_t>(h)]) {
            return false;
        }
        seen[static_cast<std::size_t>(h)] = true;
    }
    return true;
}

template <int dim, typename PassiveT, typename VariableHandleT>
class ScalarFunction {
  public:
    using VectorX = Eigen::Matrix<PassiveT, Eigen::Dynamic, 1>;
    using VectorD = Eigen::Matrix<PassiveT, dim, 1>;
    using SparseMatrix = Eigen::SparseMatrix<PassiveT>;
    using Triplet = Eigen::Triplet<PassiveT, int>;
    using ElementHandle = int64_t;

    template <typename HandleRange>
    explicit ScalarFunction(const HandleRange& handles) : variable_count(0) {
        for (const auto& handle : handles) {
            variable_handles.push_back(static_cast<VariableHandleT>(handle));
        }
        variable_count = static_cast<int64_t>(dim) * static_cast<int64_t>(variable_handles.size());
        DIFF_ASSERT(!variable_handles.empty());
        DIFF_ASSERT(variable_indices_compact(variable_handles));
        DIFF_ASSERT_GREATER(variable_count, 0);
    }

    ScalarFunction(const ScalarFunction&) = delete;
    ScalarFunction& operator=(const ScalarFunction&) = delete;

    ~ScalarFunction() {
        for (auto& term : terms) {
            term.reset();
        }
        thread_pool.reset();
    }

    // Adds a term of valence N: one element per handle, each asking for at most N variable
    // blocks. The closure is generic in the element type and is copied into the term.
    template <int N, typename ElementHandleRange, typename Closure>
    void add_term(const ElementHandleRange& element_handles, const Closure& closure) {
        std::vector<ElementHandle> handles;
        for (const auto& handle : element_handles) {
            handles.push_back(static_cast<ElementHandle>(handle));
        }
        terms.push_back(
            std::make_unique<ScalarObjectiveTerm<dim, N, PassiveT, VariableHandleT, ElementHandle>>(
                variable_count, std::move(handles), closure));
        terms.back()->set_thread_pool(thread_pool.get());
    }

    // Lets the element passes of all terms (present and later) use up to `threads` threads;
    // results are bit-identical to the single-threaded evaluation. Default: 1. The threads
    // are started here, once, and serve every later evaluation.
    void set_evaluation_threads(int threads) {
        evaluation_threads = threads < 1 ? 1 : threads;
        thread_pool =
            evaluation_threads > 1 ? std::make_unique<ThreadPool>(evaluation_threads) : nullptr;
        for (auto& term : terms) {
            term->set_thread_pool(thread_pool.get());
        }
    }

    VectorX x_from_data(const std::function<VectorD(VariableHandleT)>& data) const {
        VectorX x = VectorX::Constant(variable_count, std::numeric_limits<PassiveT>::quiet_NaN());
        for (const VariableHandleT& handle : variable_handles) {
            const VectorD v = data(handle);
            for (int c = 0; c < dim; ++c) {
                x(static_cast<Eigen::Index>(global_idx<dim>(handle, c, variable_count))) = v(c);
            }
        }
        DIFF_ASSERT_FINITE(x);
        return x;
    }

    void x_to_data(const VectorX& x,
                   const std::function<void(VariableHandleT, VectorD)>& data) const {
        DIFF_ASSERT_EQ(static_cast<int64_t>(x.size()), variable_count);
        for (const VariableHandleT& handle : variable_handles) {
            VectorD v;
            for (int c = 0; c < dim; ++c) {
                v(c) = x(static_cast<Eigen::Index>(global_idx<dim>(handle, c, variable_count)));
            }
            data(handle, v);
        }
    }

    PassiveT eval(const VectorX& x) const {
        DIFF_ASSERT_EQ(static_cast<int64_t>(x.size()), variable_count);
        PassiveT f = 0.0;
        for (const auto& term : terms) {
            if (f == std::numeric_limits<PassiveT>::infinity()) {
                return std::numeric_limits<PassiveT>::infinity();
            }
            f = f + term->eval(x);
        }
        return f;
    }

    std::tuple<PassiveT, VectorX, SparseMatrix> eval_with_hessian_proj(
        const VectorX& x, const PassiveT& projection_eps) const {
        DIFF_ASSERT_EQ(static_cast<int64_t>(x.size()), variable_count);
        PassiveT f = 0.0;
        VectorX g;
        SparseMatrix H;
        eval_with_hessian_proj(x, f, g, H, projection_eps);
        return {f, std::move(g), std::move(H)};
    }

    void eval_with_hessian_proj(const VectorX& x, PassiveT& f, VectorX& g, SparseMatrix& H,
                                const PassiveT& projection_eps) const {
        DIFF_ASSERT_EQ(static_cast<int64_t>(x.size()), variable_count);
        f = 0.0;
        if (g.size() != variable_count) {
            g.resize(variable_count);
        }
        g.setZero();
        H = SparseMatrix(variable_count, variable_count);
        std::vector<Triplet> triplets;
        for (const auto& term : terms) {
            term->eval_with_derivatives_add(x, f, g, triplets, true, projection_eps);
        }
        H.setFromTriplets(triplets.begin(), triplets.end());
    }

    int64_t variable_count;
    std::vector<VariableHandleT> variable_handles;
    std::vector<std::unique_ptr<ScalarObjectiveTermBase<PassiveT>>> terms;
    int evaluation_threads = 1;
    std::unique_ptr<ThreadPool> thread_pool;  // none for one thread
};

}  // namespace Diff
