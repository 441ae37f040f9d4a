#include "fast/run.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <utility>
#include <vector>

#include "core/planarity.hpp"
#include "core/thread_pool.hpp"
#include "core/topology.hpp"
#include "diff/diagnostics.hpp"
#include "diff/line_search.hpp"
#include "fast/lowest_curvature.hpp"
#include "fast/projection.hpp"
#include "fast/system.hpp"
#include "linalg/newton_solver.hpp"
#include "linalg/sparse_cholesky.hpp"
#include "module/prepare.hpp"
#include "module/quadlevel.hpp"
#include "terms/fairness.hpp"
#include "terms/surface.hpp"

namespace Fast {
namespace {

// The energy along a line-search ray (+infinity where a step breaks the edge guard).
struct Objective {
    System& system;
    const double& weight;
    int& evaluations;

    double eval(const Eigen::VectorXd& x) const {
        ++evaluations;
        return system.energy(x, weight);
    }
};

// The energy and its gradient must be finite; coordinates far apart (differences beyond
// about 1e154) overflow them.
void check_finite(double f, const Eigen::VectorXd& g, const std::vector<int>& free_index) {
    if (std::isfinite(f) && g.allFinite()) {
        return;
    }
    Eigen::Index entry = 0;
    while (entry < g.size() && std::isfinite(g(entry))) {
        ++entry;
    }
    if (entry == g.size()) {
        DIFF_ERROR("Not finite: the energy is " << f
                                                << "; the coordinates may be too far apart, "
                                                   "scale the mesh down.");
    }
    // The gradient runs over the free vertices; name the mesh's vertex.
    const auto it = std::find(free_index.begin(), free_index.end(), static_cast<int>(entry / 3));
    DIFF_ERROR("Not finite: the energy's gradient at vertex "
               << (it - free_index.begin())
               << " is not finite; the coordinates may be too far apart, scale the mesh down.");
}

// Largest vertex displacement from the rest positions.
double largest_displacement(const Eigen::VectorXd& x, const std::vector<Eigen::Vector3d>& rest) {
    double largest = 0.0;
    for (std::size_t v = 0; v < rest.size(); ++v) {
        largest =
            std::max(largest, (x.segment<3>(3 * static_cast<Eigen::Index>(v)) - rest[v]).norm());
    }
    return largest;
}

// A start vector for the search of a direction of lowest curvature: entries spread over
// [-1, 1] by a hash of their index, with no pattern a mesh's symmetry could share.
Eigen::VectorXd scrambled(Eigen::Index size) {
    Eigen::VectorXd out(size);
    for (Eigen::Index i = 0; i < size; ++i) {
        std::uint64_t z = static_cast<std::uint64_t>(i) + 0x9e3779b97f4a7c15ULL;
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
        z ^= z >> 31;
        out(i) = static_cast<double>(z >> 11) * 0x1.0p-52 - 1.0;
    }
    return out;
}

// The holds of the closeness term for the current positions: every free vertex held to the
// closest point of the input surface, or a sliding boundary vertex to that of the boundary
// polyline, through the tangent plane there or the squared distance to the polyline; the
// rest to their input points. The
// feet are found afresh before every Newton iteration, each search starting from the
// triangle of the vertex's last foot.
class Holds {
  public:
    Holds(const std::vector<Eigen::Vector3d>& rest, const std::vector<std::vector<int>>& faces,
          const std::vector<int>& free_index, const Settings& fast)
        : free_index_(free_index), tangential_(fast.tangential), stiffness_(fast.slide_stiffness) {
        if (fast.closeness != Closeness::surface && fast.boundary != Boundary::slide) {
            return;  // every vertex held to its input point: no holds (120 bytes a vertex)
        }
        const std::size_t n = rest.size();
        on_surface_.assign(n, 0);
        sliding_.assign(n, 0);
        if (fast.closeness == Closeness::surface) {
            surface_ = std::make_unique<Surface>(rest, faces);
            for (std::size_t v = 0; v < n; ++v) {
                on_surface_[v] = surface_->triangle_at_vertex(static_cast<int>(v)) >= 0;
            }
        }
        if (fast.boundary == Boundary::slide) {
            curve_ = std::make_unique<BoundaryCurve>(rest, faces, fast.corner_angle);
            for (const int v : curve_->vertices()) {
                sliding_[static_cast<std::size_t>(v)] = 1;
                on_surface_[static_cast<std::size_t>(v)] = 0;
            }
        }
        hint_.assign(n, -1);
        for (std::size_t v = 0; v < n; ++v) {
            if (surface_ != nullptr) {
                hint_[v] = surface_->triangle_at_vertex(static_cast<int>(v));
            }
        }
        holds_.assign(n, Hold{});
    }

