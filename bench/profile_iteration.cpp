// Per-phase profile of Newton iterations of either engine on one mesh.
//
// Reads a polygon mesh (plain OBJ: "v x y z" and "f a b c ..." lines, 1-based), prepares it
// as a run with the default settings does (Quadlevel::prepare_mesh: shortest edge scaled to
// 1, no fixed vertex) and takes the first Newton iterations of round 0 (closeness weight
// 10), timing every phase on its own with std::chrono::steady_clock.
//
// fast: the fast engine's iteration, built from its own parts as Fast::planarize builds it:
//   elements       Fast::window_derivatives<gauss_newton> over all elements, colour by
//                  colour (System::colours) on the thread pool as Fast::System runs them
//                  (nothing scattered)
//   assembly       System::assemble less the element time: the scatter into the fixed
//                  pattern, the edge guard and the closeness term
//   factorisation  Fast::NewtonSolver, the engine's own: a numeric factorisation (shifted
//                  as the run shifts it), or none where conjugate gradients preconditioned
//                  by the last one suffice, as in a run (the symbolic analysis is once per
//                  run and is reported apart)
//   solve          the solver's triangular solves and conjugate gradients
//   line search    a real Diff::line_search call on System::energy, and the energy after it
//   measure        the largest face planarity after the step (the run's stopping test)
// The time of one System::energy is reported too, so that the line search can be scaled to
// the mean number of evaluations per step of a whole run.
//
// reference: the specified run's iteration from the Diff headers and the energy closures:
// element evaluation with Hessian projection per term (with the scatter into the triplet
// list), the sparse H from the triplets, the reduced product B^T H B + w I, the numeric LDLT
// factorisation, the solve, the line search and the energy of the improvement test.
// --checks also times the run's own calls (eval_with_hessian_proj,
// newton_direction_reduced_basis) and the planarity elements without the projection.
//
// factorisation: the fast engine's numeric factorisation alone, CHOLMOD's own (its dense
// kernels on OpenBLAS threads as the engine sets them) against the one on the supernodal tree
// (subtrees on threads of a pool), on 1, 2, 4, ... up to --threads threads (--single: on
// --threads only; --apart: one factoriser alive at a time, each analysed anew, twice in
// turn, compared by their solutions of the system, for systems whose two factors do not fit
// in memory together): the Gauss-Newton
// system of round 0 at the rest positions, --iterations factorisations of each, interleaved
// (CHOLMOD's, then the tree's, and again), after one of each to warm up; the median of each
// and the largest difference of their factors' entries relative to the largest entry.
//
// runs: whole fast runs (Fast::planarize with the default settings, to --tolerance, on
// --threads threads), each factoriser in turn (CHOLMOD's, the tree's), --iterations times:
// the median seconds of the runs and of their factorisation phase, and their iterations.
//
// The program prints one line "@@ {json}": the median of every phase over the iterations
// taken, the once-per-run parts, sizes, and the peak resident memory of the process.
//
// Usage: profile_iteration fast|reference|factorisation|runs MESH.obj [--threads N]
//        [--iterations K] [--tolerance T] [--single] [--apart] [--checks]

#include <sys/resource.h>

#include <Eigen/Sparse>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core/planarity.hpp"
#include "core/thread_pool.hpp"
#include "diff/helpers.hpp"
#include "diff/line_search.hpp"
#include "diff/newton_direction.hpp"
#include "diff/scalar_function.hpp"
#include "fast/run.hpp"
#include "fast/system.hpp"
#include "linalg/newton_solver.hpp"
#include "linalg/sparse_cholesky.hpp"
#include "module/energies.hpp"
#include "module/quadlevel.hpp"
#include "terms/window_kernel.hpp"

extern "C" void openblas_set_num_threads(int);

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Makes the compiler assume that `value` is read, so that a timed computation whose result
// is not used otherwise is not optimised away.
template <typename T>
void keep(T& value) {
    asm volatile("" : : "r"(&value) : "memory");
}

double peak_rss_mib() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

struct Mesh {
    std::vector<Eigen::Vector3d> vertices;
    std::vector<std::vector<int>> faces;
};

