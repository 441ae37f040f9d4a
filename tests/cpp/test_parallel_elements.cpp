// Element passes on several threads: the same f, g and H to the last bit as on one thread,
// and a failing element reported exactly as by the sequential loop.
#include <gtest/gtest.h>

#include <Eigen/Core>
#include <atomic>
#include <cmath>
#include <random>
#include <vector>

#include "diff/helpers.hpp"
#include "diff/scalar_function.hpp"
#include "test_support.hpp"

namespace {

using Function = Diff::ScalarFunction<3, double, int64_t>;
constexpr int64_t vertex_count = 3000;

// A chain energy over consecutive vertex pairs, with a sqrt so that values are not trivial.
auto chain_energy() {
    return [](auto& element) {
        using T = typename std::decay_t<decltype(element)>::Scalar;
        const auto a = element.variables(element.handle);
        const auto b = element.variables((element.handle + 1) % vertex_count);
        const T length_squared = (b - a).squaredNorm();
        return T(Diff::sqrt(length_squared));
    };
}

Eigen::VectorXd random_positions() {
    std::mt19937 rng(3);
    std::normal_distribution<double> normal(0.0, 1.0);
    Eigen::VectorXd x(3 * vertex_count);
    for (Eigen::Index i = 0; i < x.size(); ++i) {
        x(i) = normal(rng);
    }
    return x;
}

TEST(ParallelElements, ResultsAreBitIdenticalForEveryThreadCount) {
    const Eigen::VectorXd x = random_positions();
    Function sequential(Diff::range(vertex_count));
    sequential.add_term<2>(Diff::range(vertex_count), chain_energy());
    const auto [f1, g1, H1] = sequential.eval_with_hessian_proj(x, 1e-9);
    const double value1 = sequential.eval(x);

    for (const int threads : {2, 3, 8}) {
        Function parallel(Diff::range(vertex_count));
        parallel.set_evaluation_threads(threads);
        parallel.add_term<2>(Diff::range(vertex_count), chain_energy());
        const auto [f, g, H] = parallel.eval_with_hessian_proj(x, 1e-9);
        EXPECT_EQ(f, f1);
        EXPECT_EQ(parallel.eval(x), value1);
        ASSERT_EQ(g.size(), g1.size());
        EXPECT_TRUE((g.array() == g1.array()).all());
        ASSERT_EQ(H.nonZeros(), H1.nonZeros());
        for (Eigen::Index i = 0; i < H.nonZeros(); ++i) {
            ASSERT_EQ(H.valuePtr()[i], H1.valuePtr()[i]);
            ASSERT_EQ(H.innerIndexPtr()[i], H1.innerIndexPtr()[i]);
        }
    }
}

TEST(ParallelElements, FirstFailingElementIsReportedOnceAsOnOneThread) {
    const Eigen::VectorXd x = random_positions();
    std::atomic<int64_t> evaluations_after_failure{0};
    // Elements 1500 and 2500 ask for a second distinct vertex in a valence-1 term.
    auto closure = [&](auto& element) {
        using T = typename std::decay_t<decltype(element)>::Scalar;
        const auto a = element.variables(element.handle);
        if (element.handle == 1500 || element.handle == 2500) {
            element.variables(element.handle + 1);
        }
        if (element.handle > 1500) {
            ++evaluations_after_failure;
        }
        return T(a.squaredNorm());
    };
    for (const int threads : {1, 4}) {
        evaluations_after_failure = 0;
        Function function(Diff::range(vertex_count));
        function.set_evaluation_threads(threads);
        function.add_term<1>(Diff::range(vertex_count), closure);
        double f = 0.0;
        Eigen::VectorXd g = Eigen::VectorXd::Zero(3 * vertex_count);
        std::vector<Eigen::Triplet<double, int>> triplets;
        const test_support::Outcome outcome = test_support::run_captured(
            [&] { function.terms[0]->eval_with_derivatives_add(x, f, g, triplets, true, 1e-16); });
        EXPECT_TRUE(outcome.threw) << threads;
        EXPECT_EQ(outcome.what, "[ERROR] Too many variables requested via element.variables(...).");
        EXPECT_EQ(test_support::line_count(outcome.out), 1) << outcome.out;
        EXPECT_EQ(f, 0.0);
        EXPECT_TRUE(triplets.empty());
        EXPECT_EQ(g.cwiseAbs().maxCoeff(), 0.0);
        if (threads == 1) {
            // On one thread the loop stops at element 1500. (A parallel pass may evaluate
            // later elements before it is abandoned; their values are never used.)
            EXPECT_EQ(evaluations_after_failure.load(), 0);
        }
    }
}

}  // namespace
