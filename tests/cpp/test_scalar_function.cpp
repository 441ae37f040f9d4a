// The objective machinery: variable handles and the variable vector, objective terms and
// their element loop, and the assembled value, gradient and projected sparse Hessian.
#include <gtest/gtest.h>

#include <Eigen/Core>
#include <Eigen/Eigenvalues>
#include <Eigen/SparseCore>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <type_traits>
#include <vector>

#include "diff/element.hpp"
#include "diff/helpers.hpp"
#include "diff/scalar_function.hpp"
#include "module/energies.hpp"
#include "module/quadlevel.hpp"
#include "test_support.hpp"

namespace {

using test_support::expect_failure;
using test_support::run_captured;

using Function = Diff::ScalarFunction<3, double, int64_t>;
using Triplet = Eigen::Triplet<double, int>;
using SparseMatrix = Eigen::SparseMatrix<double>;

// NaN compares unequal to itself, so tests that expect it as a result must use std::isnan instead
// of an equality check.
const double nan = std::numeric_limits<double>::quiet_NaN();
const double inf = std::numeric_limits<double>::infinity();

// Expected failure texts are built with the same stream output that Eigen gives by default, so
// they carry its spacing and line breaks and need not be typed by hand.
template <typename M>
std::string format(const M& matrix) {
    std::ostringstream text;
    text << matrix;
    return text.str();
}

// Element-type generic helpers for hand-written closures.
template <typename Element>
using ScalarOf = typename std::decay_t<Element>::Scalar;

// The handle list sets the order of the callbacks, while the handle itself sets the place in the
// vector: handle h owns entries 3h to 3h + 2. Handle 2 is therefore asked first, yet its values
// 20, 21, 22 come last in x.
TEST(Variables, HandlesInAnyOrderMapToTheirOwnBlocks) {
    const Function function(std::vector<int64_t>{2, 0, 1});
    EXPECT_EQ(function.variable_count, 9);
    std::vector<int64_t> calls;
    const Eigen::VectorXd x = function.x_from_data([&calls](int64_t h) {
        calls.push_back(h);
        const double base = 10.0 * static_cast<double>(h);
        return Eigen::Vector3d(base, base + 1, base + 2);
    });
    EXPECT_EQ(calls, (std::vector<int64_t>{2, 0, 1}));
    Eigen::VectorXd expected(9);
    expected << 0, 1, 2, 10, 11, 12, 20, 21, 22;
    EXPECT_EQ(x, expected);

    calls.clear();
    std::vector<Eigen::Vector3d> delivered;
    // Reading back visits the handles in list order too, so the first vector delivered is the
    // block of handle 2, taken from entries 6 to 8.
    function.x_to_data(x, [&](int64_t h, Eigen::Vector3d v) {
        calls.push_back(h);
        delivered.push_back(v);
    });
    EXPECT_EQ(calls, (std::vector<int64_t>{2, 0, 1}));
    ASSERT_EQ(delivered.size(), 3u);
    EXPECT_EQ(delivered[0], Eigen::Vector3d(20, 21, 22));
    EXPECT_EQ(delivered[1], Eigen::Vector3d(0, 1, 2));
    EXPECT_EQ(delivered[2], Eigen::Vector3d(10, 11, 12));
}

// The handles must be exactly 0 to n - 1, each once, in any order. The cases break this by a
// duplicate, a gap and a negative handle. The empty list has a message of its own, so it is tested
// separately from compactness.
TEST(Variables, ConstructionRejectsHandleListsThatAreNotCompact) {
    struct Case {
        std::vector<int64_t> handles;
        std::string text;
    };
    const std::string compact = "Assertion failed: variable_indices_compact(variable_handles)";
    const Case cases[] = {
        {{0, 0, 2}, compact},
        {{0, 1, 3}, compact},
        {{-1, 0, 1}, compact},
        {{}, "Assertion failed: !variable_handles.empty()"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text + " for " + testing::PrintToString(c.handles));
        const test_support::Outcome outcome = run_captured([&] { Function function(c.handles); });
        const test_support::Location location =
            expect_failure(outcome, c.text, "Diff::ScalarFunction<", "diff/scalar_function.hpp");
        EXPECT_TRUE(test_support::ends_with(location.function, "::ScalarFunction"))
            << location.function;
    }
}

TEST(Variables, NonFiniteDataFailsAfterEveryCallbackRan) {
    const Function function(Diff::range(3));
    for (const double bad : {nan, inf, -inf}) {
        SCOPED_TRACE(bad);
        int calls = 0;
        const test_support::Outcome outcome = run_captured([&] {
            // Handle 0 delivers the bad entry and is asked first, yet all three callbacks run: the
            // finite check looks at the finished vector. The failure text therefore shows all nine
            // entries and not only the bad one.
            function.x_from_data([&](int64_t h) {
                ++calls;
                return h == 0 ? Eigen::Vector3d(1.0, bad, 2.0) : Eigen::Vector3d(3.0, 4.0, 5.0);
            });
        });
        EXPECT_EQ(calls, 3);
        Eigen::VectorXd expected(9);
        expected << 1.0, bad, 2.0, 3.0, 4.0, 5.0, 3.0, 4.0, 5.0;
        expect_failure(outcome, "Assertion failed: Not finite " + format(expected), "::x_from_data",
                       "diff/scalar_function.hpp");
    }
}

// Three vertices need 9 entries and x has 8. The counters for element evaluations and callbacks
// must still be zero after every entry point was tried, so the length check has to come before any
// work.
TEST(Variables, ShortVectorFailsBeforeAnyTermOrCallback) {
    Function function(Diff::range(3));
    int evaluations = 0;
    function.add_term<1>(Diff::range(3), [&evaluations](auto& element) {
        ++evaluations;
        using T = ScalarOf<decltype(element)>;
        return T(element.variables(element.handle).squaredNorm());
    });
    const Eigen::VectorXd x = Eigen::VectorXd::Zero(8);
    int callbacks = 0;
    struct Case {
        const char* name;
        std::function<void()> call;
    };
    const Case cases[] = {
        {"eval", [&] { function.eval(x); }},
        {"x_to_data",
         [&] { function.x_to_data(x, [&](int64_t, Eigen::Vector3d) { ++callbacks; }); }},
        {"eval_with_hessian_proj", [&] { function.eval_with_hessian_proj(x, 1e-16); }},
        {"eval_with_hessian_proj (output arguments)",
         [&] {
             double f = 0.0;
             Eigen::VectorXd g;
             SparseMatrix H;
             function.eval_with_hessian_proj(x, f, g, H, 1e-16);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const test_support::Outcome outcome = run_captured(c.call);
        expect_failure(outcome, "Assertion failed: 8 == 9", "Diff::ScalarFunction<",
                       "diff/scalar_function.hpp");
    }
    EXPECT_EQ(evaluations, 0);
    EXPECT_EQ(callbacks, 0);
}

// The three evaluation modes of a term, called directly.
struct Mode {
    // Each mode is a way to evaluate an objective. Tests loop over them to show that a failure
    // inside an element looks the same whichever path reached it.
    const char* name;
    std::function<void(const Function&, const Eigen::VectorXd&)> run;
};

// The first three entries call the most recently added term directly and so skip the checks of the
// function around it; the last two go through the function. The function needs at least one term,
// since terms.back() is used.
const Mode term_modes[] = {
    {"passive", [](const Function& f, const Eigen::VectorXd& x) { f.terms.back()->eval(x); }},
    {"first order",
     [](const Function& f, const Eigen::VectorXd& x) {
         double value = 0.0;
         // The term adds into its outputs, so the gradient must already have the size of x and
         // start from zero.
         Eigen::VectorXd g = Eigen::VectorXd::Zero(x.size());
         f.terms.back()->eval_with_gradient_add(x, value, g);
     }},
    {"second order",
     [](const Function& f, const Eigen::VectorXd& x) {
         double value = 0.0;
         Eigen::VectorXd g = Eigen::VectorXd::Zero(x.size());
         std::vector<Triplet> triplets;
         // The last two arguments turn on the projection of the element Hessians and give its
         // threshold.
         f.terms.back()->eval_with_derivatives_add(x, value, g, triplets, true, 1e-16);
     }},
    {"function eval", [](const Function& f, const Eigen::VectorXd& x) { f.eval(x); }},
    {"function eval_with_hessian_proj",
     [](const Function& f, const Eigen::VectorXd& x) { f.eval_with_hessian_proj(x, 1e-16); }},
};

TEST(Terms, TooManyVariablesFailInEveryMode) {
    const Eigen::VectorXd x = Eigen::VectorXd::LinSpaced(15, 1.0, 15.0);
    const auto two_vertices = [](auto& element) {
        using T = ScalarOf<decltype(element)>;
        // With one slot available, vertex 0 takes it, the repeated request reuses it, and only
        // vertex 1 exceeds the limit. The conversion to T turns the result into the scalar type of
        // the current mode.
        const auto a = element.variables(0);
        element.variables(0);  // asking again for the same vertex is fine
        const auto b = element.variables(1);
        return T(a(0) * b(0));
    };
    const auto five_vertices = [](auto& element) {
        using T = ScalarOf<decltype(element)>;
        T sum(0.0);
        // Four slots hold vertices 0 to 3, so the request for vertex 4 is the one that fails.
        for (int64_t v = 0; v < 5; ++v) {
            sum += element.variables(v)(1);
        }
        return sum;
    };
    for (int valence : {1, 4}) {
        Function function(Diff::range(5));
        // The valence is a template argument, so it cannot come from the loop variable and each
        // value needs its own call.
        if (valence == 1) {
            function.add_term<1>(Diff::range(1), two_vertices);
        } else {
            function.add_term<4>(Diff::range(1), five_vertices);
        }
        for (const Mode& mode : term_modes) {
            SCOPED_TRACE(testing::Message() << "valence " << valence << ", " << mode.name);
            const test_support::Outcome outcome = run_captured([&] { mode.run(function, x); });
            const test_support::Location location =
                expect_failure(outcome, "Too many variables requested via element.variables(...).",
                               "Diff::Element<", "diff/element.hpp");
            EXPECT_TRUE(test_support::ends_with(location.function, "::variables"))
                << location.function;
        }
    }
}

TEST(Terms, VariableHandleOutsideTheVectorFails) {
    using PassiveElement = Diff::Element<3, 1, double, double, int64_t, int64_t, false>;
    struct Case {
        Eigen::Index length;
        int64_t handle;
        std::string text;
        std::string function;
    };
    // Handle 3 starts at index 9 and handle -1 at index -3, both outside a vector of 9. With
    // length 10 the start index 9 is valid, but the block of handle 3 ends at 12, so the second
    // check catches it.
    const Case cases[] = {
        {9, 3, "Assertion failed: 9 < 9", "global_idx"},
        {9, -1, "Assertion failed: -3 >= 0", "global_idx"},
        // A handle far outside fails the index check before the block-end check.
        {4, 2, "Assertion failed: 6 < 4", "global_idx"},
        {10, 3, "Assertion failed: 12 <= 10", "::variables"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const Eigen::VectorXd x = Eigen::VectorXd::Zero(c.length);
        PassiveElement element(0, x);
        const test_support::Outcome outcome = run_captured([&] { element.variables(c.handle); });
        expect_failure(outcome, c.text, c.function, "diff/element.hpp");
        // A failed request must leave no slot behind, so the checks have to run before the indices
        // are recorded.
        EXPECT_TRUE(element.global_indices.empty());
    }
    // The index is 3 * 2 + 1 = 7: dimension times handle plus coordinate.
    EXPECT_EQ((Diff::global_idx<3>(int64_t{2}, 1, 9)), 7);
}

// A vertex that appears twice in a window shares one set of slots. {0, 1, 2, 1} has three distinct
// vertices, so 9 local variables and 81 triplets; {0, 0, 1, 1} has 6 variables and 36 triplets.
// Vertices outside the window get no gradient.
TEST(Terms, RepeatedVertexInAWindowGivesASmallerBlock) {
    struct Case {
        Quadlevel::QuadWindow window;
        std::set<int64_t> vertices;
    };
    const Case cases[] = {
        {{0, 1, 2, 3}, {0, 1, 2, 3}},
        {{0, 1, 2, 1}, {0, 1, 2}},
        {{0, 0, 1, 1}, {0, 1}},
    };
    Eigen::VectorXd x(12);
    x << 0.1, 0.0, 0.2, 1.0, 0.1, -0.1, 1.1, 0.9, 0.3, -0.1, 1.2, 0.0;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.vertices));
        const std::vector<Quadlevel::QuadWindow> windows{c.window};
        const int W = 1;
        Function function(Diff::range(4));
        function.add_term<4>(Diff::range(1), Quadlevel::make_planarity_energy(windows, W));
        double f = 0.0;
        Eigen::VectorXd g = Eigen::VectorXd::Zero(12);
        std::vector<Triplet> triplets;
        function.terms[0]->eval_with_derivatives_add(x, f, g, triplets, false, 1e-16);

        const std::size_t s = 3 * c.vertices.size();
        EXPECT_EQ(triplets.size(), s * s);
        std::set<int> rows;
        for (const Triplet& t : triplets) {
            rows.insert(t.row());
            // Three consecutive columns belong to one vertex, so integer division by 3 recovers
            // it.
            EXPECT_TRUE(c.vertices.count(t.col() / 3)) << t.col();
        }
        std::set<int> expected_rows;
        for (const int64_t v : c.vertices) {
            for (int k = 0; k < 3; ++k) {
                expected_rows.insert(static_cast<int>(3 * v + k));
            }
        }
        EXPECT_EQ(rows, expected_rows);
        for (int64_t v = 0; v < 4; ++v) {
            if (!c.vertices.count(v)) {
                EXPECT_TRUE(g.segment(3 * v, 3).isZero(0.0)) << "vertex " << v;
            }
        }
        EXPECT_TRUE(g.allFinite());
        // The value from the active evaluation must equal the passive one exactly, even when
        // corners coincide.
        EXPECT_EQ(f, function.eval(x));
    }
}

TEST(Terms, FailingElementStopsTheLoopAndTheTermAddsNothing) {
    const Eigen::VectorXd x = Eigen::VectorXd::LinSpaced(30, -1.0, 1.0);
    for (const Mode& mode : term_modes) {
        SCOPED_TRACE(mode.name);
        std::vector<int64_t> visited;
        Function function(Diff::range(10));
        function.add_term<1>(Diff::range(10), [&visited](auto& element) {
            using T = ScalarOf<decltype(element)>;
            visited.push_back(element.handle);
            // Element 5 asks for vertex 99, whose first index 3 * 99 = 297 lies outside the 30
            // entries. The other elements are valid, which makes the point of failure known.
            return T(element.variables(element.handle == 5 ? 99 : element.handle).squaredNorm());
        });
        const test_support::Outcome outcome = run_captured([&] { mode.run(function, x); });
        // The recorded list shows that elements run in order and that nothing after the failing
        // one is visited.
        EXPECT_EQ(visited, (std::vector<int64_t>{0, 1, 2, 3, 4, 5}));
        expect_failure(outcome, "Assertion failed: 297 < 30", "global_idx", "diff/element.hpp");
    }

    // Output arguments keep what they had: the term assembles only after every element ran.
    Function function(Diff::range(10));
    function.add_term<1>(Diff::range(10), [](auto& element) {
        using T = ScalarOf<decltype(element)>;
        return T(element.variables(element.handle == 5 ? 99 : element.handle).squaredNorm());
    });
    const auto& term = *function.terms[0];
    // The outputs start with recognisable nonzero contents, so a partial addition or a reset by
    // the failing term would show.
    double f = 1.25;
    Eigen::VectorXd g = Eigen::VectorXd::Constant(30, 7.0);
    std::vector<Triplet> triplets{Triplet(0, 0, 3.0)};
    // run_captured catches the failure, so both derivative modes can be tried on the same outputs
    // before these are compared with their starting values.
    run_captured([&] { term.eval_with_gradient_add(x, f, g); });
    run_captured([&] { term.eval_with_derivatives_add(x, f, g, triplets, true, 1e-16); });
    EXPECT_EQ(f, 1.25);
    EXPECT_EQ(g, Eigen::VectorXd::Constant(30, 7.0));
    ASSERT_EQ(triplets.size(), 1u);
    EXPECT_EQ(triplets[0].value(), 3.0);
}

TEST(Terms, FailureInTheSecondTermKeepsTheFirstTermsContribution) {
    const Eigen::VectorXd x = Eigen::VectorXd::LinSpaced(30, -1.0, 1.0);
    const auto good = [](auto& element) {
        using T = ScalarOf<decltype(element)>;
        return T(element.variables(element.handle).squaredNorm());
    };
    // This function holds only the good term, and its results are the values the failing function
    // must have reached when its second term stopped.
    Function reference(Diff::range(10));
    reference.add_term<1>(Diff::range(10), good);
    const auto [f_good, g_good, H_good] = reference.eval_with_hessian_proj(x, 1e-16);

    Function function(Diff::range(10));
    function.add_term<1>(Diff::range(10), good);
    function.add_term<1>(Diff::range(10), [](auto& element) {
        using T = ScalarOf<decltype(element)>;
        return T(element.variables(element.handle == 5 ? 99 : element.handle).squaredNorm());
    });
    double f = -1.0;
    Eigen::VectorXd g;
    SparseMatrix H;
    const test_support::Outcome outcome =
        run_captured([&] { function.eval_with_hessian_proj(x, f, g, H, 1e-16); });
    EXPECT_EQ(outcome.what, "[ERROR] Assertion failed: 297 < 30");
    // The initial -1.0 is gone, so the call resets its outputs before it adds terms. The value and
    // gradient hold the first term alone, while the matrix has its size but no entries, because it
    // is filled from the triplets only after all terms succeeded. A caller must not use these
    // outputs after a failure.
    EXPECT_EQ(f, f_good);
    EXPECT_EQ(g, g_good);
    EXPECT_EQ(H.rows(), 30);
    EXPECT_EQ(H.cols(), 30);
    EXPECT_EQ(H.nonZeros(), 0);
    EXPECT_GT(H_good.nonZeros(), 0);
}

// A closure whose element Hessians are diagonal: 0.5 * sum_c w_c x_c^2 over the requested
// vertices, so that each element's contribution to an entry is a chosen number.
struct DiagonalEnergy {
    // The weight is the second derivative by each coordinate. At x = 1 it is also the first
    // derivative, which lets the test expect the same sums in the gradient and on the Hessian
    // diagonal.
    std::function<Eigen::Vector3d(int64_t element, int64_t vertex)> weights;
    std::function<std::vector<int64_t>(int64_t element)> vertices;