Mesh read_obj(const std::string& path) {
    std::ifstream in(path);
    if (!in) {
        throw std::runtime_error("cannot open " + path);
    }
    Mesh mesh;
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream ls(line);
        std::string tag;
        ls >> tag;
        if (tag == "v") {
            Eigen::Vector3d p;
            ls >> p.x() >> p.y() >> p.z();
            mesh.vertices.push_back(p);
        } else if (tag == "f") {
            std::vector<int> face;
            std::string token;
            while (ls >> token) {
                const int index = std::stoi(token.substr(0, token.find('/')));
                face.push_back(index > 0 ? index - 1
                                         : static_cast<int>(mesh.vertices.size()) + index);
            }
            mesh.faces.push_back(face);
        }
    }
    return mesh;
}

double median(std::vector<double> v) {
    if (v.empty()) {
        return std::numeric_limits<double>::quiet_NaN();
    }
    std::sort(v.begin(), v.end());
    const size_t m = v.size() / 2;
    return v.size() % 2 ? v[m] : 0.5 * (v[m - 1] + v[m]);
}

std::string json_number(double value) {
    if (!std::isfinite(value)) {
        return "null";
    }
    std::ostringstream os;
    os.precision(6);
    os << value;
    return os.str();
}

// Phases in the order they were first recorded, each with its time per iteration.
class Phases {
  public:
    void add(const std::string& name, double seconds) {
        for (auto& [known, times] : phases_) {
            if (known == name) {
                times.push_back(seconds);
                return;
            }
        }
        phases_.emplace_back(name, std::vector<double>{seconds});
    }

    // {"name": median, ...}
    std::string json() const {
        std::ostringstream js;
        js << "{";
        for (size_t i = 0; i < phases_.size(); ++i) {
            js << (i ? ", " : "") << "\"" << phases_[i].first
               << "\": " << json_number(median(phases_[i].second));
        }
        js << "}";
        return js.str();
    }

  private:
    std::vector<std::pair<std::string, std::vector<double>>> phases_;
};

// Extra numbers of a profile as JSON members.
class Fields {
  public:
    void add(const std::string& name, double value) {
        members_ << ", \"" << name << "\": " << json_number(value);
    }
    void add_raw(const std::string& name, const std::string& json) {
        members_ << ", \"" << name << "\": " << json;
    }
    std::string str() const { return members_.str(); }

  private:
    std::ostringstream members_;
};

struct Options {
    std::string engine;
    std::string mesh;
    int threads = 1;
    int iterations = 3;
    double tolerance = 1e-6;
    bool checks = false;
    bool single = false;
    bool apart = false;
};

Quadlevel::QuadlevelSettings run_settings() {
    Quadlevel::QuadlevelSettings settings;  // the defaults of a run, without console lines
    settings.verbose = false;
    return settings;
}

// The energy along a line-search ray, counting its evaluations.
struct FastObjective {
    Fast::System& system;
    double weight;
    int* evaluations;

    double eval(const Eigen::VectorXd& x) const {
        ++*evaluations;
        return system.energy(x, weight);
    }
};

// The mesh prepared as a default run prepares it, with nothing fixed.
Quadlevel::PreparedMesh prepare(const Mesh& mesh, const Quadlevel::QuadlevelSettings& settings) {
    Quadlevel::PreparedMesh prepared =
        Quadlevel::prepare_mesh(mesh.vertices, mesh.faces, {}, settings);
    if (prepared.degenerate || prepared.W == 0) {
        throw std::runtime_error("mesh has no face of four or more corners, or a zero-length edge");
    }
    return prepared;
}

