// Objective terms: a family of elements sharing one closure, evaluated passively, to first
// order or to second order (with each element Hessian projected when asked).
//
// Evaluation and assembly are separate passes: every element writes only its own result
// slot, and the sums into f, g and the Hessian triplets are then formed by one loop in a
// fixed order (elements in handle order, local rows, local columns), so that repeated
// evaluations are bit-identical and the Hessian pattern never depends on values.
#pragma once

#include <Eigen/Core>
#include <Eigen/SparseCore>
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include "core/thread_pool.hpp"
#include "diff/diagnostics.hpp"
#include "diff/element.hpp"
#include "diff/hessian_projection.hpp"
#include "diff/scalar.hpp"

namespace Diff {

// Calls body(i) for i = 0..count-1 in order. The first standard exception is kept (as a
// std::runtime_error with the same text, which keeps the message), later indices are
// skipped, and the kept exception is thrown after the loop.
inline void for_each_index(int64_t count, std::function<void(int64_t)> body) {
    std::atomic<bool> stop{false};
    std::mutex mutex;
    std::optional<std::runtime_error> failure;
    for (int64_t i = 0; i < count; ++i) {
        if (stop.load()) {
            continue;
        }
        try {
            body(i);
        } catch (const std::exception& e) {
            const std::lock_guard<std::mutex> lock(mutex);
            if (!failure) {
                failure.emplace(e.what());
            }
            stop.store(true);
        }
    }
    if (failure) {
        throw *failure;
    }
}

// Calls body(i) for i = 0..count-1 on the threads of `pool`, each taking one contiguous
// range. Returns false, having stopped early, when any call threw; failing checks in the
// pass write nothing. Only for bodies that touch nothing but their own slot i.
inline bool for_each_index_parallel(int64_t count, const std::function<void(int64_t)>& body,
                                    ThreadPool& pool) {
    std::atomic<bool> failed{false};
    pool.parallel_for(
        count,
        [&](int64_t begin, int64_t end) {
            const bool was_silent = detail::silent_failures;
            detail::silent_failures = true;
            try {
                for (int64_t i = begin; i < end && !failed.load(std::memory_order_relaxed); ++i) {
                    body(i);
                }
            } catch (...) {
                failed.store(true);
            }
            detail::silent_failures = was_silent;
        },
        1);
    return !failed.load();
}

// Terms with fewer elements are always evaluated on the calling thread.
inline constexpr int64_t min_parallel_element_count = 1024;

// The element loop of a term: on the calling thread, or, when a pool of several threads is
// given and the pass is worthwhile, in a parallel pass whose results are the same bit for bit
// (every element is evaluated alone into its own slot; sums are formed afterwards in element
// order). If the parallel pass meets a failure it is repeated on the calling thread, so that
// the first failure in element order is reported and thrown exactly as by for_each_index.
inline void for_each_element(int64_t count, const std::function<void(int64_t)>& body,
                             ThreadPool* pool) {
    if (pool != nullptr && pool->size() > 1 && count >= min_parallel_element_count &&
        for_each_index_parallel(count, body, *pool)) {
        return;
    }
    for_each_index(count, body);
}

template <typename PassiveT>
class ScalarObjectiveTermBase {
  public:
    using VectorX = Eigen::Matrix<PassiveT, Eigen::Dynamic, 1>;
    using Triplet = Eigen::Triplet<PassiveT, int>;

    virtual ~ScalarObjectiveTermBase() = default;
    virtual int64_t element_count() const = 0;
    virtual PassiveT eval(const VectorX& x) const = 0;
    virtual void eval_with_gradient_add(const VectorX& x, PassiveT& f, VectorX& g) const = 0;
    virtual void eval_with_derivatives_add(const VectorX& x, PassiveT& f, VectorX& g,
                                           std::vector<Triplet>& hessian_triplets,
                                           bool project_hessian,
                                           const PassiveT& projection_eps) const = 0;
    // The threads an element pass may use (none, the default: the calling thread only). The
    // pool outlives the term's evaluations.
    virtual void set_thread_pool(ThreadPool*) {}
};

template <int dim, int N, typename PassiveT, typename VariableHandleT, typename ElementHandleT>
class ScalarObjectiveTerm : public ScalarObjectiveTermBase<PassiveT> {
  public:
    static constexpr int local_variable_count = dim * N;