    bool active() const { return surface_ != nullptr || curve_ != nullptr; }

    const std::vector<Hold>& update(const Eigen::VectorXd& x, Diff::ThreadPool& pool) {
        pool.parallel_for(static_cast<int64_t>(holds_.size()), [&](int64_t begin, int64_t end) {
            for (int64_t v = begin; v < end; ++v) {
                const std::size_t i = static_cast<std::size_t>(v);
                if (free_index_[i] < 0) {
                    continue;
                }
                const Eigen::Vector3d p = x.segment<3>(3 * v);
                Hold& hold = holds_[i];
                if (sliding_[i] != 0) {
                    const BoundaryCurve::CurveFoot foot = curve_->closest(p);
                    hold.foot = foot.point;
                    hold.metric = foot.metric;
                    hold.rest = tangential_;
                    hold.follow = 0.0;
                    hold.stiff = stiffness_;
                } else if (on_surface_[i] != 0) {
                    const Foot foot = surface_->closest(p, hint_[i]);
                    hint_[i] = foot.triangle;
                    hold.foot = foot.point;
                    // Where the surface has no normal, the foot point itself holds the vertex.
                    hold.metric = foot.normal.squaredNorm() > 0.0
                                      ? Eigen::Matrix3d(foot.normal * foot.normal.transpose())
                                      : Eigen::Matrix3d::Identity();
                    hold.rest = tangential_;
                    hold.follow = 1.0;
                    hold.stiff = 0.0;
                }
            }
        });
        return holds_;
    }