std::string profile_fast(const Mesh& mesh, const Options& options) {
    const Quadlevel::QuadlevelSettings settings = run_settings();
    auto start = Clock::now();
    const Quadlevel::PreparedMesh prepared = prepare(mesh, settings);
    const int n = prepared.n;
    const std::vector<int>& free_index = prepared.free_index;
    Eigen::VectorXd x(3 * static_cast<Eigen::Index>(n));
    for (int v = 0; v < n; ++v) {
        x.segment<3>(3 * v) = prepared.rest_positions[static_cast<size_t>(v)];
    }
    Diff::ThreadPool pool(options.threads);
    openblas_set_num_threads(1);  // as the run: the dense kernels on the calling thread
    const Fast::PlanarityMeasure measure(mesh.faces);
    // The energy, the edge guard and the solver as Fast::planarize sets them up with the
    // default settings.
    const Fast::Settings defaults;
    std::vector<Fast::GuardEdge> guard_edges =
        Fast::make_guard_edges(mesh.faces, prepared.rest_positions);
    std::vector<double> closeness_scale = Fast::closeness_scales(n, guard_edges);
    Fast::System system(Fast::make_elements(mesh.faces), free_index, prepared.rest_positions, pool,
                        std::move(guard_edges), Fast::edge_barrier(defaults));
    system.set_closeness_scales(std::move(closeness_scale));
    Fast::UpperCsc H = system.pattern();
    const double setup_s = seconds_since(start);
    start = Clock::now();
    Fast::NewtonSolver solver(H, defaults.schedule.reuse_iterations,
                              defaults.schedule.reuse_tolerance);
    const double analyse_s = seconds_since(start);

    const double weight = settings.closeness_weight;
    const std::vector<Fast::Element>& elements = system.elements();
    std::vector<double> element_sink(elements.size(), 0.0);
    Phases phases;
    std::vector<double> energy_s;
    std::vector<double> evaluations_per_search;
    int shifted = 0;
    int taken = 0;
    Eigen::VectorXd g;
    Eigen::VectorXd y;
    for (int it = 0; it < options.iterations; ++it) {
        // The window kernel alone, colour by colour as System::assemble runs it.
        start = Clock::now();
        for (const std::vector<int>& members : system.colours()) {
            pool.parallel_for(
                static_cast<int64_t>(members.size()), [&](int64_t begin, int64_t end) {
                    Fast::Vector12 ge;
                    Fast::Matrix12 He;
                    for (int64_t i = begin; i < end; ++i) {
                        const int e = members[static_cast<size_t>(i)];
                        const Fast::Element& element = elements[static_cast<size_t>(e)];
                        element_sink[static_cast<size_t>(e)] =
                            Fast::window_derivatives<Fast::HessianKind::gauss_newton>(
                                x.segment<3>(3 * element.corner[0]),
                                x.segment<3>(3 * element.corner[1]),
                                x.segment<3>(3 * element.corner[2]),
                                x.segment<3>(3 * element.corner[3]), element.weight, ge, He);
                        keep(ge);
                        keep(He);
                    }
                });
        }
        const double elements_s = seconds_since(start);
        keep(element_sink);

        start = Clock::now();
        const double f =
            system.assemble(x, weight, Fast::HessianKind::gauss_newton, settings.w_identity, g, H);
        const double assemble_s = seconds_since(start);
        phases.add("elements", elements_s);
        phases.add("assembly", std::max(assemble_s - elements_s, 0.0));

        // The engine's solver: a fresh factorisation (shifted as the run shifts it), or
        // conjugate gradients preconditioned by the last one where they suffice.
        const Fast::SolverProfile before = solver.profile();
        if (solver.solve(H, -g, y) > 0.0) {
            ++shifted;
        }
        phases.add("factorisation", solver.profile().factorisation - before.factorisation);
        phases.add("solve", solver.profile().solve - before.solve);

        start = Clock::now();
        const Eigen::VectorXd& d = y;  // every vertex free: reduced and full coordinates agree
        const double decrement = -0.5 * d.dot(g);
        if (!(decrement > 0.0)) {
            break;
        }
        int evaluations = 0;
        const FastObjective objective{system, weight, &evaluations};
        Eigen::VectorXd x_new = Diff::line_search(x, d, f, g, objective, 1.0, 0.8, 128, 1e-4);
        double f_new = system.energy(x_new, weight);
        keep(f_new);
        phases.add("line search", seconds_since(start));
        evaluations_per_search.push_back(evaluations);

        start = Clock::now();
        double planarity = measure.largest(x_new, pool);
        keep(planarity);
        phases.add("measure", seconds_since(start));

        start = Clock::now();
        double e = system.energy(x_new, weight);
        keep(e);
        energy_s.push_back(seconds_since(start));
        ++taken;
        x = std::move(x_new);
    }

    Fields fields;
    fields.add_raw("once", "{\"setup\": " + json_number(setup_s) +
                               ", \"symbolic analysis\": " + json_number(analyse_s) + "}");
    fields.add("energy_evaluation_s", median(energy_s));
    fields.add("line_search_evaluations", median(evaluations_per_search));
    fields.add("factorisations", solver.profile().factorisations);
    fields.add("shifted_factorisations", shifted);
    fields.add("iterations", taken);
    fields.add("variables", 3.0 * n);
    fields.add("elements", static_cast<double>(elements.size()));
    fields.add("colours", system.colour_count());
    fields.add("nonzeros_upper", static_cast<double>(H.row.size()));
    fields.add("factor_entries", solver.factor_entries());
    return "{\"engine\": \"fast\", \"threads\": " + std::to_string(options.threads) +
           ", \"phases\": " + phases.json() + fields.str();
}