    template <typename Element>
    ScalarOf<Element> operator()(Element& element) const {
        using T = ScalarOf<Element>;
        T sum(0.0);
        // Vertices are requested in the order of this list, and their number must not exceed the
        // valence of the term.
        for (const int64_t v : vertices(element.handle)) {
            const auto p = element.variables(v);
            const Eigen::Vector3d w = weights(element.handle, v);
            for (int c = 0; c < 3; ++c) {
                sum += (0.5 * w(c)) * Diff::square(p(c));
            }
        }
        return sum;
    }
};

TEST(ProjectedHessian, SharedVertexBlockSumsInTermAndElementOrder) {
    // Vertex 0 is shared by the closeness-like element 0 and two windows. Each entry of its
    // diagonal gets one contribution 1 and two contributions h: the sum is 1 + 2h only when
    // the 1 is added last, which tells the order of the three contributions.
    const double h = std::ldexp(1.0, -53);
    ASSERT_EQ((1.0 + h) + h, 1.0);
    ASSERT_NE((h + h) + 1.0, 1.0);
    const Eigen::Vector3d ones(1.0, 1.0, 1.0);
    Function function(Diff::range(3));
    // Vertex 0 receives (1, h, h) here, then (h, 1, h) from the first window and (h, h, 1) from
    // the second. Summed in that order, coordinates 0 and 1 lose their small parts and give 1, and
    // coordinate 2 gives 1 + 2h.
    function.add_term<1>(Diff::range(3),
                         DiagonalEnergy{[&](int64_t, int64_t v) {
                                            return v == 0 ? Eigen::Vector3d(1.0, h, h) : ones;
                                        },
                                        [](int64_t e) { return std::vector<int64_t>{e}; }});
    function.add_term<4>(Diff::range(2), DiagonalEnergy{[&](int64_t e, int64_t v) {
                                                            if (v != 0) {
                                                                return ones;
                                                            }
                                                            return e == 0
                                                                       ? Eigen::Vector3d(h, 1.0, h)
                                                                       : Eigen::Vector3d(h, h, 1.0);
                                                        },
                                                        [](int64_t e) {
                                                            // Both windows contain vertex 0 and pair it with
                                                            // vertex 1 or 2, so vertices 1 and 2 are never
                                                            // coupled with each other.
                                                            return std::vector<int64_t>{0, e + 1};
                                                        }});
    const Eigen::VectorXd x = Eigen::VectorXd::Ones(9);
    const auto [f, g, H] = function.eval_with_hessian_proj(x, 0.0);

    EXPECT_EQ(H.coeff(0, 0), 1.0);
    EXPECT_EQ(H.coeff(1, 1), 1.0);
    EXPECT_EQ(H.coeff(2, 2), 1.0 + 2 * h);
    EXPECT_EQ(g(0), 1.0);
    EXPECT_EQ(g(1), 1.0);
    EXPECT_EQ(g(2), 1.0 + 2 * h);
    // Vertices 1 and 2 each get 1 from their own element of the first term and 1 from one window.
    EXPECT_EQ(H.coeff(3, 3), 2.0);
    EXPECT_EQ(H.coeff(6, 6), 2.0);
    // Every entry of every element block is stored, zeros included: blocks (0,0), (1,1),
    // (2,2), (0,1), (1,0), (0,2), (2,0).
    EXPECT_EQ(H.nonZeros(), 7 * 9);
    // Both reads give zero for different reasons: (0, 1) is a stored zero inside a block, while
    // (3, 6) would couple vertices 1 and 2 and has no stored entry.
    EXPECT_EQ(H.coeff(0, 1), 0.0);
    EXPECT_EQ(H.coeff(3, 6), 0.0);
}

// Counts its evaluations and returns a fixed value.
struct ConstantEnergy {
    double value;
    // The counter is held by pointer, so it counts correctly even if the closure is copied into
    // the term.
    int* evaluations;