    using Base = ScalarObjectiveTermBase<PassiveT>;
    using VectorX = typename Base::VectorX;
    using Triplet = typename Base::Triplet;
    using FirstOrderScalar = Scalar<local_variable_count, PassiveT, false>;
    using SecondOrderScalar = Scalar<local_variable_count, PassiveT, true>;
    using PassiveElement =
        Element<dim, N, PassiveT, PassiveT, VariableHandleT, ElementHandleT, false>;
    using FirstOrderElement =
        Element<dim, N, PassiveT, FirstOrderScalar, VariableHandleT, ElementHandleT, true>;
    using SecondOrderElement =
        Element<dim, N, PassiveT, SecondOrderScalar, VariableHandleT, ElementHandleT, true>;

    // Holds the term's closure behind a type that does not depend on the closure type.
    class LambdaBase {
      public:
        virtual ~LambdaBase() = default;
        virtual std::function<PassiveT(PassiveElement&)> get_passive() const = 0;
        virtual std::function<FirstOrderScalar(FirstOrderElement&)> get_active_first_order()
            const = 0;
        virtual std::function<SecondOrderScalar(SecondOrderElement&)> get_active_second_order()
            const = 0;
    };

    // One generic closure body, instantiated for the three element types.
    template <typename Closure>
    class LambdaImpl : public LambdaBase {
      public:
        explicit LambdaImpl(const Closure& c) : closure(c) {}

        std::function<PassiveT(PassiveElement&)> get_passive() const override {
            const LambdaImpl* self = this;
            return [self](PassiveElement& e) -> PassiveT { return self->closure(e); };
        }
        std::function<FirstOrderScalar(FirstOrderElement&)> get_active_first_order()
            const override {
            const LambdaImpl* self = this;
            return [self](FirstOrderElement& e) -> FirstOrderScalar { return self->closure(e); };
        }
        std::function<SecondOrderScalar(SecondOrderElement&)> get_active_second_order()
            const override {
            const LambdaImpl* self = this;
            return [self](SecondOrderElement& e) -> SecondOrderScalar { return self->closure(e); };
        }

        Closure closure;
    };

    template <typename Closure>
    ScalarObjectiveTerm(int64_t function_variable_count, std::vector<ElementHandleT> handles,
                        const Closure& closure)
        : variable_count(function_variable_count),
          element_handles(std::move(handles)),
          lambda(std::make_unique<LambdaImpl<Closure>>(closure)) {}

    ~ScalarObjectiveTerm() override {
        lambda.reset();
        element_handles.clear();
    }

    int64_t element_count() const override { return static_cast<int64_t>(element_handles.size()); }

    PassiveT eval(const VectorX& x) const override {
        DIFF_ASSERT_EQ(static_cast<int64_t>(x.size()), variable_count);
        const std::function<PassiveT(PassiveElement&)> fn = lambda->get_passive();
        std::vector<PassiveT> values(static_cast<std::size_t>(element_count()), PassiveT(0));
        for_each_element(
            element_count(),
            [&](int64_t i) {
                const std::size_t slot = static_cast<std::size_t>(i);
                PassiveElement element(element_handles[slot], x);
                values[slot] = fn(element);
            },
            thread_pool);
        PassiveT sum = 0.0;
        for (const PassiveT& value : values) {
            sum += value;
        }
        return sum;
    }