std::string profile_reference(const Mesh& mesh, const Options& options) {
    const Quadlevel::QuadlevelSettings settings = run_settings();
    auto start = Clock::now();
    const Quadlevel::PreparedMesh prepared = prepare(mesh, settings);
    const int n = prepared.n;
    const int W = prepared.W;
    const Eigen::SparseMatrix<double>& B = prepared.B;
    double current_closeness_weight = settings.closeness_weight;
    Diff::ScalarFunction<3, double, int64_t> objective(Diff::range(n));
    objective.set_evaluation_threads(options.threads);
    objective.add_term<1>(
        Diff::range(n),
        Quadlevel::make_closeness_energy(prepared.rest_positions, current_closeness_weight, n));
    objective.add_term<4>(Diff::range(W),
                          Quadlevel::make_planarity_energy(prepared.quad_windows, W));
    Eigen::VectorXd x = objective.x_from_data(
        [&](int64_t h) { return prepared.rest_positions[static_cast<size_t>(h)]; });
    const double setup_s = seconds_since(start);

    const int m = static_cast<int>(B.cols());
    Eigen::SparseMatrix<double> I(m, m);
    I.setIdentity();
    Eigen::SimplicialLDLT<Eigen::SparseMatrix<double>, Eigen::Lower, Eigen::AMDOrdering<int>> ldlt;

    Phases phases;
    const char* term_names[] = {"element evaluation + projection: closeness",
                                "element evaluation + projection: planarity"};
    double analyze_s = 0.0;
    Fields checks;
    size_t triplet_count = 0;
    int64_t nonzeros_H = 0;
    std::vector<double> trials;
    int taken = 0;

    for (int it = 0; it < options.iterations; ++it) {
        double f = 0.0;
        Eigen::VectorXd g = Eigen::VectorXd::Zero(x.size());
        std::vector<Eigen::Triplet<double, int>> triplets;
        for (size_t t = 0; t < objective.terms.size(); ++t) {
            start = Clock::now();
            objective.terms[t]->eval_with_derivatives_add(x, f, g, triplets, true,
                                                          settings.projection_eps);
            phases.add(t < 2 ? term_names[t] : "element evaluation + projection: other",
                       seconds_since(start));
        }
        start = Clock::now();
        Eigen::SparseMatrix<double> H(x.size(), x.size());
        H.setFromTriplets(triplets.begin(), triplets.end());
        phases.add("sparse H from triplets", seconds_since(start));
        triplet_count = triplets.size();
        nonzeros_H = H.nonZeros();
        triplets.clear();
        triplets.shrink_to_fit();

        start = Clock::now();
        Eigen::SparseMatrix<double> H_r = B.transpose() * H * B + settings.w_identity * I;
        phases.add("reduced product BᵀHB + w·I", seconds_since(start));

        if (it == 0) {
            start = Clock::now();
            ldlt.analyzePattern(H_r);
            analyze_s = seconds_since(start);
        }
        start = Clock::now();
        ldlt.factorize(H_r);
        phases.add("numeric factorisation (LDLT)", seconds_since(start));
        if (ldlt.info() != Eigen::Success) {
            throw std::runtime_error("factorisation failed");
        }
        start = Clock::now();
        const Eigen::VectorXd rhs = -(B.transpose() * g);
        const Eigen::VectorXd yr = ldlt.solve(rhs);
        const Eigen::VectorXd d = B * yr;
        phases.add("solve", seconds_since(start));

        if (it == 0 && options.checks) {
            // The planarity elements once more without the Hessian projection, to tell the
            // cost of evaluating the elements from that of projecting their Hessians.
            for (size_t t = 0; t < objective.terms.size() && t < 2; ++t) {
                double f_plain = 0.0;
                Eigen::VectorXd g_plain = Eigen::VectorXd::Zero(x.size());
                std::vector<Eigen::Triplet<double, int>> plain_triplets;
                start = Clock::now();
                objective.terms[t]->eval_with_derivatives_add(x, f_plain, g_plain, plain_triplets,
                                                              false, settings.projection_eps);
                checks.add(
                    t == 0 ? "without_projection_s_closeness" : "without_projection_s_planarity",
                    seconds_since(start));
            }
            // The same work as the run does it, for comparison with the split phases.
            start = Clock::now();
            const auto whole = objective.eval_with_hessian_proj(x, settings.projection_eps);
            checks.add("eval_with_hessian_proj_s", seconds_since(start));
            Diff::ReducedSystemSolver solver;
            const Eigen::VectorXd d_run = Diff::newton_direction_reduced_basis(
                std::get<1>(whole), std::get<2>(whole), B, solver, settings.w_identity);
            start = Clock::now();
            Diff::newton_direction_reduced_basis(std::get<1>(whole), std::get<2>(whole), B, solver,
                                                 settings.w_identity);
            checks.add("newton_direction_reduced_basis_s", seconds_since(start));
            checks.add("max_direction_difference", (d_run - d).cwiseAbs().maxCoeff());
        }

        const double decrement = -0.5 * d.dot(g);
        if (settings.convergence_eps > decrement) {
            break;  // the run would stop this round here
        }
        start = Clock::now();
        Eigen::VectorXd x_new = Diff::line_search(x, d, f, g, objective, 1.0, 0.8, 128, 1e-4);
        phases.add("line search", seconds_since(start));
        const double dd = d.squaredNorm();
        const double step = dd > 0 ? (x_new - x).dot(d) / dd : 0.0;
        trials.push_back(step > 0 ? std::round(std::log(step) / std::log(0.8)) + 1 : 128);

        start = Clock::now();
        const double f_new = objective.eval(x_new);
        phases.add("improvement test (eval)", seconds_since(start));
        ++taken;
        const bool unchanged = (x_new.array() == x.array()).all();
        x = std::move(x_new);
        if (unchanged || settings.convergence_eps > std::abs(f - f_new)) {
            break;
        }
    }

    Fields fields;
    fields.add_raw("once", "{\"objective setup\": " + json_number(setup_s) +
                               ", \"symbolic analysis (AMD ordering)\": " + json_number(analyze_s) +
                               "}");
    const std::string check_members = checks.str();
    fields.add_raw("check", "{" + (check_members.empty() ? "" : check_members.substr(2)) + "}");
    fields.add("iterations", taken);
    fields.add("variables", 3.0 * n);
    fields.add("windows", W);
    fields.add("triplets", static_cast<double>(triplet_count));
    fields.add("nonzeros_H", static_cast<double>(nonzeros_H));
    fields.add("line_search_trials", median(trials));
    return "{\"engine\": \"reference\", \"threads\": " + std::to_string(options.threads) +
           ", \"phases\": " + phases.json() + fields.str();
}