    template <typename Element>
    ScalarOf<Element> operator()(Element& element) const {
        ++*evaluations;
        element.variables(element.handle);
        return ScalarOf<Element>(value);
    }
};

TEST(ScalarFunctionEval, StopsEarlyOnlyAtPositiveInfinity) {
    struct Case {
        double first;
        double second;
        bool second_evaluated;
        double result;
    };
    // Positive infinity cannot be lowered by later terms unless one is NaN or negative infinity,
    // so evaluation ends there. NaN and negative infinity do not stop it: their second term is
    // evaluated, and an infinity in the last term is simply added.
    const Case cases[] = {
        {inf, 1.0, false, inf}, {nan, 1.0, true, nan}, {-inf, 1.0, true, -inf},
        {2.0, inf, true, inf},  {2.0, 1.0, true, 3.0},
    };
    const Eigen::VectorXd x = Eigen::VectorXd::Zero(3);
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.first << " then " << c.second);
        int first_evaluations = 0;
        int second_evaluations = 0;
        Function function(Diff::range(1));
        function.add_term<1>(Diff::range(1), ConstantEnergy{c.first, &first_evaluations});
        function.add_term<1>(Diff::range(1), ConstantEnergy{c.second, &second_evaluations});
        const double f = function.eval(x);
        EXPECT_EQ(first_evaluations, 1);
        EXPECT_EQ(second_evaluations, c.second_evaluated ? 1 : 0);
        if (std::isnan(c.result)) {
            EXPECT_TRUE(std::isnan(f)) << f;
        } else {
            EXPECT_EQ(f, c.result);
        }
    }
}