    void eval_with_gradient_add(const VectorX& x, PassiveT& f, VectorX& g) const override {
        DIFF_ASSERT_EQ(static_cast<int64_t>(x.size()), variable_count);
        DIFF_ASSERT_EQ(static_cast<int64_t>(g.size()), variable_count);
        std::vector<FirstOrderElement> elements;
        std::vector<FirstOrderScalar> results;
        evaluate_elements(x, lambda->get_active_first_order(), elements, results,
                          [](FirstOrderScalar& r) { DIFF_ASSERT_FINITE(r.gradient); });
        for (std::size_t i = 0; i < elements.size(); ++i) {
            add_value_and_gradient(elements[i], results[i], f, g);
        }
    }

    void eval_with_derivatives_add(const VectorX& x, PassiveT& f, VectorX& g,
                                   std::vector<Triplet>& hessian_triplets, bool project_hessian,
                                   const PassiveT& projection_eps) const override {
        DIFF_ASSERT_EQ(static_cast<int64_t>(x.size()), variable_count);
        DIFF_ASSERT_EQ(static_cast<int64_t>(g.size()), variable_count);
        std::vector<SecondOrderElement> elements;
        std::vector<SecondOrderScalar> results;
        evaluate_elements(
            x, lambda->get_active_second_order(), elements, results, [&](SecondOrderScalar& r) {
                if (project_hessian) {
                    project_positive_definite<local_variable_count>(r.hessian, projection_eps);
                }
                DIFF_ASSERT_FINITE(r.gradient);
                DIFF_ASSERT_FINITE(r.hessian);
            });
        // At most one full local block per element: one allocation instead of repeated
        // doubling of a list that reaches hundreds of megabytes on large meshes.
        std::size_t block_entries = 0;
        for (const SecondOrderElement& element : elements) {
            block_entries += element.global_indices.size() * element.global_indices.size();
        }
        hessian_triplets.reserve(hessian_triplets.size() + block_entries);
        for (std::size_t i = 0; i < elements.size(); ++i) {
            const SecondOrderElement& element = elements[i];
            const SecondOrderScalar& r = results[i];
            add_value_and_gradient(element, r, f, g);
            const std::size_t s = element.global_indices.size();
            for (std::size_t row = 0; row < s; ++row) {
                for (std::size_t col = 0; col < s; ++col) {
                    hessian_triplets.emplace_back(
                        static_cast<int>(element.global_indices[row]),
                        static_cast<int>(element.global_indices[col]),
                        r.hessian(static_cast<Eigen::Index>(row), static_cast<Eigen::Index>(col)));
                }
            }
        }
    }

    void set_thread_pool(ThreadPool* pool) override { thread_pool = pool; }

    int64_t variable_count;
    std::vector<ElementHandleT> element_handles;
    std::unique_ptr<LambdaBase> lambda;
    ThreadPool* thread_pool = nullptr;

  private:
    // First pass of the active modes: one element and one zeroed result slot per handle,
    // then every element evaluated in order, each result finished (projected, checked)
    // in its own slot. Nothing is summed here.
    template <typename ElementT, typename ResultT, typename Fn, typename Finish>
    void evaluate_elements(const VectorX& x, const Fn& fn, std::vector<ElementT>& elements,
                           std::vector<ResultT>& results, const Finish& finish) const {
        const std::size_t count = element_handles.size();
        elements.reserve(count);
        for (std::size_t i = 0; i < count; ++i) {
            elements.emplace_back(element_handles[i], x);
        }
        results.resize(count);
        for_each_element(
            element_count(),
            [&](int64_t i) {
                const std::size_t slot = static_cast<std::size_t>(i);
                // Empty unless an abandoned parallel pass already used this element.
                elements[slot].global_indices.clear();
                results[slot] = fn(elements[slot]);
                finish(results[slot]);
            },
            thread_pool);
    }

    // Adds an element's value and its local gradient entries, in local order.
    template <typename ElementT, typename ResultT>
    static void add_value_and_gradient(const ElementT& element, const ResultT& r, PassiveT& f,
                                       VectorX& g) {
        f += r.value;
        for (std::size_t j = 0; j < element.global_indices.size(); ++j) {
            g(static_cast<Eigen::Index>(element.global_indices[j])) +=
                r.gradient(static_cast<Eigen::Index>(j));
        }
    }
};

}  // namespace Diff