std::string profile_factorisation(const Mesh& mesh, const Options& options) {
    const Quadlevel::QuadlevelSettings settings = run_settings();
    const Quadlevel::PreparedMesh prepared = prepare(mesh, settings);
    const int n = prepared.n;
    Eigen::VectorXd x(3 * static_cast<Eigen::Index>(n));
    for (int v = 0; v < n; ++v) {
        x.segment<3>(3 * v) = prepared.rest_positions[static_cast<size_t>(v)];
    }
    Diff::ThreadPool pool(options.threads);
    openblas_set_num_threads(1);
    const Fast::Settings defaults;
    std::vector<Fast::GuardEdge> guard_edges =
        Fast::make_guard_edges(mesh.faces, prepared.rest_positions);
    std::vector<double> closeness_scale = Fast::closeness_scales(n, guard_edges);
    Fast::System system(Fast::make_elements(mesh.faces), prepared.free_index,
                        prepared.rest_positions, pool, std::move(guard_edges),
                        Fast::edge_barrier(defaults));
    system.set_closeness_scales(std::move(closeness_scale));
    Fast::UpperCsc H = system.pattern();
    Eigen::VectorXd g;
    system.assemble(x, settings.closeness_weight, Fast::HessianKind::gauss_newton,
                    settings.w_identity, g, H);
    std::vector<int> counts;
    for (int t = 1; t < options.threads && !options.single; t *= 2) {
        counts.push_back(t);
    }
    counts.push_back(options.threads);
    std::ostringstream rows;
    double entries = 0.0;
    double flops = 0.0;
    for (const int threads : counts) {
        double load_before = 0.0;
        getloadavg(&load_before, 1);
        std::vector<double> times[2];
        double analyse_s[2] = {0.0, 0.0};
        double difference = 0.0;
        int blas_threads = 0;
        double critical = 0.0;
        if (!options.apart) {
            // Both factorisers alive at once, one factorisation of each in turn.
            Fast::SparseCholesky cholmod(threads);
            cholmod.set_factoriser(Fast::Factoriser::cholmod);
            Fast::SparseCholesky tree(threads);
            tree.set_factoriser(Fast::Factoriser::tree);
            for (int which = 0; which < 2; ++which) {
                const auto start = Clock::now();
                (which == 0 ? cholmod : tree).analyse(H);
                analyse_s[which] = seconds_since(start);
            }
            entries = tree.factor_entries();
            flops = tree.factor_flops();
            critical = tree.critical_flops();
            blas_threads = cholmod.factor_threads();
            for (int repeat = 0; repeat <= options.iterations; ++repeat) {
                for (int which = 0; which < 2; ++which) {
                    const auto start = Clock::now();
                    if (!(which == 0 ? cholmod : tree).factorise(H, 0.0)) {
                        throw std::runtime_error("the system is not positive definite");
                    }
                    if (repeat > 0) {  // the first warms up
                        times[which].push_back(seconds_since(start));
                    }
                }
            }
            difference = (tree.factor_values() - cholmod.factor_values()).cwiseAbs().maxCoeff() /
                         cholmod.factor_values().cwiseAbs().maxCoeff();
        } else {
            // One factoriser at a time (at a million faces each factor takes gigabytes),
            // twice in turn; the two compared by their solutions of one system.
            Eigen::VectorXd solutions[2];
            for (int round = 0; round < 2; ++round) {
                for (int which = 0; which < 2; ++which) {
                    Fast::SparseCholesky cholesky(threads);
                    cholesky.set_factoriser(which == 0 ? Fast::Factoriser::cholmod
                                                       : Fast::Factoriser::tree);
                    const auto start = Clock::now();
                    cholesky.analyse(H);
                    analyse_s[which] = seconds_since(start);
                    entries = cholesky.factor_entries();
                    flops = cholesky.factor_flops();
                    if (which == 0) {
                        blas_threads = cholesky.factor_threads();
                    } else {
                        critical = cholesky.critical_flops();
                    }
                    for (int repeat = 0; repeat <= options.iterations / 2; ++repeat) {
                        const auto begin = Clock::now();
                        if (!cholesky.factorise(H, 0.0)) {
                            throw std::runtime_error("the system is not positive definite");
                        }
                        if (repeat > 0 || round > 0) {
                            times[which].push_back(seconds_since(begin));
                        }
                    }
                    cholesky.solve(g, solutions[which]);
                }
            }
            difference = (solutions[1] - solutions[0]).cwiseAbs().maxCoeff() /
                         solutions[0].cwiseAbs().maxCoeff();
        }
        double load = 0.0;
        getloadavg(&load, 1);
        std::ostringstream row;
        row << "{\"threads\": " << threads << ", \"cholmod_s\": " << json_number(median(times[0]))
            << ", \"tree_s\": " << json_number(median(times[1]))
            << ", \"cholmod_over_tree\": " << json_number(median(times[0]) / median(times[1]))
            << ", \"cholmod_blas_threads\": " << blas_threads
            << ", \"apart\": " << (options.apart ? "true" : "false") << ", \"analyse_s\": ["
            << json_number(analyse_s[0]) << ", " << json_number(analyse_s[1])
            << "], \"relative_difference\": " << json_number(difference) << ", \"cholmod_min_s\": "
            << json_number(*std::min_element(times[0].begin(), times[0].end()))
            << ", \"tree_min_s\": "
            << json_number(*std::min_element(times[1].begin(), times[1].end()))
            << ", \"critical_flops\": " << json_number(critical)
            << ", \"load_before\": " << json_number(load_before)
            << ", \"load_after\": " << json_number(load) << "}";
        // Each thread count as it ends, for runs cut short.
        std::cerr << "# " << row.str() << std::endl;
        rows << (rows.str().empty() ? "" : ", ") << row.str();
    }
    return "{\"engine\": \"factorisation\", \"variables\": " + std::to_string(H.size) +
           ", \"factor_entries\": " + json_number(entries) +
           ", \"factor_flops\": " + json_number(flops) +
           ", \"repeats\": " + std::to_string(options.iterations) + ", \"runs\": [" + rows.str() +
           "]";
}