// The sum over nothing is zero, and the matrix still gets its full 9 x 9 size with no entries. The
// energy of the empty term would return 5 if it ran, so a zero value together with a zero counter
// shows that it did not.
TEST(ScalarFunctionEval, ObjectiveWithoutTermsOrElementsIsZero) {
    for (const bool with_empty_term : {false, true}) {
        SCOPED_TRACE(with_empty_term ? "term without elements" : "no terms");
        Function function(Diff::range(3));
        int evaluations = 0;
        if (with_empty_term) {
            function.add_term<4>(std::vector<int64_t>{}, ConstantEnergy{5.0, &evaluations});
        }
        const Eigen::VectorXd x = Eigen::VectorXd::LinSpaced(9, 1.0, 9.0);
        EXPECT_EQ(function.eval(x), 0.0);
        const auto [f, g, H] = function.eval_with_hessian_proj(x, 1e-16);
        EXPECT_EQ(f, 0.0);
        EXPECT_EQ(g, Eigen::VectorXd::Zero(9));
        EXPECT_EQ(H.rows(), 9);
        EXPECT_EQ(H.cols(), 9);
        EXPECT_EQ(H.nonZeros(), 0);
        EXPECT_EQ(evaluations, 0);
    }
}

// A closure that produces a chosen defect in its result.
struct DefectiveEnergy {
    // The defects are written straight into the result, past the arithmetic, so each part can be
    // made non-finite while the others stay sound.
    enum Defect { nan_gradient, infinite_hessian, both, nan_value } defect;

