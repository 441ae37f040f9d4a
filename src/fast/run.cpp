#include "fast/run.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "core/planarity.hpp"
#include "core/thread_pool.hpp"
#include "core/topology.hpp"
#include "diff/diagnostics.hpp"
#include "diff/line_search.hpp"
#include "fast/lowest_curvature.hpp"
#include "fast/nearest_within.hpp"
#include "fast/projection.hpp"
#include "fast/reduce.hpp"
#include "fast/system.hpp"
#include "linalg/newton_solver.hpp"
#include "linalg/sparse_cholesky.hpp"
#include "module/prepare.hpp"
#include "module/quadlevel.hpp"
#include "terms/fairness.hpp"
#include "terms/reference_surface.hpp"
#include "terms/surface.hpp"
#include "terms/window_kernel.hpp"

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
// closest point of the input surface (or of the reference surface, when the settings have
// one) through the tangent plane there, or a sliding boundary vertex to that of its arc of
// the boundary (BoundaryCurve::closest_on_arc) through the squared distance to the arc's
// tangent line; the rest to their input points. The feet are found afresh before every
// Newton iteration, each search starting from the vertex's last foot.
class Holds {
  public:
    Holds(const std::vector<Eigen::Vector3d>& rest, const std::vector<std::vector<int>>& faces,
          const std::vector<int>& free_index, const Settings& fast, double scale_factor)
        : free_index_(free_index),
          tangential_(fast.tangential),
          reference_tangential_(fast.reference_tangential),
          along_(fast.slide_along),
          stiffness_(fast.slide_stiffness) {
        if (fast.closeness != Closeness::surface && fast.boundary != Boundary::slide) {
            return;  // every vertex held to its input point: no holds (120 bytes a vertex)
        }
        const std::size_t n = rest.size();
        on_surface_.assign(n, 0);
        sliding_.assign(n, 0);
        hint_.assign(n, Hint{});
        if (fast.closeness == Closeness::surface && fast.reference != nullptr) {
            // Every vertex of a face is held to the reference, from wherever it starts.
            surface_ = make_surface(*fast.reference, scale_factor);
            for (const std::vector<int>& face : faces) {
                if (face.size() >= 3) {
                    for (const int v : face) {
                        on_surface_[static_cast<std::size_t>(v)] = 1;
                    }
                }
            }
            // The input point's foot: where the pull towards the input draws the vertex,
            // and the start of its first search.
            shift_.assign(n, Eigen::Vector3d::Zero());
            for (std::size_t v = 0; v < n; ++v) {
                if (on_surface_[v] != 0 && free_index_[v] >= 0) {
                    const Foot foot = surface_->closest(rest[v]);
                    hint_[v] = Hint::of(foot);
                    shift_[v] = foot.point - rest[v];
                }
            }
        } else if (fast.closeness == Closeness::surface) {
            auto input = std::make_unique<TriangleSurface>(rest, faces);
            for (std::size_t v = 0; v < n; ++v) {
                hint_[v].triangle = input->triangle_at_vertex(static_cast<int>(v));
                on_surface_[v] = hint_[v].triangle >= 0;
            }
            surface_ = std::move(input);
        }
        if (fast.boundary == Boundary::slide) {
            curve_ = std::make_unique<BoundaryCurve>(rest, faces, fast.corner_angle);
            for (const int v : curve_->vertices()) {
                sliding_[static_cast<std::size_t>(v)] = 1;
                on_surface_[static_cast<std::size_t>(v)] = 0;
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
                    const BoundaryCurve::CurveFoot foot =
                        curve_->closest_on_arc(static_cast<int>(v), p);
                    hold.foot = foot.point;
                    hold.metric = foot.metric;
                    hold.rest = along_;
                    hold.follow = stiffness_;
                    hold.stiff = 0.0;
                } else if (on_surface_[i] != 0) {
                    const Foot foot = surface_->closest(p, hint_[i]);
                    hint_[i] = Hint::of(foot);
                    hold.foot = foot.point;
                    // Where the surface has no normal, the foot point itself holds the vertex;
                    // beyond the edge of a NURBS surface's domain, the edge's tangent line
                    // (or, beyond a corner, the corner).
                    if (foot.bounds == 1) {
                        hold.metric =
                            Eigen::Matrix3d::Identity() - foot.edge * foot.edge.transpose();
                    } else {
                        hold.metric = foot.normal.squaredNorm() > 0.0 && foot.bounds == 0
                                          ? Eigen::Matrix3d(foot.normal * foot.normal.transpose())
                                          : Eigen::Matrix3d::Identity();
                    }
                    hold.rest = tangential_;
                    hold.follow = 1.0;
                    hold.stiff = 0.0;
                    if (!shift_.empty()) {
                        hold.shift = shift_[i];
                        hold.rest = reference_tangential_;
                    }
                }
            }
        });
        return holds_;
    }

  private:
    const std::vector<int>& free_index_;
    double tangential_;
    double reference_tangential_;
    double along_;
    double stiffness_;
    std::unique_ptr<Surface> surface_;
    std::unique_ptr<BoundaryCurve> curve_;
    std::vector<char> on_surface_;
    std::vector<char> sliding_;
    std::vector<Hint> hint_;
    std::vector<Eigen::Vector3d> shift_;  // per vertex, with a reference surface only
    std::vector<Hold> holds_;
};