std::string profile_runs(const Mesh& mesh, const Options& options) {
    const Quadlevel::QuadlevelSettings settings = run_settings();
    Fast::Settings fast;
    fast.threads = options.threads;
    fast.tolerance = options.tolerance;
    const Fast::Factoriser factorisers[2] = {Fast::Factoriser::cholmod, Fast::Factoriser::tree};
    std::vector<double> total[2];
    std::vector<double> factorisation[2];
    int iterations[2] = {0, 0};
    int factorisations[2] = {0, 0};
    double planarity[2] = {0.0, 0.0};
    for (int repeat = 0; repeat < options.iterations; ++repeat) {
        for (int which = 0; which < 2; ++which) {
            Fast::set_default_factoriser(factorisers[which]);
            const auto start = Clock::now();
            const Fast::Result result =
                Fast::planarize(mesh.vertices, mesh.faces, {}, settings, fast);
            total[which].push_back(seconds_since(start));
            factorisation[which].push_back(result.profile.factorisation);
            iterations[which] = result.iterations;
            factorisations[which] = result.profile.factorisations;
            planarity[which] = result.final_planarity;
        }
    }
    Fast::set_default_factoriser(Fast::Factoriser::automatic);
    std::ostringstream out;
    out << "{\"engine\": \"runs\", \"threads\": " << options.threads
        << ", \"tolerance\": " << json_number(options.tolerance)
        << ", \"repeats\": " << options.iterations;
    const char* names[2] = {"cholmod", "tree"};
    for (int which = 0; which < 2; ++which) {
        out << ", \"" << names[which] << "\": {\"total_s\": " << json_number(median(total[which]))
            << ", \"factorisation_s\": " << json_number(median(factorisation[which]))
            << ", \"factorisations\": " << factorisations[which]
            << ", \"iterations\": " << iterations[which]
            << ", \"final_planarity\": " << json_number(planarity[which]) << "}";
    }
    return out.str();
}