    template <typename Element>
    ScalarOf<Element> operator()(Element& element) const {
        using T = ScalarOf<Element>;
        element.variables(element.handle);
        T r(1.0);
        // The branches must be resolved at compile time: a plain double has no gradient member,
        // and the gradient-only scalar has a Hessian of size zero, where writing entry (1, 1)
        // would be out of bounds.
        if constexpr (Element::is_active) {
            if (defect == nan_gradient || defect == both) {
                r.gradient(0) = nan;
            }
            if constexpr (T::has_hessian) {
                if (defect == infinite_hessian || defect == both) {
                    r.hessian(1, 1) = inf;
                }
            }
            if (defect == nan_value) {
                r.value = nan;
            }
        } else if (defect == nan_value) {
            r = nan;
        }
        return r;
    }
};

// Derivatives are checked for each element, gradient before Hessian, and a failure reports the
// whole array. A non-finite value passes through and shows in f, so a caller has to look at the
// value itself.
TEST(Terms, NonFiniteDerivativesFailButAValueIsNotChecked) {
    const Eigen::VectorXd x = Eigen::VectorXd::Ones(3);
    Eigen::Vector3d bad_gradient = Eigen::Vector3d::Zero();
    bad_gradient(0) = nan;
    Eigen::Matrix3d bad_hessian = Eigen::Matrix3d::Zero();
    bad_hessian(1, 1) = inf;
    struct Case {
        const char* name;
        DefectiveEnergy::Defect defect;
        bool second_order;
        std::string text;  // empty: no failure
        std::string function;
    };
    const Case cases[] = {
        {"gradient, first order", DefectiveEnergy::nan_gradient, false,
         "Assertion failed: Not finite " + format(bad_gradient), "::eval_with_gradient_add"},
        {"gradient, second order", DefectiveEnergy::nan_gradient, true,
         "Assertion failed: Not finite " + format(bad_gradient), "::eval_with_derivatives_add"},
        {"Hessian, second order", DefectiveEnergy::infinite_hessian, true,
         "Assertion failed: Not finite " + format(bad_hessian), "::eval_with_derivatives_add"},
        // The gradient is checked first.
        {"gradient and Hessian, second order", DefectiveEnergy::both, true,
         "Assertion failed: Not finite " + format(bad_gradient), "::eval_with_derivatives_add"},
        {"value, first order", DefectiveEnergy::nan_value, false, "", ""},
        {"value, second order", DefectiveEnergy::nan_value, true, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Function function(Diff::range(1));
        function.add_term<1>(Diff::range(1), DefectiveEnergy{c.defect});
        double f = 0.0;
        Eigen::VectorXd g = Eigen::VectorXd::Zero(3);
        std::vector<Triplet> triplets;
        const test_support::Outcome outcome = run_captured([&] {
            if (c.second_order) {
                function.terms[0]->eval_with_derivatives_add(x, f, g, triplets, false, 1e-16);
            } else {
                function.terms[0]->eval_with_gradient_add(x, f, g);
            }
        });
        // An empty text marks the cases without failure. There the NaN must have arrived in f, and
        // the checks of the failure location are skipped.
        if (c.text.empty()) {
            EXPECT_FALSE(outcome.threw) << outcome.what;
            EXPECT_TRUE(std::isnan(f));
            continue;
        }
        const test_support::Location location = expect_failure(
            outcome, c.text, "Diff::ScalarObjectiveTerm<", "diff/objective_term.hpp");
        EXPECT_TRUE(test_support::ends_with(location.function, c.function)) << location.function;
        // The reported function must be the member function of the term, even if the check runs
        // inside a lambda there.
        EXPECT_FALSE(test_support::contains(location.function, "lambda")) << location.function;
        // The passive mode checks nothing.
        EXPECT_EQ(function.eval(x), 1.0);
    }
}

// A noisy strip of two quads with the run's two energies, the data owned here.
struct TwoQuads {
    // The energies are made from these members, so they must stay alive and unchanged while the
    // function is in use.
    std::vector<Eigen::Vector3d> rest;
    std::vector<Quadlevel::QuadWindow> windows;
    int n = 6;
    int W = 0;
    double weight = 0.7;
    Function function{Diff::range(6)};

    explicit TwoQuads(bool with_planarity = true) {
        std::mt19937 random(5);
        std::uniform_real_distribution<double> noise(-0.2, 0.2);
        for (int j = 0; j < 2; ++j) {
            // Vertex 3j + i lies at column i of row j. The quads {0, 1, 4, 3} and {1, 2, 5, 4}
            // share the edge 1-4, so some Hessian blocks collect contributions from both quads.
            for (int i = 0; i < 3; ++i) {
                rest.emplace_back(i + noise(random), j + noise(random), noise(random));
            }
        }
        // The windows must be built before the planarity term, which needs both the list and its
        // length: two quads with four windows each make W = 8.
        windows = Quadlevel::build_quad_windows(rest, {{0, 1, 4, 3}, {1, 2, 5, 4}}).windows;
        W = static_cast<int>(windows.size());
        function.add_term<1>(Diff::range(n), Quadlevel::make_closeness_energy(rest, weight, n));
        if (with_planarity) {
            function.add_term<4>(Diff::range(W), Quadlevel::make_planarity_energy(windows, W));
        }
    }
    // Copying is forbidden so that the function and the data its energies were made from stay
    // together in one object.
    TwoQuads(const TwoQuads&) = delete;
    TwoQuads& operator=(const TwoQuads&) = delete;

    // The result is the rest position plus noise of at most the given amount per coordinate, in
    // the layout 3v + c that the function expects. Equal seeds and amounts give the same vector.
    Eigen::VectorXd perturbed(unsigned seed, double amount) const {
        std::mt19937 random(seed);
        std::uniform_real_distribution<double> noise(-amount, amount);
        Eigen::VectorXd x(18);
        for (int v = 0; v < 6; ++v) {
            for (int c = 0; c < 3; ++c) {
                x(3 * v + c) = rest[static_cast<std::size_t>(v)](c) + noise(random);
            }
        }
        return x;
    }
};

// The dimensions and entry counts are compared first, so the memory comparisons run only over
// arrays of equal length. The outer array has one entry more than there are columns. Both matrices
// must be compressed, because only then are the inner indices stored without gaps.
bool same_pattern(const SparseMatrix& a, const SparseMatrix& b) {
    return a.isCompressed() && b.isCompressed() && a.rows() == b.rows() && a.cols() == b.cols() &&
           a.nonZeros() == b.nonZeros() &&
           std::memcmp(a.outerIndexPtr(), b.outerIndexPtr(), sizeof(int) * (a.cols() + 1)) == 0 &&
           std::memcmp(a.innerIndexPtr(), b.innerIndexPtr(), sizeof(int) * a.nonZeros()) == 0;
}

TEST(ProjectedHessian, RepeatedCallsAreBitIdenticalAndThePatternNeverChanges) {
    const TwoQuads mesh;
    const Eigen::VectorXd x = mesh.perturbed(1, 0.1);
    const auto [f1, g1, H1] = mesh.function.eval_with_hessian_proj(x, 1e-16);
    const auto [f2, g2, H2] = mesh.function.eval_with_hessian_proj(x, 1e-16);
    // Comparing bytes is stricter than ==, which treats 0.0 and -0.0 as equal.
    EXPECT_EQ(std::memcmp(&f1, &f2, sizeof(double)), 0);
    EXPECT_EQ(std::memcmp(g1.data(), g2.data(), sizeof(double) * 18), 0);
    ASSERT_TRUE(same_pattern(H1, H2));
    EXPECT_EQ(std::memcmp(H1.valuePtr(), H2.valuePtr(), sizeof(double) * H1.nonZeros()), 0);
    // Vertices are coupled when they share a quad: all pairs but 0-2, 0-5, 3-2, 3-5.
    EXPECT_EQ(H1.nonZeros(), 9 * (36 - 8));

    // Other positions, a planar one among them, give the same pattern.
    Eigen::VectorXd planar = x;
    for (int v = 0; v < 6; ++v) {
        // Setting every z to zero makes both quads planar. Derivatives may become zero there, but
        // they must still be stored, or the pattern would change between calls.
        planar(3 * v + 2) = 0.0;
    }
    for (const Eigen::VectorXd& other : {mesh.perturbed(2, 0.3), planar}) {
        const auto [f, g, H] = mesh.function.eval_with_hessian_proj(other, 1e-16);
        EXPECT_TRUE(same_pattern(H, H1));
    }

    // The closeness Hessian is diagonal, yet its whole 3x3 blocks are stored.
    const TwoQuads closeness_only(false);
    const auto [f, g, H] = closeness_only.function.eval_with_hessian_proj(x, 1e-16);
    // Without planarity each vertex couples only with itself, so six blocks of 9 entries remain.
    // The weight 0.7 divided over six vertices, times 2 from the second derivative of a square,
    // gives the diagonal value of about 0.233.
    EXPECT_EQ(H.nonZeros(), 9 * 6);
    EXPECT_EQ(H.coeff(0, 1), 0.0);
    EXPECT_DOUBLE_EQ(H.coeff(0, 0), 2.0 * 0.7 / 6.0);
}

TEST(ProjectedHessian, SmallObjectiveMatchesFiniteDifferences) {
    const TwoQuads mesh;
    const Eigen::VectorXd x = mesh.perturbed(3, 0.2);
    const auto [f, g, H] = mesh.function.eval_with_hessian_proj(x, 1e-16);
    EXPECT_NEAR(f, mesh.function.eval(x), 1e-14 * std::abs(f));

    // The Hessian without projection, assembled from the terms in the same way.
    double f_raw = 0.0;
    // The terms add to what is there, so the sums must start at zero. Running over the terms in
    // their stored order also repeats the rounding of the function, which the exact comparisons
    // below need.
    Eigen::VectorXd g_raw = Eigen::VectorXd::Zero(18);
    std::vector<Triplet> triplets;
    for (const auto& term : mesh.function.terms) {
        term->eval_with_derivatives_add(x, f_raw, g_raw, triplets, false, 1e-16);
    }
    SparseMatrix H_raw(18, 18);
    // Triplets with the same row and column are summed, which is how contributions of different
    // elements to a shared block come together.
    H_raw.setFromTriplets(triplets.begin(), triplets.end());
    // Projection may change only the Hessian, so value and gradient agree exactly with and without
    // it.
    EXPECT_EQ(f_raw, f);
    EXPECT_EQ(g_raw, g);

    const auto gradient = [&](const Eigen::VectorXd& at) {
        // The gradient is the second item of the returned tuple. It can be taken from the
        // projected evaluation because projection leaves it alone.
        return std::get<1>(mesh.function.eval_with_hessian_proj(at, 1e-16));
    };
    const double h = 1e-6;
    const Eigen::MatrixXd dense_raw(H_raw);
    for (Eigen::Index i = 0; i < 18; ++i) {
        Eigen::VectorXd plus = x;
        Eigen::VectorXd minus = x;
        plus(i) += h;
        minus(i) -= h;
        EXPECT_NEAR(g(i), (mesh.function.eval(plus) - mesh.function.eval(minus)) / (2 * h), 1e-7)
            << "gradient entry " << i;
        const Eigen::VectorXd column = (gradient(plus) - gradient(minus)) / (2 * h);
        // The differences are compared with the unprojected matrix, since the projected one
        // deliberately departs from the true second derivatives wherever an element has negative
        // curvature.
        EXPECT_LT((dense_raw.col(i) - column).cwiseAbs().maxCoeff(), 1e-6)
            << "Hessian column " << i;
    }

    // The projected Hessian has no negative curvature.
    const Eigen::MatrixXd dense(H);
    // Symmetry is checked first because the eigenvalue solver reads only one triangle and would
    // not notice a difference between the two. The small negative bound that follows allows for
    // rounding in the sums and in the solver.
    EXPECT_LT((dense - dense.transpose()).cwiseAbs().maxCoeff(), 1e-12);
    EXPECT_GT(Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd>(dense).eigenvalues().minCoeff(),
              -1e-12);
}

}  // namespace
