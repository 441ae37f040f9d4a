// Element passes on several threads: the thread pool's ranges, the same f, g and H to the
// last bit as on one thread, a failing element reported exactly as by the sequential loop,
// and whole runs of both engines on a mesh large enough that every pass is split.
#include <gtest/gtest.h>

#include <Eigen/Core>
#include <algorithm>
#include <atomic>
#include <cmath>
#include <filesystem>
#include <iterator>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "core/thread_pool.hpp"
#include "diff/helpers.hpp"
#include "diff/scalar_function.hpp"
#include "fast/run.hpp"
#include "module/quadlevel.hpp"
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

TEST(ThreadPool, CoversTheRangeOnceWithOnePiecePerThreadAndRethrowsTheFirstFailure) {
    for (const int threads : {1, 2, 3, 8}) {
        SCOPED_TRACE(threads);
        Diff::ThreadPool pool(threads);
        EXPECT_EQ(pool.size(), threads);
        for (const int64_t count : {int64_t{0}, int64_t{5}, int64_t{4096}, int64_t{4099}}) {
            std::vector<int> visits(static_cast<std::size_t>(count), 0);
            std::vector<std::thread::id> ran_on(static_cast<std::size_t>(count));
            pool.parallel_for(count, [&](int64_t begin, int64_t end) {
                for (int64_t i = begin; i < end; ++i) {
                    ++visits[static_cast<std::size_t>(i)];
                    ran_on[static_cast<std::size_t>(i)] = std::this_thread::get_id();
                }
            });
            EXPECT_TRUE(std::all_of(visits.begin(), visits.end(), [](int v) { return v == 1; }));
            // Pieces of at least 256 indices, one per thread, the caller's among them.
            const std::set<std::thread::id> ids(ran_on.begin(), ran_on.end());
            const std::size_t expected =
                count == 0 ? 0
                           : static_cast<std::size_t>(std::clamp<int64_t>(count / 256, 1, threads));
            EXPECT_EQ(ids.size(), expected) << count;
            if (count > 0) {
                EXPECT_EQ(ran_on[0], std::this_thread::get_id());
            }
        }
        // Pieces 1 and 2 (of 8 at most) fail: the one of the lower range is rethrown, after
        // every piece has finished.
        std::atomic<int> finished{0};
        const auto failing = [&](int64_t begin, int64_t end) {
            ++finished;
            if (begin <= 1000 && 1000 < end) {
                throw std::runtime_error("at 1000");
            }
            if (begin <= 1500 && 1500 < end) {
                throw std::runtime_error("at 1500");
            }
        };
        try {
            pool.parallel_for(2048, failing);
            ADD_FAILURE() << "no exception";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), "at 1000");
        }
        EXPECT_EQ(finished.load(), std::min(threads, 8));
    }
}

// The threads of this process, or -1 where /proc does not list them.
int process_threads() {
    std::error_code error;
    std::filesystem::directory_iterator tasks("/proc/self/task", error);
    if (error) {
        return -1;
    }
    return static_cast<int>(std::distance(tasks, std::filesystem::directory_iterator{}));
}

TEST(ThreadPool, StartsItsThreadsWithTheFirstSplitPassAndNotBefore) {
    const int before = process_threads();
    if (before < 0) {
        GTEST_SKIP() << "/proc/self/task is not readable";
    }
    {
        Diff::ThreadPool pool(8);
        int64_t covered = 0;
        // Too short to split: the caller runs it, and no thread is started for it.
        pool.parallel_for(100, [&](int64_t begin, int64_t end) { covered += end - begin; });
        EXPECT_EQ(covered, 100);
        EXPECT_EQ(process_threads(), before);
        std::vector<int> visits(4096, 0);
        pool.parallel_for(4096, [&](int64_t begin, int64_t end) {
            for (int64_t i = begin; i < end; ++i) {
                ++visits[static_cast<std::size_t>(i)];
            }
        });
        EXPECT_TRUE(std::all_of(visits.begin(), visits.end(), [](int v) { return v == 1; }));
        EXPECT_EQ(process_threads(), before + 7);
    }
    EXPECT_EQ(process_threads(), before);
}