Options parse(int argc, char** argv) {
    if (argc < 3) {
        throw std::invalid_argument("too few arguments");
    }
    Options options;
    options.engine = argv[1];
    options.mesh = argv[2];
    if (options.engine != "fast" && options.engine != "reference" &&
        options.engine != "factorisation" && options.engine != "runs") {
        throw std::invalid_argument(
            "the engine must be fast, reference, factorisation or runs, got " + options.engine);
    }
    for (int i = 3; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--checks") {
            options.checks = true;
        } else if (arg == "--single") {
            options.single = true;
        } else if (arg == "--apart") {
            options.apart = true;
        } else if (arg == "--tolerance" && i + 1 < argc) {
            options.tolerance = std::atof(argv[++i]);
            if (!(options.tolerance > 0.0)) {
                throw std::invalid_argument("--tolerance needs a positive value");
            }
        } else if ((arg == "--threads" || arg == "--iterations") && i + 1 < argc) {
            const int value = std::atoi(argv[++i]);
            if (value < 1) {
                throw std::invalid_argument(arg + " needs a positive count");
            }
            (arg == "--threads" ? options.threads : options.iterations) = value;
        } else {
            throw std::invalid_argument("unknown argument " + arg);
        }
    }
    return options;
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    try {
        options = parse(argc, argv);
    } catch (const std::invalid_argument& e) {
        std::cerr << "profile_iteration: " << e.what()
                  << "\nusage: profile_iteration fast|reference|factorisation|runs MESH.obj "
                     "[--threads N] "
                     "[--iterations K] [--tolerance T] [--single] [--apart] [--checks]\n";
        return 2;
    }
    try {
        const Mesh mesh = read_obj(options.mesh);
        const double rss_mesh = peak_rss_mib();
        std::string body;
        if (options.engine == "fast") {
            body = profile_fast(mesh, options);
        } else if (options.engine == "reference") {
            body = profile_reference(mesh, options);
        } else if (options.engine == "runs") {
            body = profile_runs(mesh, options);
        } else {
            body = profile_factorisation(mesh, options);
        }
        std::cout << "@@ " << body << ", \"rss_after_read_mib\": " << json_number(rss_mesh)
                  << ", \"peak_rss_mib\": " << json_number(peak_rss_mib()) << "}" << std::endl;
    } catch (const std::exception& e) {
        std::cerr << "profile_iteration: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