// The local/global projection steps (projection.hpp) from the rest positions: true, with x
// the state reached, `planarity` its largest planarity, `energy` the steps' energy and
// `weight` their last closeness weight, when
// every face came within `target`, no face edge is shorter than `shortest` of its input
// length nor turned to a cosine of `turn_floor` against its input direction, and no face
// folds. The closeness weight starts at `schedule.project_weight` and falls by
// `schedule.project_ratio` whenever a step lowered the steps' energy by less than 0.5 % (the
// steps have about reached that weight's minimiser), so that the vertices move about as
// little as the path of minimisers does; at most `schedule.project_steps` steps, fewer when
// the pace of the last ten says the target lies beyond them, and no weight below
// `schedule.project_floor`. Before those steps, the same with averaging steps
// (PlaneProjection::average_step, at most `schedule.project_average_steps`, the pace judged
// over the last two); the factorised steps start from the input where these fall short.
// The state is then relaxed and pulled back towards the input as far as the target allows
// (below), by steps of the kind that got there.
bool project_onto_planes(Eigen::VectorXd& x, const std::vector<Eigen::Vector3d>& rest,
                         const std::vector<std::vector<int>>& faces,
                         const std::vector<int>& free_index, const PlanarityMeasure& measure,
                         Diff::ThreadPool& pool, double target, double shortest, double turn_floor,
                         const Schedule& schedule, const Quadlevel::RunOptions& options,
                         double& planarity, double& energy, double& weight, int& steps) {
    Eigen::VectorXd input(x.size());
    for (std::size_t v = 0; v < rest.size(); ++v) {
        input.segment<3>(3 * static_cast<Eigen::Index>(v)) = rest[v];
    }
    const double input_planarity = planarity;
    PlaneProjection projection(faces, free_index, schedule.project_weight, pool);
    const std::size_t faces_measured = measure.face_values().size();
    std::vector<double> kept(faces_measured, 1.0);
    // Steps from the input (averaging: PlaneProjection::average_step, else step) until every
    // face is within the target; false once `budget` steps have not got there, or the pace
    // of the last `window` steps would not get there within them.
    const auto descend = [&](bool averaging, int budget, int window) {
        double previous = std::numeric_limits<double>::infinity();
        std::vector<double> history;
        for (int taken = 0; taken < budget;) {
            if (options.before_iteration) {
                options.before_iteration();
            }
            energy = averaging ? projection.average_step(x, input) : projection.step(x, input);
            weight = projection.weight();
            ++steps;
            ++taken;
            planarity = measure.largest(x, pool);
            if (!std::isfinite(planarity)) {
                return false;
            }
            if (planarity <= target) {
                return true;
            }
            history.push_back(planarity);
            if (history.size() > static_cast<std::size_t>(window)) {
                const double rate =
                    std::log(history[history.size() - 1 - static_cast<std::size_t>(window)] /
                             planarity) /
                    window;
                if (!(rate > 0.0) || taken + std::log(planarity / target) / rate > budget) {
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
        return false;
    };
    // Averaging steps first: no factorisation, and enough where the input is close to the
    // target. Otherwise the factorised steps from the input, as if they had not been taken.
    const bool averaged =
        schedule.project_average_steps > 0 && descend(true, schedule.project_average_steps, 2);
    if (!averaged) {
        x = input;
        planarity = input_planarity;
        projection.set_weight(schedule.project_weight);
    }
    const bool within_target = averaged || descend(false, schedule.project_steps, 10);
    if (!within_target) {
        return false;
    }
    const std::vector<GuardEdge> guard_edges = make_guard_edges(faces, rest);
    const FoldCorners corners = make_fold_corners(faces, rest);
    const auto guarded = [&](const Eigen::VectorXd& y) {
        for (const GuardEdge& edge : guard_edges) {
            const Eigen::Vector3d e = y.segment<3>(3 * static_cast<Eigen::Index>(edge.b)) -
                                      y.segment<3>(3 * static_cast<Eigen::Index>(edge.a));
            const double length = e.norm();
            if (!(length >= shortest * edge.rest_length) ||
                !(e.dot(edge.direction) > turn_floor * length)) {
                return false;
            }
        }
        return corners.keeps(y);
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
        if (averaged) {
            projection.average_step(y, input, &kept);
        } else {
            projection.step(y, input, &kept);
        }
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
    // is still within the target (measured on the planarity less the target); planarity is
    // measured exactly at the point kept.
    const Eigen::VectorXd move = x - input;
    double reached = planarity;
    const double inside =
        nearest_within(input_planarity - target, planarity - target, 1e-3 * target,
                       -std::numeric_limits<double>::infinity(), [&](double t) {
                           y = input + t * move;
                           const double p = measure.largest(y, pool);
                           if (p <= target) {
                               reached = p;
                           }
                           return std::make_pair(p - target, p <= target);
                       });
    if (inside < 1.0) {
        y = input + inside * move;
        if (guarded(y)) {
            x = y;
            planarity = reached;
        }
    }
    return true;
}

// The fixed vertices of a run: those given and, for a fixed boundary, every vertex of the
// open boundary, or for a sliding one its corners (which sliding keeps in place).
std::vector<int> fixed_with_boundary(const std::vector<Eigen::Vector3d>& vertices,
                                     const std::vector<std::vector<int>>& faces,
                                     const std::vector<int>& fixed_vertices, const Settings& fast) {
    std::vector<int> fixed_list = fixed_vertices;
    if (fast.boundary == Boundary::free) {
        return fixed_list;
    }
    bool indices_valid = true;
    for (const std::vector<int>& f : faces) {
        for (const int v : f) {
            indices_valid &= v >= 0 && v < static_cast<int>(vertices.size());
        }
    }
    // Faces with bad indices are reported by the mesh preparation.
    if (!indices_valid) {
        return fixed_list;
    }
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
    return fixed_list;
}

// The scaled rest positions as the variables the run starts from; a non-finite coordinate
// is an error.
Eigen::VectorXd start_positions(const Quadlevel::PreparedMesh& mesh) {
    Eigen::VectorXd x(3 * static_cast<Eigen::Index>(mesh.n));
    for (int v = 0; v < mesh.n; ++v) {
        x.segment<3>(3 * v) = mesh.rest_positions[static_cast<std::size_t>(v)];
    }
    if (!x.allFinite()) {
        DIFF_ERROR("Not finite: the mesh has a vertex with a NaN or infinite coordinate.");
    }
    return x;
}

// What a run aims at, in its scaled coordinates, and the test whether a state is there.
struct Targets {
    const Settings& fast;
    const PlanarityMeasure& measure;
    Diff::ThreadPool& pool;
    // The largest planarity: the measure in scaled coordinates may differ from that of the
    // result in the last bits.
    double planarity;
    // The largest diagonal-line distance in scaled units. Its margin is wider than that of
    // the planarity: the distance of a face whose diagonals are nearly parallel is sensitive
    // to the last bits of its corners, which scaling back changes.
    double deviation;
    bool any;

    Targets(const Settings& settings, double scale_factor, const PlanarityMeasure& m,
            Diff::ThreadPool& p)
        : fast(settings),
          measure(m),
          pool(p),
          planarity(settings.tolerance * (1.0 - 1e-9)),
          deviation(settings.max_deviation * scale_factor * (1.0 - 1e-6)),
          any(settings.tolerance > 0.0 || settings.max_deviation > 0.0) {}

    // The largest diagonal-line distance at x, when there is a target for it (0 otherwise).
    double deviation_at(const Eigen::VectorXd& x) const {
        return fast.max_deviation > 0.0 ? measure.largest_distance(x, pool) : 0.0;
    }
    bool within(double largest_planarity, double largest_deviation) const {
        return any && (fast.tolerance <= 0.0 || largest_planarity <= planarity) &&
               (fast.max_deviation <= 0.0 || largest_deviation <= deviation);
    }
};

// The result's free vertices from the scaled state x, in the input's units; the fixed ones
// keep the input's positions, which the result starts with.
void write_back(Result& result, const Eigen::VectorXd& x, const std::vector<int>& fixed_list,
                double scale_factor) {
    const int n = static_cast<int>(result.positions.size());
    std::vector<bool> fixed(static_cast<std::size_t>(n), false);
    for (const int v : fixed_list) {
        fixed[static_cast<std::size_t>(v)] = true;
    }
    for (int v = 0; v < n; ++v) {
        if (!fixed[static_cast<std::size_t>(v)]) {
            result.positions[static_cast<std::size_t>(v)] = x.segment<3>(3 * v) / scale_factor;
        }
    }
}

// Whether a run starts with the local/global projection steps: a loose tolerance, and
// vertices held to their input points without fairness, a deviation target or an edge
// ratio bound.
bool tries_projection(const Settings& fast) {
    const Schedule& schedule = fast.schedule;
    return fast.tolerance >= schedule.project_from && schedule.project_steps > 0 &&
           schedule.project_weight > 0.0 && fast.closeness == Closeness::vertices &&
           fast.boundary != Boundary::slide && fast.fairness <= 0.0 && fast.max_deviation <= 0.0 &&
           !fast.edge_ratio.active();
}

// The projection steps from x (project_onto_planes). When they reach the target, fills the
// result's account and returns the state reached, reported as the run's one round;
// otherwise returns nothing and the Newton run starts from x.
std::optional<Eigen::VectorXd> projection_attempt(
    Result& result, const Eigen::VectorXd& x, const Quadlevel::PreparedMesh& mesh,
    const std::vector<std::vector<int>>& faces, const PlanarityMeasure& measure,
    Diff::ThreadPool& pool, const Targets& targets, const Quadlevel::QuadlevelSettings& settings,
    const Settings& fast, const Quadlevel::RunOptions& options) {
    auto clock = std::chrono::steady_clock::now();
    Profile& profile = result.profile;
    const Schedule& schedule = fast.schedule;
    Eigen::VectorXd projected = x;
    double planarity = result.initial_planarity;
    double energy = 0.0;
    double weight = schedule.project_weight;
    const bool reached =
        project_onto_planes(projected, mesh.rest_positions, faces, mesh.free_index, measure, pool,
                            targets.planarity, fast.barrier_start, fast.turn_floor, schedule,
                            options, planarity, energy, weight, profile.projection_steps);
    profile.projection += seconds_since(clock);
    if (!reached) {
        if (settings.verbose) {
            DIFF_INFO("Fast engine projection: stopped after "
                      << profile.projection_steps << " steps at largest planarity " << planarity
                      << "; Newton steps from the input");
        }
        return std::nullopt;
    }
    result.rounds = 1;
    result.iterations = profile.projection_steps;
    result.final_planarity = planarity;
    result.final_weight = weight;
    if (options.after_round) {
        options.after_round(Quadlevel::RoundProgress{0, settings.optimization_rounds, energy,
                                                     weight, profile.projection_steps, projected,
                                                     mesh.scale_factor});
    }
    if (settings.verbose) {
        DIFF_INFO("Fast engine projection: " << profile.projection_steps
                                             << " steps, largest planarity " << planarity);
    }
    return projected;
}

// The Newton run: rounds of Newton steps on the free coordinates along a closeness-weight
// schedule that adapts to how the steps go (Schedule), from x, which it moves, towards the
// targets. It keeps the most planar state it has seen.
class NewtonRounds {
  public:
    NewtonRounds(Result& result, Eigen::VectorXd& x, System& system, Holds& holds, UpperCsc& H,
                 NewtonSolver& solver, double mean_edge, double mean_diagonal,
                 const Quadlevel::PreparedMesh& mesh, const std::vector<std::vector<int>>& faces,
                 PlanarityMeasure& measure, Diff::ThreadPool& pool, const Targets& targets,
                 const Quadlevel::QuadlevelSettings& settings, const Settings& fast,
                 const Quadlevel::RunOptions& options)
        : result_(result),
          profile_(result.profile),
          x_(x),
          system_(system),
          holds_(holds),
          H_(H),
          solver_(solver),
          mean_edge_(mean_edge),
          mesh_(mesh),
          n_(mesh.n),
          free_index_(mesh.free_index),
          faces_(faces),
          measure_(measure),
          pool_(pool),
          targets_(targets),
          settings_(settings),
          fast_(fast),
          schedule_(fast.schedule),
          options_(options),
          rounds_(settings.optimization_rounds),
          w0_(settings.closeness_weight),
          w_floor_(settings.min_closeness_weight > 0.0 ? settings.min_closeness_weight
                                                       : 1e-16 * w0_),
          // The reference pace: the weight decay of a run of this many rounds.
          base_(std::clamp(Quadlevel::closeness_decay_base(std::max(rounds_, 2), w0_,
                                                           settings.min_closeness_weight),
                           1e-3, 0.9)),
          weight_(w0_),
          ratio_(base_),
          objective_{system, weight_, result.profile.energy_evaluations},
          best_(x),
          best_planarity_(result.initial_planarity),
          previous_weight_(w0_),
          settled_(!fast.schedule.follow_path),
          aims_at_deviation_(fast.max_deviation > 0.0),
          aiming_(aimed_loosely(fast, targets, mean_diagonal) && schedule_.aim > 0.0 &&
                  schedule_.aim_ratio > 0.0 && schedule_.aim_ratio < 1.0),
          model_ending_(schedule_.model_converged > 0.0 && aiming_),
          round_planarity_before_(result.initial_planarity),
          round_weight_before_(10.0 * w0_),
          aimed_before_(aims_at_deviation_
                            ? aimed_value(result.initial_planarity, targets.deviation_at(x))
                            : result.initial_planarity),
          d_(Eigen::VectorXd::Zero(x.size())),
          g_full_(Eigen::VectorXd::Zero(x.size())) {
        if (settled_) {
            result_.settled_round = 0;
        }
    }

    // Runs the rounds until the targets hold, the weight's floor is converged, or the
    // schedule's rounds are over.
    void run() {
        bool done = false;
        for (int r = 0; r < rounds_ && !done; ++r) {
            Round round;
            // The last round and a round at the weight's floor iterate until they converge.
            // So does, in an aimed run, a round at a weight that no longer holds anything
            // back, for at most `negligible_iterations` steps: there the rounds' weights make
            // no difference, and rounds of one step each only add rounds.
            round.last = r == rounds_ - 1 || weight_ <= w_floor_;
            round.iterations_allowed = settings_.max_iterations;
            if (!round.last && aiming_ && negligible_weight()) {
                round.last = true;
                round.iterations_allowed =
                    std::min(settings_.max_iterations, schedule_.negligible_iterations);
            }
            round.converged_fraction = settled_ ? 1.0 : schedule_.round_converged;
            // One look for a saddle per round, before the run has settled.
            round.check_saddle = !settled_ && schedule_.saddle_steps > 0;
            done = iterate(round);
            // The round ended within the target without a small step (it converged, or ran
            // out of iterations): that state is as settled as this round gets.
            done = done || within_now_;
            // Part of the last round: the hooks and the account see the state returned.
            if (done && within_now_ && aiming_ && schedule_.pull_back) {
                pull_back();
            }
            calm_round_ = round.iterations <= 2 && !round.cut_back;
            ++result_.rounds;
            result_.final_weight = weight_;
            const bool watched = options_.after_round || options_.stop_after_round;
            const double energy = watched ? system_.energy(x_, weight_) : 0.0;
            const Quadlevel::RoundProgress progress{
                r, rounds_, energy, weight_, round.iterations, x_, mesh_.scale_factor};
            if (options_.after_round) {
                options_.after_round(progress);
            }
            if (settings_.verbose) {
                DIFF_INFO("Fast engine round "
                          << r << ": weight " << weight_ << ", " << round.iterations
                          << " Newton iterations, largest planarity " << result_.final_planarity);
            }
            if (done || (weight_ <= w_floor_ && round.converged)) {
                break;  // within tolerance, or as planar as the lowest weight allows
            }
            if (stops_at_guard()) {
                result_.held_by_guard = true;
                if (settings_.verbose) {
                    DIFF_INFO(
                        "Fast engine: the edge guard holds faces that cannot become "
                        "planar without folding or collapsing an edge; the run stops");
                }
                break;
            }
            if (within_now_) {
                break;  // the faces left are within the target without those the guard holds
            }
            if (options_.stop_after_round && options_.stop_after_round(progress)) {
                break;
            }
            next_weight(r, round);
        }
        // A run that ends above its target with edges or corners in the guard's band was held
        // by the guard too, however slowly its planarity still fell.
        if (!within_now_ && !result_.held_by_guard && system_.guard_energy(x_, weight_) > 0.0) {
            result_.held_by_guard = true;
        }
    }

    // Whether the run is held by the edge guard: over the last `rounds` rounds, all of them
    // with the weight below `guard_stall_weight` of the first, so that the closeness no
    // longer holds the faces back, the most planar state seen has not become
    // `guard_stall_fall` times as planar, while edges or corners are in the guard's band.
    // Its faces would have to fold (or an edge collapse) to become planar: going on would
    // only grind at the guard. Rounds at a higher weight do not count: there the closeness
    // slows the faces down, however far the guard is.
    bool held_by_guard(int rounds) const {
        if (rounds <= 0 || static_cast<int>(best_history_.size()) <= rounds) {
            return false;
        }
        const double before =
            best_history_[best_history_.size() - 1 - static_cast<std::size_t>(rounds)];
        return best_planarity_ > schedule_.guard_stall_fall * before &&
               system_.guard_energy(x_, weight_) > 0.0;
    }

    // After a round: whether the run stops, held by the edge guard. Held over
    // `guard_held_rounds` rounds at a few faces, it leaves those out of the stop test and goes
    // on (leave_out_held_faces); held over `guard_stall_rounds`, it stops.
    bool stops_at_guard() {
        if (!(weight_ < schedule_.guard_stall_weight * w0_)) {
            return false;
        }
        best_history_.push_back(best_planarity_);
        if (held_by_guard(schedule_.guard_held_rounds) &&
            leave_out_held_faces(schedule_.guard_held_rounds)) {
            return false;
        }
        return held_by_guard(schedule_.guard_stall_rounds);
    }

    bool vertices_held() const {
        return fast_.boundary != Boundary::free ||
               std::any_of(free_index_.begin(), free_index_.end(),
                           [](int index) { return index < 0; });
    }

    // Leaves the faces that hold the run back out of the stop test (Result::held_faces) and
    // returns true, so that the run goes on with the others: those above the target whose
    // planarity keeps the most planar state from falling to `guard_stall_fall` of what it
    // was `rounds` rounds before. Returns false, leaving none out, when they would be more
    // than `guard_held_share` of the measured faces (and at least one) with those left out
    // before, when the run has no tolerance or has a diagonal-distance target, or when no
    // vertex is held.
    bool leave_out_held_faces(int rounds) {
        // Faces are judged by their planarity: a run with a diagonal-distance target stops.
        if (schedule_.guard_held_share <= 0.0 || !(fast_.tolerance > 0.0) ||
            fast_.max_deviation > 0.0) {
            return false;
        }
        // Only held vertices (fixed, a fixed or sliding boundary) keep faces from becoming
        // planar unfolded; with every vertex free the run is held as a whole.
        if (!vertices_held()) {
            return false;
        }
        const double before =
            best_history_[best_history_.size() - 1 - static_cast<std::size_t>(rounds)];
        const double bar = std::max(targets_.planarity, schedule_.guard_stall_fall * before);
        std::vector<char> out(faces_.size(), 0);
        for (const int f : fast_.left_out) {
            if (f >= 0 && f < static_cast<int>(faces_.size())) {
                out[static_cast<std::size_t>(f)] = 1;
            }
        }
        for (const int f : result_.held_faces) {
            out[static_cast<std::size_t>(f)] = 1;
        }
        measure_.largest(x_, pool_);
        const std::vector<double>& value = measure_.face_values();
        std::vector<int> held;
        std::size_t measured = 0;
        for (std::size_t f = 0; f < faces_.size(); ++f) {
            if (faces_[f].size() < 4) {
                continue;
            }
            // A NaN is no face to leave out: it stops the run.
            if (out[f] == 0 && value[measured] > bar) {
                held.push_back(static_cast<int>(f));
            }
            ++measured;
        }
        const double most =
            std::max(1.0, schedule_.guard_held_share * static_cast<double>(measured));
        if (held.empty() || static_cast<double>(held.size() + result_.held_faces.size()) > most) {
            return false;
        }
        std::vector<int> left = result_.held_faces;
        left.insert(left.end(), held.begin(), held.end());
        std::sort(left.begin(), left.end());
        result_.held_faces = left;
        left.insert(left.end(), fast_.left_out.begin(), fast_.left_out.end());
        measure_.leave_out(left);
        // The run goes on judged by the faces left: its most planar state is measured anew.
        best_planarity_ = measure_.largest(x_, pool_);
        best_ = x_;
        result_.final_planarity = best_planarity_;
        best_history_.clear();
        within_now_ = targets_.within(best_planarity_, targets_.deviation_at(x_));
        if (settings_.verbose) {
            DIFF_INFO("Fast engine: the edge guard holds "
                      << held.size()
                      << " faces that become planar only by folding; the run goes on without "
                         "them");
        }
        return true;
    }

    // The part of the planarity term that the faces the guard holds add (0 without them): the
    // pace is decided from the others, whose energy falls as the run goes on, while that of
    // the held faces stays.
    double held_planarity_energy() const {
        if (result_.held_faces.empty()) {
            return 0.0;
        }
        double sum = 0.0;
        int windows = 0;
        std::vector<char> out(faces_.size(), 0);
        for (const int f : fast_.left_out) {
            if (f >= 0 && f < static_cast<int>(faces_.size())) {
                out[static_cast<std::size_t>(f)] = 1;
            }
        }
        for (std::size_t f = 0; f < faces_.size(); ++f) {
            const std::size_t l = faces_[f].size();
            if (l >= 4 && out[f] == 0) {
                windows += static_cast<int>(l);
            }
        }
        const auto at = [&](int v) { return x_.segment<3>(3 * static_cast<Eigen::Index>(v)); };
        for (const int k : result_.held_faces) {
            const std::vector<int>& f = faces_[static_cast<std::size_t>(k)];
            const std::size_t l = f.size();
            // A quad is one element of weight 4, a larger face one of weight 1 per window.
            const double weight = l == 4 ? 4.0 : 1.0;
            const std::size_t count = l == 4 ? 1 : l;
            for (std::size_t i = 0; i < count; ++i) {
                sum += weight * window_energy(at(f[i]), at(f[(i + 1) % l]), at(f[(i + 2) % l]),
                                              at(f[(i + 3) % l]));
            }
        }
        return windows > 0 ? sum / static_cast<double>(windows) : 0.0;
    }

    const Eigen::VectorXd& best() const { return best_; }
    double best_planarity() const { return best_planarity_; }

  private:
    // Whether a run aims its weight at its targets: every target it has is loose enough. A
    // diagonal-distance target counts as the planarity it means on a face of the mesh's mean
    // diagonal length (both in scaled units).
    static bool aimed_loosely(const Settings& fast, const Targets& targets, double mean_diagonal) {
        const bool any = fast.tolerance > 0.0 || fast.max_deviation > 0.0;
        const bool tolerance_loose =
            fast.tolerance <= 0.0 || fast.tolerance >= fast.schedule.aim_from;
        const bool deviation_loose =
            fast.max_deviation <= 0.0 ||
            (mean_diagonal > 0.0 && targets.deviation / mean_diagonal >= fast.schedule.aim_from);
        return any && tolerance_loose && deviation_loose;
    }

    // In a run with a diagonal-distance target: the larger share of its targets that the
    // state with this largest planarity and distance has (1: just at them).
    double aimed_value(double planarity, double deviation) const {
        const double of_tolerance = fast_.tolerance > 0.0 ? planarity / targets_.planarity : 0.0;
        return std::max(of_tolerance, deviation / targets_.deviation);
    }

    // What one round is and how its iterations went.
    struct Round {
        bool last = false;
        int iterations_allowed = 0;
        double converged_fraction = 0.0;  // of the energy, for the Newton decrement
        bool check_saddle = false;
        int iterations = 0;
        bool converged = false;
        bool cut_back = false;
    };

    // The Newton iterations of one round at weight_; true when the run is done (the state
    // reached is within the targets).
    bool iterate(Round& round) {
        for (int i = 0; i < round.iterations_allowed; ++i) {
            if (options_.before_iteration) {
                options_.before_iteration();
            }
            ++round.iterations;
            ++result_.iterations;
            auto clock = std::chrono::steady_clock::now();
            if (holds_.active()) {
                system_.set_holds(holds_.update(x_, pool_));
            }
            const double f = system_.assemble(x_, weight_, fast_.hessian,
                                              settings_.w_identity + damping_, g_, H_);
            profile_.assembly += seconds_since(clock);
            check_finite(f, g_, free_index_);
            if (solver_.solve(H_, -g_, y_) > 0.0) {
                ++result_.shifted_factorisations;
            }
            DIFF_ASSERT_FINITE(y_);
            clock = std::chrono::steady_clock::now();
            d_.setZero();
            g_full_.setZero();
            for (int v = 0; v < n_; ++v) {
                const int free = free_index_[static_cast<std::size_t>(v)];
                if (free >= 0) {
                    d_.segment<3>(3 * v) = y_.segment<3>(3 * free);
                    g_full_.segment<3>(3 * v) = g_.segment<3>(3 * free);
                }
            }
            const double decrement = -0.5 * d_.dot(g_full_);
            // Positions are in units of the shortest input edge: a step below 1e-10 of it is
            // converged.
            if (!(d_.cwiseAbs().maxCoeff() > 1e-10) || !(decrement > 0.0)) {
                if (d_.cwiseAbs().maxCoeff() > 1e-10 && solver_.last_reused()) {
                    // Not a descent direction: the old factor preconditioned a system that
                    // has since lost its definiteness. Factorise afresh before judging.
                    solver_.factorise_next();
                    continue;
                }
                if (stepped_off_saddle(round)) {
                    continue;
                }
                round.converged = true;
                break;
            }
            const Eigen::VectorXd x_old = x_;
            if (decrement <= 1e-15 * std::abs(f)) {
                // The step's gain is below what the energy resolves, so a line search cannot
                // judge it: take the (tiny) full step unless it breaks the edge guard.
                x_ += d_;
                if (!std::isfinite(system_.energy(x_, weight_))) {
                    x_ = x_old;
                    round.converged = true;
                    break;
                }
            } else {
                x_ = Diff::line_search(x_, d_, f, g_full_, objective_, 1.0, 0.8, 128, 1e-4);
                if ((x_.array() == x_old.array()).all()) {
                    if (solver_.last_reused()) {
                        // A step from an old factor that gains nothing: try a fresh one.
                        solver_.factorise_next();
                        continue;
                    }
                    round.converged = true;
                    break;
                }
            }
            const double f_new = system_.energy(x_, weight_);
            profile_.line_search += seconds_since(clock);
            const double planarity = measure_.largest(x_, pool_);
            deviation_ = targets_.deviation_at(x_);
            profile_.measure += seconds_since(clock);
            if (planarity < best_planarity_) {
                best_planarity_ = planarity;
                best_ = x_;
            }
            result_.final_planarity = planarity;
            const bool full_step = (x_.array() == (x_old + d_).array()).all();
            const double agreement = (f - f_new) / decrement;
            // The round has about converged after a small step, or, in an aimed run, after a
            // full step whose energy fell as its quadratic model foretold: that step reached
            // about the model's minimiser, and the Newton step after it would be a small one,
            // not worth its solve. Not after a round that took longer or was cut back, nor
            // once saddles are watched: there the path bends, and the step after a good one
            // can still be large.
            const bool small_step = decrement <= round.converged_fraction * std::abs(f) ||
                                    (model_ending_ && calm_round_ && !watch_saddles_ && full_step &&
                                     std::abs(agreement - 1.0) <= schedule_.model_converged);
            // An aimed run, whose weight falls fast, ends within the target once the step
            // that got there was a small one (the round had about converged): a state reached
            // halfway through a large move is not on the path of minimisers and may lie far
            // beyond it (on a hyperbolic paraboloid that snaps through, it can be twice as
            // far as the converged state at the same weight, which is as planar).
            // At a weight that no longer holds anything back (Schedule::negligible_weight) the
            // converged state is the planar one, and the first state within is the nearest.
            within_now_ = targets_.within(planarity, deviation_);
            if (within_now_ && (!aiming_ || small_step || round.last || negligible_weight())) {
                return true;
            }
            adapt_damping(full_step, agreement, round);
            if (small_step && !round.last) {
                if (stepped_off_saddle(round)) {
                    continue;
                }
                break;
            }
        }
        return false;
    }

    // Levenberg-Marquardt damping (it changes the steps, not the energy): more where the
    // quadratic model overpromised, less where it held.
    void adapt_damping(bool full_step, double agreement, Round& round) {
        double mean_diagonal = 0.0;
        for (int c = 0; c < H_.size; ++c) {
            mean_diagonal += H_.value[static_cast<std::size_t>(
                H_.column_start[static_cast<std::size_t>(c) + 1] - 1)];
        }
        mean_diagonal /= std::max(H_.size, 1);
        const double damping_floor = schedule_.damping_floor * mean_diagonal;
        if (!full_step || agreement < 0.25) {
            round.cut_back = true;
            damping_ = std::max(4.0 * damping_, damping_floor);
        } else if (agreement > 0.75) {
            damping_ = damping_ * 0.25 < damping_floor ? 0.0 : damping_ * 0.25;
        }
    }

    // Before a round ends: whether x stepped off a saddle (leave_saddle), looked for once a
    // round and only once saddles are watched. Saddles are watched from the first time the
    // largest planarity has grown over a round while it was still above half the input's:
    // the mesh bends as the weight falls but its faces get no flatter, the mark of a shape
    // that must break its symmetry to become planar. Elsewhere it falls round by round until
    // the faces are far flatter than the input's.
    bool stepped_off_saddle(Round& round) {
        watch_saddles_ =
            watch_saddles_ || (result_.final_planarity > round_planarity_before_ &&
                               result_.final_planarity > 0.5 * result_.initial_planarity);
        if (!round.check_saddle || !watch_saddles_) {
            return false;
        }
        round.check_saddle = false;
        return leave_saddle();
    }

    // The reduced vector v as a displacement of all vertices (fixed ones do not move).
    void to_full(const Eigen::VectorXd& v, Eigen::VectorXd& full) const {
        full.setZero(x_.size());
        for (int u = 0; u < n_; ++u) {
            const int free = free_index_[static_cast<std::size_t>(u)];
            if (free >= 0) {
                full.segment<3>(3 * u) = v.segment<3>(3 * free);
            }
        }
    }

    // If the energy curves down at x along a direction that the gradient does not see (a
    // saddle the Newton steps cannot leave), steps along it as far as the energy keeps
    // falling. Returns whether x moved. The system's values and gradient are overwritten
    // (the next iteration assembles afresh).
    bool leave_saddle() {
        auto clock_check = std::chrono::steady_clock::now();
        ++profile_.saddle_checks;
        if (holds_.active()) {
            system_.set_holds(holds_.update(x_, pool_));
        }
        system_.assemble(x_, weight_, HessianKind::exact_unprojected, 0.0, g_, H_);
        profile_.assembly += seconds_since(clock_check);
        // The metric is the last factorised Newton system (the identity if there is none).
        const auto solve_metric = [&](const Eigen::VectorXd& rhs, Eigen::VectorXd& out) {
            if (!solver_.apply_factor(rhs, out)) {
                out = rhs;
            }
        };
        const auto dot = [&](const Eigen::VectorXd& a, const Eigen::VectorXd& b) {
            return solver_.dot(a, b);
        };
        const Diff::Curvature lowest = Diff::lowest_curvature(
            scrambled(g_.size()), schedule_.saddle_steps, schedule_.saddle_ratio,
            [&](const Eigen::VectorXd& v, Eigen::VectorXd& out) { solver_.multiply(H_, v, out); },
            solve_metric, dot);
        bool saddle = lowest.ratio < schedule_.saddle_ratio;
        if (saddle) {
            // The ratio again from a product with H: once the process has lost its accuracy
            // it can report ratios below the lowest, whose vectors do not curve down.
            Eigen::VectorXd curvature;
            solver_.multiply(H_, lowest.direction, curvature);
            saddle = dot(lowest.direction, curvature) < schedule_.saddle_ratio;
        }
        if (saddle) {
            // Where the gradient has a part along the direction, the Newton steps go down it
            // themselves (the state is on its way, not stuck); on a saddle kept by symmetry
            // that part is rounding.
            Eigen::VectorXd metric_gradient;
            solve_metric(g_, metric_gradient);
            const double gradient_norm = std::sqrt(std::max(dot(g_, metric_gradient), 0.0));
            saddle =
                std::abs(dot(g_, lowest.direction)) <= schedule_.saddle_gradient * gradient_norm;
        }
        // (The solves count in the solver's profile.)
        seconds_since(clock_check);
        if (!saddle) {
            return false;
        }
        Eigen::VectorXd step;
        to_full(lowest.direction, step);
        double longest = 0.0;
        for (int u = 0; u < n_; ++u) {
            longest = std::max(longest, step.segment<3>(3 * u).norm());
        }
        if (!(longest > 0.0)) {
            return false;
        }
        Eigen::VectorXd gradient_full;
        to_full(g_, gradient_full);
        // Downhill where the gradient tells (on a saddle kept by symmetry either way is),
        // first by 1 % of a mean edge at the vertex that moves most, then twice as far while
        // the energy falls, up to 1.28 mean edges.
        step *= (step.dot(gradient_full) > 0.0 ? -0.01 : 0.01) * mean_edge_ / longest;
        double best_energy = system_.energy(x_, weight_);
        double best_length = 0.0;
        for (double length = 1.0; length <= 128.0; length *= 2.0) {
            ++profile_.energy_evaluations;
            const double trial = system_.energy(x_ + length * step, weight_);
            if (!(trial < best_energy)) {
                break;
            }
            best_energy = trial;
            best_length = length;
        }
        profile_.line_search += seconds_since(clock_check);
        if (best_length == 0.0) {
            return false;
        }
        x_ += best_length * step;
        ++profile_.saddle_steps;
        return true;
    }

    // Whether the weight no longer holds the vertices back (Schedule::negligible_weight).
    bool negligible_weight() const { return weight_ < schedule_.negligible_weight * w0_; }

    // The aimed value of state y (see aimed_value; the largest planarity over the tolerance
    // without a diagonal-distance target): at most 1 within the targets.
    double aimed_at(const Eigen::VectorXd& y) const {
        const double planarity = measure_.largest(y, pool_);
        return aims_at_deviation_ ? aimed_value(planarity, targets_.deviation_at(y))
                                  : planarity / targets_.planarity;
    }

    // A run that ends within its targets has crossed them during its last round, whose
    // weight fell by up to `aim_ratio` at once and whose steps may have gone on well past
    // them (a snap-through does): its state is often far flatter than asked, and the
    // vertices moved further than the targets need. Back along the straight line to the
    // input, the state nearest the input that is still within the targets and guarded
    // moves every vertex by the same fraction less. The fraction is found by regula falsi
    // on the aimed value less 1 (the Illinois variant: an end kept twice in a row counts
    // half; each trial a tenth of the bracket from either end); the state kept is one
    // measured within the targets.
    void pull_back() {
        Eigen::VectorXd input(x_.size());
        for (int v = 0; v < n_; ++v) {
            input.segment<3>(3 * v) = mesh_.rest_positions[static_cast<std::size_t>(v)];
        }
        const Eigen::VectorXd move = x_ - input;
        double above_inside = aimed_at(x_) - 1.0;  // at most 0
        double above_outside = aims_at_deviation_ ? aimed_value(result_.initial_planarity,
                                                                targets_.deviation_at(input))
                                                  : result_.initial_planarity / targets_.planarity;
        above_outside -= 1.0;
        if (!(above_inside <= 0.0) || !(above_outside > 0.0)) {
            return;
        }
        Eigen::VectorXd y;
        const double inside =
            nearest_within(above_outside, above_inside, 1e-3, 1e-12, [&](double t) {
                y = input + t * move;
                const double above = aimed_at(y) - 1.0;
                return std::make_pair(above,
                                      above <= 0.0 && targets_.within(measure_.largest(y, pool_),
                                                                      targets_.deviation_at(y)));
            });
        if (!(inside < 1.0)) {
            return;
        }
        y = input + inside * move;
        ++profile_.energy_evaluations;
        if (!std::isfinite(system_.energy(y, weight_))) {
            return;  // an edge or corner beyond the guard
        }
        x_ = y;
        result_.final_planarity = measure_.largest(x_, pool_);
        if (result_.final_planarity < best_planarity_) {
            best_planarity_ = result_.final_planarity;
            best_ = x_;
        }
    }

    // The weight of the next round: the reference pace until the mesh has settled, faster
    // after, and in an aimed run no higher than the one the largest planarity, extrapolated,
    // reaches the aim at.
    void next_weight(int r, const Round& round) {
        const double displacement = largest_displacement(x_, mesh_.rest_positions) / mean_edge_;
        const double planarity_energy = system_.planarity_energy(x_) - held_planarity_energy();
        const double growth = previous_displacement_ > 0.0
                                  ? displacement / previous_displacement_
                                  : std::numeric_limits<double>::infinity();
        const double exponent = previous_planarity_energy_ > 0.0 && planarity_energy > 0.0
                                    ? std::log(planarity_energy / previous_planarity_energy_) /
                                          std::log(weight_ / previous_weight_)
                                    : 0.0;
        previous_displacement_ = displacement;
        previous_planarity_energy_ = planarity_energy;
        previous_weight_ = weight_;
        if (!settled_) {
            const bool calm = growth <= schedule_.settled_growth &&
                              exponent >= schedule_.settled_exponent && round.iterations <= 2 &&
                              !round.cut_back;
            settled_rounds_ = calm ? settled_rounds_ + 1 : 0;
            if (settled_rounds_ >= schedule_.settle_rounds) {
                settled_ = true;
                result_.settled_round = r + 1;
            }
        }
        ratio_ =
            settled_ ? std::max(ratio_ * ratio_, std::min(schedule_.settled_ratio, base_)) : base_;
        const double aimed = aims_at_deviation_ ? aimed_value(result_.final_planarity, deviation_)
                                                : result_.final_planarity;
        const double aimed_target = aims_at_deviation_ ? 1.0 : fast_.tolerance;
        if (aiming_ && aimed_before_ > 0.0 &&
            (aimed > schedule_.aim_above * aimed_target || negligible_weight())) {
            // The largest planarity as a power of the weight through the last two rounds
            // (before the first: the input, as if at ten times the first weight).
            const double slope = std::clamp(
                std::log(aimed / aimed_before_) / std::log(weight_ / round_weight_before_), 0.05,
                2.0);
            const double wanted = std::pow(schedule_.aim * aimed_target / aimed, 1.0 / slope);
            ratio_ =
                std::min(ratio_, std::clamp(wanted, std::min(schedule_.aim_ratio, base_), base_));
        }
        round_planarity_before_ = result_.final_planarity;
        aimed_before_ = aimed;
        round_weight_before_ = weight_;
        weight_ = std::max(weight_ * ratio_, w_floor_);
    }

    Result& result_;
    Profile& profile_;
    Eigen::VectorXd& x_;
    System& system_;
    Holds& holds_;
    UpperCsc& H_;
    NewtonSolver& solver_;
    const double mean_edge_;
    const Quadlevel::PreparedMesh& mesh_;
    const int n_;
    const std::vector<int>& free_index_;
    const std::vector<std::vector<int>>& faces_;
    PlanarityMeasure& measure_;
    Diff::ThreadPool& pool_;
    const Targets& targets_;
    const Quadlevel::QuadlevelSettings& settings_;
    const Settings& fast_;
    const Schedule& schedule_;
    const Quadlevel::RunOptions& options_;

    const int rounds_;
    const double w0_;
    const double w_floor_;
    const double base_;
    double weight_;
    double ratio_;
    const Objective objective_;

    Eigen::VectorXd best_;
    double best_planarity_;
    // The largest diagonal-line distance of the last state measured (0 without its target).
    double deviation_ = 0.0;
    double damping_ = 0.0;
    // What the pace is decided from: the last round's displacement, planarity term, weight.
    double previous_displacement_ = 0.0;
    double previous_planarity_energy_ = 0.0;
    double previous_weight_;
    bool settled_;
    // A run with a diagonal-distance target aims at the larger share of its targets (the
    // largest planarity over the tolerance, the largest distance over max_deviation) reaching
    // 1; a run with a tolerance alone aims at the largest planarity reaching the tolerance.
    const bool aims_at_deviation_;
    const bool aiming_;
    const bool model_ending_;
    double round_planarity_before_;
    double round_weight_before_;
    double aimed_before_;  // the aimed value (see next_weight) after the round before
    int settled_rounds_ = 0;
    std::vector<double> best_history_;  // the most planar state's planarity after each round
                                        // below the guard's stall weight
    bool watch_saddles_ = false;
    // Whether the last round ended within two steps, none cut back by the line search.
    bool calm_round_ = true;
    bool within_now_ = false;  // the last measured state is within the targets

    Eigen::VectorXd g_;
    Eigen::VectorXd y_;
    Eigen::VectorXd d_;
    Eigen::VectorXd g_full_;
};

// The mean length of the diagonals of the faces of four or more corners (each face's
// first window), at these positions.
double mean_diagonal(const std::vector<std::vector<int>>& faces,
                     const std::vector<Eigen::Vector3d>& positions) {
    double sum = 0.0;
    std::size_t count = 0;
    for (const std::vector<int>& f : faces) {
        if (f.size() < 4) {
            continue;
        }
        const auto at = [&](std::size_t i) -> const Eigen::Vector3d& {
            return positions[static_cast<std::size_t>(f[i])];
        };
        sum += 0.5 * ((at(2) - at(0)).norm() + (at(3) - at(1)).norm());
        ++count;
    }
    return count > 0 ? sum / static_cast<double>(count) : 0.0;
}

// The Newton run from x: sets up the system, its holds and solver on the prepared mesh,
// runs the rounds and leaves in x the state to return: the last one, or the most planar one
// seen when the last is less planar than the input.
void newton_run(Result& result, Eigen::VectorXd& x, const Quadlevel::PreparedMesh& mesh,
                const std::vector<std::vector<int>>& faces, PlanarityMeasure& measure,
                Diff::ThreadPool& pool, const Targets& targets,
                const Quadlevel::QuadlevelSettings& settings, const Settings& fast,
                const Quadlevel::RunOptions& options) {
    auto clock = std::chrono::steady_clock::now();
    Profile& profile = result.profile;
    const int n = mesh.n;
    std::vector<GuardEdge> guard_edges = make_guard_edges(faces, mesh.rest_positions);
    double mean_edge = 0.0;
    for (const GuardEdge& edge : guard_edges) {
        mean_edge += edge.rest_length;
    }
    mean_edge /= static_cast<double>(std::max<std::size_t>(guard_edges.size(), 1));
    std::vector<double> closeness_scale = closeness_scales(n, guard_edges);
    // The System keeps its own copy of the elements: the one made here lives only as long
    // as the construction.
    // The planarity of the faces left out cannot change (their corners cannot move): their
    // terms would only add a constant to the energy, against which the schedule's tests of
    // a round's convergence and of the mesh's settling would measure too little progress.
    std::vector<std::vector<int>> moving;
    if (!fast.left_out.empty()) {
        std::vector<char> out(faces.size(), 0);
        for (const int f : fast.left_out) {
            if (f >= 0 && f < static_cast<int>(faces.size())) {
                out[static_cast<std::size_t>(f)] = 1;
            }
        }
        for (std::size_t f = 0; f < faces.size(); ++f) {
            if (out[f] == 0) {
                moving.push_back(faces[f]);
            }
        }
    }
    System system(make_elements(fast.left_out.empty() ? faces : moving), mesh.free_index,
                  mesh.rest_positions, pool, std::move(guard_edges),
                  edge_barrier(fast, settings.closeness_weight),
                  fast.fairness > 0.0 ? make_fairness_stencils(faces, n) : Stencils{});
    system.set_fairness_weight(fast.fairness);
    system.set_edge_ratio(fast.edge_ratio);
    system.set_fold_corners(make_fold_corners(faces, mesh.rest_positions));
    system.set_closeness_scales(std::move(closeness_scale));
    Holds holds(mesh.rest_positions, faces, mesh.free_index, fast, mesh.scale_factor);
    UpperCsc H = system.pattern();
    // A run aimed at a loose tolerance takes a few factorisations: METIS's ordering does not
    // pay there.
    const bool few_factorisations = fast.tolerance >= 5e-3;
    NewtonSolver solver(H, fast.schedule.reuse_iterations, fast.schedule.reuse_tolerance,
                        pool.size(), !few_factorisations, &pool, fast.precision);
    profile.setup += seconds_since(clock);

    NewtonRounds rounds(result, x, system, holds, H, solver, mean_edge,
                        mean_diagonal(faces, mesh.rest_positions), mesh, faces, measure, pool,
                        targets, settings, fast, options);
    rounds.run();

    profile.factorisation = solver.profile().factorisation;
    profile.solve = solver.profile().solve;
    profile.factorisations = solver.profile().factorisations;
    profile.single_factorisations = solver.profile().single_factorisations;
    profile.solver_iterations = solver.profile().iterations;
    if (!(result.final_planarity <= result.initial_planarity)) {
        x = rounds.best();
        result.final_planarity = rounds.best_planarity();
        result.kept_best = true;
    }
    if (!result.held_faces.empty()) {
        // A face left out once the guard held it may have become planar since: only those
        // still above the target are named.
        measure.largest(x, pool);
        std::vector<int> measured_index(faces.size(), -1);
        int m = 0;
        for (std::size_t f = 0; f < faces.size(); ++f) {
            if (faces[f].size() >= 4) {
                measured_index[f] = m++;
            }
        }
        const std::vector<double>& value = measure.face_values();
        std::vector<int> still;
        for (const int f : result.held_faces) {
            const int k = measured_index[static_cast<std::size_t>(f)];
            if (!(value[static_cast<std::size_t>(k)] <= targets.planarity)) {
                still.push_back(f);
            }
        }
        result.held_faces = std::move(still);
    }
}

}  // namespace

EdgeBarrier edge_barrier(const Settings& settings, double first_weight) {
    EdgeBarrier barrier;
    barrier.fold_per_weight = first_weight > 0.0 ? 1.0 / first_weight : 0.0;
    barrier.floor = settings.edge_floor;
    barrier.start = std::max(settings.barrier_start, settings.edge_floor);
    barrier.turn_floor = settings.turn_floor;
    barrier.turn_start = std::min(settings.turn_start, 1.0);
    return barrier;
}

namespace {

// The run on the mesh as given.
Result planarize_mesh(const std::vector<Eigen::Vector3d>& vertices,
                      const std::vector<std::vector<int>>& faces,
                      const std::vector<int>& fixed_vertices,
                      const Quadlevel::QuadlevelSettings& settings, const Settings& fast,
                      const Quadlevel::RunOptions& options) {
    Result result;
    const std::vector<int> fixed_list = fixed_with_boundary(vertices, faces, fixed_vertices, fast);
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
    Eigen::VectorXd x = start_positions(mesh);

    Diff::ThreadPool pool(std::max(1, fast.threads));
    PlanarityMeasure measure(faces);
    measure.leave_out(fast.left_out);
    const Targets targets(fast, mesh.scale_factor, measure, pool);
    result.initial_planarity = measure.largest(x, pool);
    result.final_planarity = result.initial_planarity;
    if (mesh.W == 0 || nothing_free || settings.optimization_rounds <= 0 ||
        targets.within(result.initial_planarity, targets.deviation_at(x))) {
        return result;
    }
    if (tries_projection(fast)) {
        const std::optional<Eigen::VectorXd> projected = projection_attempt(
            result, x, mesh, faces, measure, pool, targets, settings, fast, options);
        if (projected) {
            apply_deferred_blas_threads();
            write_back(result, *projected, fixed_list, mesh.scale_factor);
            return result;
        }
    }
    newton_run(result, x, mesh, faces, measure, pool, targets, settings, fast, options);
    apply_deferred_blas_threads();
    write_back(result, x, fixed_list, mesh.scale_factor);
    return result;
}

}  // namespace

Result planarize(const std::vector<Eigen::Vector3d>& vertices,
                 const std::vector<std::vector<int>>& faces, const std::vector<int>& fixed_vertices,
                 const Quadlevel::QuadlevelSettings& settings, const Settings& fast,
                 const Quadlevel::RunOptions& options) {
    const ReducedMesh reduced = reduce_mesh(vertices, faces, fixed_vertices);
    if (!reduced.reduced) {
        return planarize_mesh(vertices, faces, fixed_vertices, settings, fast, options);
    }
    if (settings.verbose) {
        DIFF_INFO("Fast engine: " << reduced.unused_vertices << " vertices no face uses and "
                                  << reduced.merged_edges
                                  << " tiny edges merged are left out of the run");
    }
    // The closeness weights, as the reduced run averages them over its vertices.
    const double factor = reduced.weight_factor;
    Quadlevel::QuadlevelSettings reduced_settings = settings;
    reduced_settings.closeness_weight *= factor;
    reduced_settings.min_closeness_weight *= factor;
    // The hooks see the whole mesh, with the weights as the caller set them.
    Quadlevel::RunOptions reduced_options = options;
    const auto whole = [&](const Quadlevel::RoundProgress& progress, Eigen::VectorXd& x) {
        x = reduced.expand_scaled(vertices, progress.scaled_x, progress.scale_factor);
        return Quadlevel::RoundProgress{progress.round,       progress.rounds,
                                        progress.energy,      progress.weight / factor,
                                        progress.iterations,  x,
                                        progress.scale_factor};
    };
    if (options.after_round) {
        reduced_options.after_round = [&](const Quadlevel::RoundProgress& progress) {
            Eigen::VectorXd x;
            options.after_round(whole(progress, x));
        };
    }
    if (options.stop_after_round) {
        reduced_options.stop_after_round = [&](const Quadlevel::RoundProgress& progress) {
            Eigen::VectorXd x;
            return options.stop_after_round(whole(progress, x));
        };
    }
    Result result = planarize_mesh(reduced.vertices, reduced.faces, reduced.fixed, reduced_settings,
                                   fast, reduced_options);
    result.positions = reduced.expand(vertices, result.positions);
    result.final_weight /= factor;
    if (!result.held_faces.empty() && reduced.faces.size() != faces.size()) {
        // A face dropped in the reduction renumbers the faces after it: the held faces
        // cannot be named in the input's numbering, and the run counts as held.
        result.held_faces.clear();
        result.held_by_guard = true;
    }
    return result;
}

}  // namespace Fast