TEST(ThreadPool, CallsFromSeveralThreadsAreTakenOneAfterAnother) {
    Diff::ThreadPool pool(4);
    constexpr int64_t count = 2048;
    std::vector<std::thread> callers;
    std::vector<std::vector<int64_t>> outputs(3, std::vector<int64_t>(count, -1));
    for (std::size_t c = 0; c < outputs.size(); ++c) {
        callers.emplace_back([&, c] {
            for (int round = 0; round < 50; ++round) {
                pool.parallel_for(count, [&](int64_t begin, int64_t end) {
                    for (int64_t i = begin; i < end; ++i) {
                        outputs[c][static_cast<std::size_t>(i)] =
                            static_cast<int64_t>(c) * count + i + round;
                    }
                });
            }
        });
    }
    for (std::thread& caller : callers) {
        caller.join();
    }
    for (std::size_t c = 0; c < outputs.size(); ++c) {
        for (int64_t i = 0; i < count; ++i) {
            ASSERT_EQ(outputs[c][static_cast<std::size_t>(i)],
                      static_cast<int64_t>(c) * count + i + 49);
        }
    }
}

// A (size x size) grid of noisy quads on a saddle, with spacing 1.
struct Grid {
    std::vector<Eigen::Vector3d> vertices;
    std::vector<std::vector<int>> faces;
};

Grid noisy_grid(int size, unsigned seed) {
    std::mt19937 random(seed);
    std::uniform_real_distribution<double> noise(-0.15, 0.15);
    Grid grid;
    for (int j = 0; j <= size; ++j) {
        for (int i = 0; i <= size; ++i) {
            const double u = 2.0 * i / size - 1.0;
            const double v = 2.0 * j / size - 1.0;
            grid.vertices.emplace_back(i + noise(random), j + noise(random),
                                       0.2 * size * (u * u - v * v) + noise(random));
        }
    }
    for (int j = 0; j < size; ++j) {
        for (int i = 0; i < size; ++i) {
            const int v = (size + 1) * j + i;
            grid.faces.push_back({v, v + 1, v + size + 2, v + size + 1});
        }
    }
    return grid;
}

// Both engines on 50 x 50 quads (10000 windows, 2601 vertices): every element pass, energy
// evaluation and planarity measure is split over the threads, and the positions are the
// same to the last bit for every thread count and every repeat.
TEST(ParallelRuns, BothEnginesGiveTheSameBitsForEveryThreadCountAndRepeat) {
    const Grid grid = noisy_grid(50, 9);
    const std::vector<int> fixed{0, 50, 1300};
    // Short schedules: a Newton iteration of the reference engine on this mesh takes a
    // quarter of a second.
    Quadlevel::QuadlevelSettings settings;
    settings.verbose = false;
    settings.optimization_rounds = 2;
    settings.max_iterations = 1;
    Quadlevel::QuadlevelSettings fast_run = settings;
    fast_run.optimization_rounds = 4;
    fast_run.max_iterations = 3;

    struct Case {
        const char* engine;
        int threads;
    };
    std::vector<Case> cases;
    for (const char* engine : {"reference", "fast"}) {
        for (const int threads : {1, 2, 3, 8, 8}) {
            cases.push_back({engine, threads});
        }
    }
    std::vector<Eigen::Vector3d> first[2];
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.engine) + " on " + std::to_string(c.threads) + " threads");
        const bool fast = std::string(c.engine) == "fast";
        std::vector<Eigen::Vector3d> positions;
        const test_support::Outcome outcome = test_support::run_captured([&] {
            if (fast) {
                Fast::Settings fast_settings;
                fast_settings.tolerance = 0.0;  // the whole (short) schedule
                fast_settings.threads = c.threads;
                positions =
                    Fast::planarize(grid.vertices, grid.faces, fixed, fast_run, fast_settings)
                        .positions;
            } else {
                Quadlevel::RunOptions options;
                options.evaluation_threads = c.threads;
                positions = Quadlevel::quadlevel_with_options(grid.vertices, grid.faces, fixed,
                                                              settings, options);
            }
        });
        ASSERT_FALSE(outcome.threw) << outcome.what;
        ASSERT_EQ(positions.size(), grid.vertices.size());
        std::vector<Eigen::Vector3d>& expected = first[fast ? 1 : 0];
        if (expected.empty()) {
            expected = positions;
            double moved = 0.0;
            for (std::size_t v = 0; v < positions.size(); ++v) {
                moved = std::max(moved, (positions[v] - grid.vertices[v]).norm());
            }
            EXPECT_GT(moved, 0.01);  // the run did change the mesh
            continue;
        }
        for (std::size_t v = 0; v < positions.size(); ++v) {
            ASSERT_EQ(positions[v], expected[v]) << "vertex " << v;
        }
    }
}

}  // namespace