  private:
    const std::vector<int>& free_index_;
    double tangential_;
    double stiffness_;
    std::unique_ptr<Surface> surface_;
    std::unique_ptr<BoundaryCurve> curve_;
    std::vector<char> on_surface_;
    std::vector<char> sliding_;
    std::vector<int> hint_;
    std::vector<Hold> holds_;
};

// The local/global projection steps (projection.hpp) from the rest positions: true, with x
// the state reached, `planarity` its largest planarity, `energy` the steps' energy and
// `weight` their last closeness weight, when
// every face came within `target` and no face edge is shorter than `shortest` of its input
// length. The closeness weight starts at `schedule.project_weight` and falls by
// `schedule.project_ratio` whenever a step lowered the steps' energy by less than 0.5 % (the
// steps have about reached that weight's minimiser), so that the vertices move about as
// little as the path of minimisers does; at most `schedule.project_steps` steps, fewer when
// the pace of the last ten says the target lies beyond them, and no weight below
// `schedule.project_floor`. The state is then relaxed and pulled back towards the input as
// far as the target allows (below).
bool project_onto_planes(Eigen::VectorXd& x, const std::vector<Eigen::Vector3d>& rest,
                         const std::vector<std::vector<int>>& faces,
                         const std::vector<int>& free_index, const PlanarityMeasure& measure,
                         Diff::ThreadPool& pool, double target, double shortest,
                         const Schedule& schedule, const Quadlevel::RunOptions& options,
                         double& planarity, double& energy, double& weight, int& steps) {
    Eigen::VectorXd input(x.size());
    for (std::size_t v = 0; v < rest.size(); ++v) {
        input.segment<3>(3 * static_cast<Eigen::Index>(v)) = rest[v];
    }
    const double input_planarity = planarity;
    PlaneProjection projection(faces, free_index, schedule.project_weight, pool);
    bool within_target = false;
    double previous = std::numeric_limits<double>::infinity();
    constexpr int window = 10;
    std::vector<double> history;
    const std::size_t faces_measured = measure.face_values().size();
    std::vector<double> kept(faces_measured, 1.0);
    while (steps < schedule.project_steps) {
        if (options.before_iteration) {
            options.before_iteration();
        }
        energy = projection.step(x, input);
        weight = projection.weight();
        ++steps;
        planarity = measure.largest(x, pool);
        if (!std::isfinite(planarity)) {
            return false;
        }
        if (planarity <= target) {
            within_target = true;
            break;
        }
        // Given up once the pace of the last ten steps would not reach the target within
        // the steps left.
        history.push_back(planarity);
        if (history.size() > window) {
            const double rate = std::log(history[history.size() - 1 - window] / planarity) / window;
            if (!(rate > 0.0) ||
                steps + std::log(planarity / target) / rate > schedule.project_steps) {
                return false;
            }
        }
        if (energy > 0.995 * previous) {
            const double lower = projection.weight() * schedule.project_ratio;
            if (lower < schedule.project_floor) {
                return false;
            }
            projection.set_weight(lower);
        }
        previous = energy;
    }
    if (!within_target) {
        return false;
    }
    const std::vector<GuardEdge> guard_edges = make_guard_edges(faces, rest);
    const auto guarded = [&](const Eigen::VectorXd& y) {
        for (const GuardEdge& edge : guard_edges) {
            const double length = (y.segment<3>(3 * static_cast<Eigen::Index>(edge.a)) -
                                   y.segment<3>(3 * static_cast<Eigen::Index>(edge.b)))
                                      .norm();
            if (!(length >= shortest * edge.rest_length)) {
                return false;
            }
        }
        return true;
    };
    if (!guarded(x)) {
        return false;
    }
    // The state reached has every face far flatter than it needs to be: the weight overshoots
    // the one the target needed (it falls tenfold), and the steps flatten every face, also
    // those the input had within the tolerance, which drags their vertices along. Relaxed
    // steps give back what the target does not need: each face's target is its own shape
    // flattened only down to `project_relax_allowed` of the target (a face within that is
    // its own target and holds nothing), so the closeness draws the vertices back where the
    // faces allow. Each step's state is kept while it is within the target and guarded;
    // then the state goes on along the relaxed steps' direction, twice as far each time, up
    // to `project_extrapolate` times their move, while it stays so (the steps converge
    // slowly, by the same fraction each, along about one direction).
    const Eigen::VectorXd flattened = x;
    const double allowed = schedule.project_relax_allowed * target;
    Eigen::VectorXd y = x;
    int relaxed = 0;
    for (int k = 0; k < schedule.project_relax; ++k) {
        const std::vector<double>& value = measure.face_values();  // those of x
        for (std::size_t f = 0; f < faces_measured; ++f) {
            kept[f] = value[f] > allowed ? allowed / value[f] : 1.0;
        }
        projection.step(y, input, &kept);
        ++steps;
        const double p = measure.largest(y, pool);
        if (!(p <= target) || !guarded(y)) {
            break;
        }
        x = y;
        planarity = p;
        ++relaxed;
    }
    if (relaxed > 0) {
        const Eigen::VectorXd relaxation = x - flattened;
        const Eigen::VectorXd base = x;
        for (double scale = 1.0; scale <= schedule.project_extrapolate; scale *= 2.0) {
            y = base + scale * relaxation;
            const double p = measure.largest(y, pool);
            if (!(p <= target) || !guarded(y)) {
                break;
            }
            x = y;
            planarity = p;
        }
    }
    // Then back along the straight line to the input, to the point nearest the input that
    // is still within the target. The fraction of the move is found by regula falsi on the
    // planarity less the target (the Illinois variant: an end kept twice in a row counts
    // half; each trial a tenth of the bracket from either end), which needs about half the
    // measurements of a bisection; planarity is measured exactly at the point kept.
    const Eigen::VectorXd move = x - input;
    double inside = 1.0;  // a fraction known within the target
    double outside = 0.0;
    double above_inside = planarity - target;         // at most 0
    double above_outside = input_planarity - target;  // above 0
    int last_side = 0;
    double reached = planarity;
    for (int k = 0; k < 16 && inside - outside > 1e-3 && reached < (1.0 - 1e-3) * target; ++k) {
        const double width = inside - outside;
        const double t =
            std::clamp(outside + width * above_outside / (above_outside - above_inside),
                       outside + 0.1 * width, inside - 0.1 * width);
        y = input + t * move;
        const double p = measure.largest(y, pool);
        if (p <= target) {
            inside = t;
            reached = p;
            above_inside = p - target;
            if (last_side == 1) {
                above_outside *= 0.5;
            }
            last_side = 1;
        } else {
            outside = t;
            above_outside = p - target;
            if (last_side == -1) {
                above_inside *= 0.5;
            }
            last_side = -1;
        }
    }
    if (inside < 1.0) {
        y = input + inside * move;
        if (guarded(y)) {
            x = y;
            planarity = reached;
        }
    }
    return true;
}

}  // namespace

EdgeBarrier edge_barrier(const Settings& settings) {
    EdgeBarrier barrier;
    barrier.floor = settings.edge_floor;
    barrier.start = std::max(settings.barrier_start, settings.edge_floor);
    return barrier;
}

Result planarize(const std::vector<Eigen::Vector3d>& vertices,
                 const std::vector<std::vector<int>>& faces, const std::vector<int>& fixed_vertices,
                 const Quadlevel::QuadlevelSettings& settings, const Settings& fast,
                 const Quadlevel::RunOptions& options) {
    Result result;
    // A fixed boundary, and the corners of a sliding one, are fixed vertices.
    std::vector<int> fixed_list = fixed_vertices;
    if (fast.boundary != Boundary::free) {
        bool indices_valid = true;
        for (const std::vector<int>& f : faces) {
            for (const int v : f) {
                indices_valid &= v >= 0 && v < static_cast<int>(vertices.size());
            }
        }
        // Faces with bad indices are reported by the mesh preparation below.
        if (indices_valid) {
            std::vector<int> extra;
            if (fast.boundary == Boundary::fixed) {
                extra = open_boundary(faces);
            } else {
                extra = BoundaryCurve(vertices, faces, fast.corner_angle).corners();
            }
            std::vector<char> seen(vertices.size(), 0);
            for (const int v : fixed_list) {
                if (v >= 0 && v < static_cast<int>(vertices.size())) {
                    seen[static_cast<std::size_t>(v)] = 1;
                }
            }
            for (const int v : extra) {
                if (seen[static_cast<std::size_t>(v)] == 0) {
                    fixed_list.push_back(v);
                }
            }
        }
    }
    Quadlevel::PreparedMesh mesh = Quadlevel::prepare_mesh(vertices, faces, fixed_list, settings);
    result.positions = vertices;
    if (mesh.degenerate) {
        result.degenerate = true;
        return result;
    }
    // The engine makes its own elements and needs of the basis only whether anything is free:
    // the preparation's windows and basis (a hundred megabytes at a million quads) are not
    // held through the run.
    const bool nothing_free = mesh.B.cols() == 0;
    std::vector<Quadlevel::QuadWindow>().swap(mesh.quad_windows);
    mesh.B = Eigen::SparseMatrix<double>();
    DIFF_ASSERT(!vertices.empty());
    const int n = mesh.n;
    const std::vector<int>& free_index = mesh.free_index;

    Eigen::VectorXd x(3 * static_cast<Eigen::Index>(n));
    for (int v = 0; v < n; ++v) {
        x.segment<3>(3 * v) = mesh.rest_positions[static_cast<std::size_t>(v)];
    }
    if (!x.allFinite()) {
        DIFF_ERROR("Not finite: the mesh has a vertex with a NaN or infinite coordinate.");
    }

    Diff::ThreadPool pool(std::max(1, fast.threads));
    const PlanarityMeasure measure(faces);
    result.initial_planarity = measure.largest(x, pool);
    result.final_planarity = result.initial_planarity;
    // The measure in scaled coordinates may differ from that of the result in the last bits.
    const double target = fast.tolerance * (1.0 - 1e-9);
    // The largest diagonal-line distance in scaled units. Its margin is wider than that of the
    // planarity: the distance of a face whose diagonals are nearly parallel is sensitive to
    // the last bits of its corners, which scaling back changes. The result is measured again
    // in the input's units.
    const double deviation_target = fast.max_deviation * mesh.scale_factor * (1.0 - 1e-6);
    const bool has_target = fast.tolerance > 0.0 || fast.max_deviation > 0.0;
    const auto deviation_of = [&](const Eigen::VectorXd& at) {
        return fast.max_deviation > 0.0 ? measure.largest_distance(at, pool) : 0.0;
    };
    const auto within = [&](double planarity, double deviation) {
        return has_target && (fast.tolerance <= 0.0 || planarity <= target) &&
               (fast.max_deviation <= 0.0 || deviation <= deviation_target);
    };
    double deviation = deviation_of(x);
    const auto finish_deviation = [&]() {
        if (fast.max_deviation > 0.0) {
            Eigen::VectorXd model(x.size());
            for (int v = 0; v < n; ++v) {
                model.segment<3>(3 * v) = result.positions[static_cast<std::size_t>(v)];
            }
            result.final_deviation = measure.largest_distance(model, pool);
        }
        result.deviation_reached =
            fast.max_deviation > 0.0 && result.final_deviation <= fast.max_deviation;
    };
    if (mesh.W == 0 || nothing_free || settings.optimization_rounds <= 0 ||
        within(result.initial_planarity, deviation)) {
        result.tolerance_reached = result.initial_planarity <= fast.tolerance;
        finish_deviation();
        return result;
    }

    // The result's free vertices from x, in the input's units.
    const auto write_back = [&](const Eigen::VectorXd& at) {
        std::vector<bool> fixed(static_cast<std::size_t>(n), false);
        for (const int v : fixed_list) {
            fixed[static_cast<std::size_t>(v)] = true;
        }
        for (int v = 0; v < n; ++v) {
            if (!fixed[static_cast<std::size_t>(v)]) {
                result.positions[static_cast<std::size_t>(v)] =
                    at.segment<3>(3 * v) / mesh.scale_factor;
            }
        }
    };

    auto clock = std::chrono::steady_clock::now();
    Profile& profile = result.profile;
    const Schedule& schedule = fast.schedule;
    if (fast.tolerance >= schedule.project_from && schedule.project_steps > 0 &&
        schedule.project_weight > 0.0 && fast.closeness == Closeness::vertices &&
        fast.boundary != Boundary::slide && fast.fairness <= 0.0 && fast.max_deviation <= 0.0) {
        Eigen::VectorXd projected = x;
        double planarity = result.initial_planarity;
        double energy = 0.0;
        double weight = schedule.project_weight;
        const bool reached =
            project_onto_planes(projected, mesh.rest_positions, faces, free_index, measure, pool,
                                target, fast.barrier_start, schedule, options, planarity, energy,
                                weight, profile.projection_steps);
        profile.projection += seconds_since(clock);
        if (reached) {
            result.rounds = 1;
            result.iterations = profile.projection_steps;
            result.final_planarity = planarity;
            result.final_weight = weight;
            result.tolerance_reached = planarity <= fast.tolerance;
            if (options.after_round) {
                options.after_round(Quadlevel::RoundProgress{
                    0, settings.optimization_rounds, energy, weight, profile.projection_steps,
                    projected, mesh.scale_factor});
            }
            if (settings.verbose) {
                DIFF_INFO("Fast engine projection: " << profile.projection_steps
                                                     << " steps, largest planarity " << planarity);
            }
            apply_deferred_blas_threads();
            write_back(projected);
            finish_deviation();
            return result;
        }
        if (settings.verbose) {
            DIFF_INFO("Fast engine projection: stopped after "
                      << profile.projection_steps << " steps at largest planarity " << planarity
                      << "; Newton steps from the input");
        }
        clock = std::chrono::steady_clock::now();
    }
    std::vector<GuardEdge> guard_edges = make_guard_edges(faces, mesh.rest_positions);
    double mean_edge = 0.0;
    for (const GuardEdge& edge : guard_edges) {
        mean_edge += edge.rest_length;
    }
    mean_edge /= static_cast<double>(std::max<std::size_t>(guard_edges.size(), 1));
    std::vector<double> closeness_scale = closeness_scales(n, guard_edges);
    // The System keeps its own copy of the elements: the one made here lives only as long
    // as the construction.
    System system(make_elements(faces), free_index, mesh.rest_positions, pool,
                  std::move(guard_edges), edge_barrier(fast),
                  fast.fairness > 0.0 ? make_fairness_stencils(faces, n) : Stencils{});
    system.set_fairness_weight(fast.fairness);
    system.set_closeness_scales(std::move(closeness_scale));
    Holds holds(mesh.rest_positions, faces, free_index, fast);
    UpperCsc H = system.pattern();
    // A run aimed at a loose tolerance takes a few factorisations: METIS's ordering (0.6-1 s
    // on 100k quads, 16 % fewer flops per factorisation than AMD's) does not pay there.
    const bool few_factorisations = fast.tolerance >= 5e-3;
    NewtonSolver solver(H, schedule.reuse_iterations, schedule.reuse_tolerance, pool.size(),
                        !few_factorisations, &pool, fast.precision);
    profile.setup += seconds_since(clock);

    const int rounds = settings.optimization_rounds;
    const double w0 = settings.closeness_weight;
    const double w_floor =
        settings.min_closeness_weight > 0.0 ? settings.min_closeness_weight : 1e-16 * w0;
    // The reference pace: the weight decay of a run of this many rounds (the default 100
    // rounds from 10 towards 1e-16 lower it by 0.67 per round).
    const double base = std::clamp(
        Quadlevel::closeness_decay_base(std::max(rounds, 2), w0, settings.min_closeness_weight),
        1e-3, 0.9);
    double weight = w0;
    double ratio = base;
    const Objective objective{system, weight, profile.energy_evaluations};

    Eigen::VectorXd best = x;
    double best_planarity = result.initial_planarity;
    double damping = 0.0;
    // What the pace is decided from: the last round's displacement, planarity term, weight.
    double previous_displacement = 0.0;
    double previous_planarity_energy = 0.0;
    double previous_weight = w0;
    bool settled = !schedule.follow_path;
    const bool aiming = fast.tolerance >= schedule.aim_from && schedule.aim > 0.0 &&
                        schedule.aim_ratio > 0.0 && schedule.aim_ratio < 1.0;
    const bool model_ending = schedule.model_converged > 0.0 && aiming;
    double round_planarity_before = result.initial_planarity;
    double round_weight_before = 10.0 * w0;
    int settled_rounds = 0;
    if (settled) {
        result.settled_round = 0;
    }

    Eigen::VectorXd g;
    Eigen::VectorXd y;
    Eigen::VectorXd d = Eigen::VectorXd::Zero(x.size());
    Eigen::VectorXd g_full = Eigen::VectorXd::Zero(x.size());
    // The reduced vector v as a displacement of all vertices (fixed ones do not move).
    const auto to_full = [&](const Eigen::VectorXd& v, Eigen::VectorXd& full) {
        full.setZero(x.size());
        for (int u = 0; u < n; ++u) {
            const int free = free_index[static_cast<std::size_t>(u)];
            if (free >= 0) {
                full.segment<3>(3 * u) = v.segment<3>(3 * free);
            }
        }
    };
    // Before a round ends: if the energy curves down at x along a direction that the
    // gradient does not see (a saddle the Newton steps cannot leave), step along it as far as
    // the energy keeps falling. Returns whether x moved. The system's values and gradient
    // are overwritten (the next iteration assembles afresh).
    const auto leave_saddle = [&]() {
        auto clock_check = std::chrono::steady_clock::now();
        ++profile.saddle_checks;
        if (holds.active()) {
            system.set_holds(holds.update(x, pool));
        }
        system.assemble(x, weight, HessianKind::exact_unprojected, 0.0, g, H);
        profile.assembly += seconds_since(clock_check);
        // The metric is the last factorised Newton system (the identity if there is none).
        const auto solve_metric = [&](const Eigen::VectorXd& rhs, Eigen::VectorXd& out) {
            if (!solver.apply_factor(rhs, out)) {
                out = rhs;
            }
        };
        const auto dot = [&](const Eigen::VectorXd& a, const Eigen::VectorXd& b) {
            return solver.dot(a, b);
        };
        const Diff::Curvature lowest = Diff::lowest_curvature(
            scrambled(g.size()), schedule.saddle_steps, schedule.saddle_ratio,
            [&](const Eigen::VectorXd& v, Eigen::VectorXd& out) { solver.multiply(H, v, out); },
            solve_metric, dot);
        bool saddle = lowest.ratio < schedule.saddle_ratio;
        if (saddle) {
            // The ratio again from a product with H: once the process has lost its accuracy
            // it can report ratios below the lowest, whose vectors do not curve down.
            Eigen::VectorXd curvature;
            solver.multiply(H, lowest.direction, curvature);
            saddle = dot(lowest.direction, curvature) < schedule.saddle_ratio;
        }
        if (saddle) {
            // Where the gradient has a part along the direction, the Newton steps go down it
            // themselves (the state is on its way, not stuck); on a saddle kept by symmetry
            // that part is rounding.
            Eigen::VectorXd metric_gradient;
            solve_metric(g, metric_gradient);
            const double gradient_norm = std::sqrt(std::max(dot(g, metric_gradient), 0.0));
            saddle = std::abs(dot(g, lowest.direction)) <= schedule.saddle_gradient * gradient_norm;
        }
        // (The solves count in the solver's profile.)
        seconds_since(clock_check);
        if (!saddle) {
            return false;
        }
        Eigen::VectorXd step;
        to_full(lowest.direction, step);
        double longest = 0.0;
        for (int u = 0; u < n; ++u) {
            longest = std::max(longest, step.segment<3>(3 * u).norm());
        }
        if (!(longest > 0.0)) {
            return false;
        }
        Eigen::VectorXd gradient_full;
        to_full(g, gradient_full);
        // Downhill where the gradient tells (on a saddle kept by symmetry either way is),
        // first by 1 % of a mean edge at the vertex that moves most, then twice as far while
        // the energy falls, up to 1.28 mean edges.
        step *= (step.dot(gradient_full) > 0.0 ? -0.01 : 0.01) * mean_edge / longest;
        double best_energy = system.energy(x, weight);
        double best_length = 0.0;
        for (double length = 1.0; length <= 128.0; length *= 2.0) {
            ++profile.energy_evaluations;
            const double trial = system.energy(x + length * step, weight);
            if (!(trial < best_energy)) {
                break;
            }
            best_energy = trial;
            best_length = length;
        }
        profile.line_search += seconds_since(clock_check);
        if (best_length == 0.0) {
            return false;
        }
        x += best_length * step;
        ++profile.saddle_steps;
        return true;
    };
    // Saddles are looked for once the largest planarity has grown over a round while it was
    // still above half the input's: the mesh bends as the weight falls but its faces get no
    // flatter, the mark of a shape that must break its symmetry to become planar. Elsewhere
    // (on every other mesh measured) it falls round by round until the faces are far flatter
    // than the input's.
    bool watch_saddles = false;
    // Whether the last round ended within two steps, none cut back by the line search.
    bool calm_round = true;

    bool done = false;
    bool within_now = false;  // the last measured state is within the target
    for (int r = 0; r < rounds && !done; ++r) {
        // The last round, and a round at the weight's floor, iterate until they converge.
        const bool last_round = r == rounds - 1 || weight <= w_floor;
        const double round_converged = settled ? 1.0 : schedule.round_converged;
        int iterations = 0;
        bool converged = false;
        bool cut_back = false;
        // One look for a saddle per round, before the run has settled.
        bool check_saddle = !settled && schedule.saddle_steps > 0;
        const auto stepped_off_saddle = [&]() {
            watch_saddles =
                watch_saddles || (result.final_planarity > round_planarity_before &&
                                  result.final_planarity > 0.5 * result.initial_planarity);
            if (!check_saddle || !watch_saddles) {
                return false;
            }
            check_saddle = false;
            return leave_saddle();
        };
        for (int i = 0; i < settings.max_iterations; ++i) {
            if (options.before_iteration) {
                options.before_iteration();
            }
            ++iterations;
            ++result.iterations;
            clock = std::chrono::steady_clock::now();
            if (holds.active()) {
                system.set_holds(holds.update(x, pool));
            }
            const double f =
                system.assemble(x, weight, fast.hessian, settings.w_identity + damping, g, H);
            profile.assembly += seconds_since(clock);
            check_finite(f, g, free_index);
            if (solver.solve(H, -g, y) > 0.0) {
                ++result.shifted_factorisations;
            }
            DIFF_ASSERT_FINITE(y);
            clock = std::chrono::steady_clock::now();
            d.setZero();
            g_full.setZero();
            for (int v = 0; v < n; ++v) {
                const int free = free_index[static_cast<std::size_t>(v)];
                if (free >= 0) {
                    d.segment<3>(3 * v) = y.segment<3>(3 * free);
                    g_full.segment<3>(3 * v) = g.segment<3>(3 * free);
                }
            }
            const double decrement = -0.5 * d.dot(g_full);
            // Positions are in units of the shortest input edge: a step below 1e-10 of it is
            // converged.
            if (!(d.cwiseAbs().maxCoeff() > 1e-10) || !(decrement > 0.0)) {
                if (d.cwiseAbs().maxCoeff() > 1e-10 && solver.last_reused()) {
                    // Not a descent direction: the old factor preconditioned a system that
                    // has since lost its definiteness. Factorise afresh before judging.
                    solver.factorise_next();
                    continue;
                }
                if (stepped_off_saddle()) {
                    continue;
                }
                converged = true;
                break;
            }
            const Eigen::VectorXd x_old = x;
            if (decrement <= 1e-15 * std::abs(f)) {
                // The step's gain is below what the energy resolves, so a line search cannot
                // judge it: take the (tiny) full step unless it breaks the edge guard.
                x += d;
                if (!std::isfinite(system.energy(x, weight))) {
                    x = x_old;
                    converged = true;
                    break;
                }
            } else {
                x = Diff::line_search(x, d, f, g_full, objective, 1.0, 0.8, 128, 1e-4);
                if ((x.array() == x_old.array()).all()) {
                    if (solver.last_reused()) {
                        // A step from an old factor that gains nothing: try a fresh one.
                        solver.factorise_next();
                        continue;
                    }
                    converged = true;
                    break;
                }
            }
            const double f_new = system.energy(x, weight);
            profile.line_search += seconds_since(clock);
            const double planarity = measure.largest(x, pool);
            deviation = deviation_of(x);
            profile.measure += seconds_since(clock);
            if (planarity < best_planarity) {
                best_planarity = planarity;
                best = x;
            }
            result.final_planarity = planarity;
            const bool full_step = (x.array() == (x_old + d).array()).all();
            const double agreement = (f - f_new) / decrement;
            // The round has about converged after a small step, or, in an aimed run, after a
            // full step whose energy fell as its quadratic model foretold: that step reached
            // about the model's minimiser, and the Newton step after it would be a small one,
            // not worth its solve (on a 10k-quad torus aimed at 1e-3, 6 Newton iterations
            // instead of 11, as far from the input). Not after a round that took longer or
            // was cut back, nor once saddles are watched: there the path bends, and the step
            // after a good one can still be large.
            const bool small_step = decrement <= round_converged * std::abs(f) ||
                                    (model_ending && calm_round && !watch_saddles && full_step &&
                                     std::abs(agreement - 1.0) <= schedule.model_converged);
            // An aimed run, whose weight falls fast, ends within the target once the step
            // that got there was a small one (the round had about converged): a state reached
            // halfway through a large move is not on the path of minimisers and may lie far
            // beyond it (on a hyperbolic paraboloid that snaps through, twice as far as the
            // converged state at the same weight, which is as planar).
            within_now = within(planarity, deviation);
            if (within_now && (!aiming || small_step || last_round)) {
                done = true;
                break;
            }
            // Levenberg-Marquardt damping (it changes the steps, not the energy): more where
            // the quadratic model overpromised, less where it held.
            double mean_diagonal = 0.0;
            for (int c = 0; c < H.size; ++c) {
                mean_diagonal += H.value[static_cast<std::size_t>(
                    H.column_start[static_cast<std::size_t>(c) + 1] - 1)];
            }
            mean_diagonal /= std::max(H.size, 1);
            const double damping_floor = schedule.damping_floor * mean_diagonal;
            if (!full_step || agreement < 0.25) {
                cut_back = true;
                damping = std::max(4.0 * damping, damping_floor);
            } else if (agreement > 0.75) {
                damping = damping * 0.25 < damping_floor ? 0.0 : damping * 0.25;
            }
            if (small_step && !last_round) {
                if (stepped_off_saddle()) {
                    continue;
                }
                break;
            }
        }
        // The round ended within the target without a small step (it converged, or ran out
        // of iterations): that state is as settled as this round gets.
        done = done || within_now;
        calm_round = iterations <= 2 && !cut_back;
        ++result.rounds;
        result.final_weight = weight;
        if (options.after_round) {
            options.after_round(Quadlevel::RoundProgress{r, rounds, system.energy(x, weight),
                                                         weight, iterations, x, mesh.scale_factor});
        }
        if (settings.verbose) {
            DIFF_INFO("Fast engine round " << r << ": weight " << weight << ", " << iterations
                                           << " Newton iterations, largest planarity "
                                           << result.final_planarity);
        }
        if (done || (weight <= w_floor && converged)) {
            break;  // within tolerance, or as planar as the lowest weight allows
        }

        // The next weight: the reference pace until the mesh has settled, faster after.
        const double displacement = largest_displacement(x, mesh.rest_positions) / mean_edge;
        const double planarity_energy = system.planarity_energy(x);
        const double growth = previous_displacement > 0.0 ? displacement / previous_displacement
                                                          : std::numeric_limits<double>::infinity();
        const double exponent = previous_planarity_energy > 0.0 && planarity_energy > 0.0
                                    ? std::log(planarity_energy / previous_planarity_energy) /
                                          std::log(weight / previous_weight)
                                    : 0.0;
        previous_displacement = displacement;
        previous_planarity_energy = planarity_energy;
        previous_weight = weight;
        if (!settled) {
            const bool calm = growth <= schedule.settled_growth &&
                              exponent >= schedule.settled_exponent && iterations <= 2 && !cut_back;
            settled_rounds = calm ? settled_rounds + 1 : 0;
            if (settled_rounds >= schedule.settle_rounds) {
                settled = true;
                result.settled_round = r + 1;
            }
        }
        ratio = settled ? std::max(ratio * ratio, std::min(schedule.settled_ratio, base)) : base;
        if (aiming && round_planarity_before > 0.0 &&
            result.final_planarity > schedule.aim_above * fast.tolerance) {
            // The largest planarity as a power of the weight through the last two rounds
            // (before the first: the input, as if at ten times the first weight).
            const double slope =
                std::clamp(std::log(result.final_planarity / round_planarity_before) /
                               std::log(weight / round_weight_before),
                           0.05, 2.0);
            const double wanted =
                std::pow(schedule.aim * fast.tolerance / result.final_planarity, 1.0 / slope);
            ratio = std::min(ratio, std::clamp(wanted, std::min(schedule.aim_ratio, base), base));
        }
        round_planarity_before = result.final_planarity;
        round_weight_before = weight;
        weight = std::max(weight * ratio, w_floor);
    }

    profile.factorisation = solver.profile().factorisation;
    profile.solve = solver.profile().solve;
    profile.factorisations = solver.profile().factorisations;
    profile.single_factorisations = solver.profile().single_factorisations;
    profile.solver_iterations = solver.profile().iterations;
    result.tolerance_reached = fast.tolerance > 0.0 && result.final_planarity <= fast.tolerance;
    if (!(result.final_planarity <= result.initial_planarity)) {
        x = best;
        result.final_planarity = best_planarity;
        result.kept_best = true;
    }
    apply_deferred_blas_threads();
    write_back(x);
    finish_deviation();
    return result;
}

}  // namespace Fast
