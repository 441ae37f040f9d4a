// The optimisation stage: builds the objective (closeness term, then planarity term) over
// the scaled mesh and runs the rounds of the schedule. Each round lowers the closeness
// weight geometrically and takes Newton iterations on the free coordinates until a
// stopping test holds or max_iterations is reached.
#include <Eigen/Core>
#include <Eigen/SparseCore>
#include <cmath>
#include <cstdint>

#include "diff/diagnostics.hpp"
#include "diff/helpers.hpp"
#include "diff/line_search.hpp"
#include "diff/newton_direction.hpp"
#include "diff/scalar_function.hpp"
#include "module/energies.hpp"
#include "module/quadlevel.hpp"

namespace Quadlevel {
namespace {

// The weight of a round is base^round times w0, so round 0 uses w0 exactly, even with a base of 0.
double round_weight(const QuadlevelSettings& settings, double base, int round) {
    const int rounds = settings.optimization_rounds;
    const double w0 = settings.closeness_weight;
    // Tested before the last-round rule below; otherwise a single round with a minimum of 0 would
    // lose its closeness term.
    if (rounds == 1) {
        return w0;
    }
    double weight = std::pow(base, static_cast<double>(round)) * w0;
    if (settings.min_closeness_weight == 0.0 && round == rounds - 1) {
        weight = 0.0;
    }
    return weight;
}

}  // namespace

// Solves base^(rounds - 1) = w_min / w0. From 1 down to 1e-4 in three rounds the base is 0.01 and
// the weights are 1, 0.01 and 1e-4.
double closeness_decay_base(int rounds, double w0, double w_min) {
    if (rounds < 2) {
        return 1.0;
    }
    // Keeps w0 out of the divisions below; the weight is then 0 in every round.
    if (w0 == 0.0) {
        return 0.0;
    }
    const double e = 1.0 / (rounds - 1.0);
    if (w_min == 0.0) {
        // Aim at 1e-16 (or a tenth of w0 when that is smaller); the last round then uses 0.
        const double target = 1e-16 < 0.1 * w0 ? 1e-16 : 0.1 * w0;
        // With w0 = 1 and five rounds the base is 1e-4: the weights are 1, 1e-4, 1e-8 and 1e-12,
        // then 0 in place of 1e-16.
        return std::pow(target / w0, e);
    }
    return std::pow(w_min / w0, e);
}

std::vector<Eigen::Vector3d> optimize_positions(const QuadlevelSettings& settings, const int& n,
                                                const std::vector<QuadWindow>& quad_windows,
                                                const int& W,
                                                const std::vector<Eigen::Vector3d>& rest_positions,
                                                const Eigen::SparseMatrix<double>& B,
                                                const RunOptions& options, double scale_factor) {
    Diff::ScalarFunction<3, double, int64_t> objective(Diff::range(n));
    objective.set_evaluation_threads(options.evaluation_threads);
    double current_closeness_weight = settings.closeness_weight;
    objective.add_term<1>(Diff::range(n),
                          make_closeness_energy(rest_positions, current_closeness_weight, n));
    objective.add_term<4>(Diff::range(W), make_planarity_energy(quad_windows, W));

    // x holds scaled coordinates and is carried from round to round, so each round starts where
    // the previous one ended.
    Eigen::VectorXd x = objective.x_from_data(
        [&rest_positions](int64_t h) { return rest_positions[static_cast<std::size_t>(h)]; });
    if (settings.verbose) {
        DIFF_INFO("Objective function setup done. Starting optimization...");
    }
    Diff::ReducedSystemSolver solver;

    const int rounds = settings.optimization_rounds;
    const double base =
        closeness_decay_base(rounds, settings.closeness_weight, settings.min_closeness_weight);

    bool stopped = false;
    for (int r = 0; r < rounds; ++r) {
        // The closeness term holds a reference to this variable, so the assignment alone changes
        // the objective.
        current_closeness_weight = round_weight(settings, base, r);

        int iterations = 0;
        for (int i = 0; i < settings.max_iterations; ++i) {
            if (options.before_iteration) {
                options.before_iteration();
            }
            ++iterations;
            const auto [f, g, H] = objective.eval_with_hessian_proj(x, settings.projection_eps);
            // B has no columns for fixed vertices, so a direction built from its columns leaves
            // them in place.
            const Eigen::VectorXd d =
                Diff::newton_direction_reduced_basis(g, H, B, solver, settings.w_identity);

            // The decrease that the quadratic model predicts for the full step. For x^2 at 1, g =
            // 2 and d = -1 give 1, the whole drop to the minimum.
            const double newton_decrement = -0.5 * d.dot(g);
            if (settings.convergence_eps > newton_decrement) {
                if (settings.verbose) {
                    DIFF_INFO("Newton decrement below convergence eps. Stopping early.");
                }
                break;
            }

            const Eigen::VectorXd x_old = x;
            x = Diff::line_search(x, d, f, g, objective, 1.0, 0.8, 128, 1e-4);
            // The comparison is exact: only a search that returns its starting point counts as
            // failed, and any smaller move goes on to the next test.
            if ((x.array() == x_old.array()).all()) {
                if (settings.verbose) {
                    DIFF_INFO("Line search couldn't find improvement. Stopping early.");
                }
                break;
            }

            // The step is already taken, so stopping here keeps its improvement.
            const double f_new = objective.eval(x);
            if (settings.convergence_eps > std::abs(f - f_new)) {
                if (settings.verbose) {
                    DIFF_INFO("Function improvement below convergence eps. Stopping early.");
                }
                break;
            }
        }

        const double E = objective.eval(x);
        if (settings.verbose) {
            DIFF_INFO("Energy | Closeness Weight after round " << r << ": " << E << " | "
                                                               << current_closeness_weight);
        }
        const RoundProgress progress{r,          rounds, E,           current_closeness_weight,
                                     iterations, x,      scale_factor};
        // Reported before the stop test, so the round that ends the run is reported as well.
        // Positions in the progress record are scaled, which is why the factor goes with them.
        if (options.after_round) {
            options.after_round(progress);
        }
        if (options.stop_after_round && options.stop_after_round(progress)) {
            stopped = true;
            break;
        }
    }

    if (settings.verbose && !stopped) {
        DIFF_INFO("Final energy: " << objective.eval(x));
    }

    // The result stays in scaled coordinates, like rest_positions; undoing the scale is left to
    // the caller.
    std::vector<Eigen::Vector3d> result(static_cast<std::size_t>(n), Eigen::Vector3d::Zero());
    objective.x_to_data(
        x, [&result](int64_t h, Eigen::Vector3d v) { result[static_cast<std::size_t>(h)] = v; });
    return result;
}

}  // namespace Quadlevel
