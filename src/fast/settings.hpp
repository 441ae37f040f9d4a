// settings.hpp: what the fast engine's run (run.hpp) takes besides the mesh and the settings
// it shares with the reference run (module/settings.hpp).
//
// Schedule   how the closeness weight falls from round to round, when a round ends, and the
//            projection steps and saddle checks of a run; the defaults are the ones the
//            benchmarks chose (bench/RESULTS.md).
// Closeness  what holds a free vertex near the design: its input point or the input surface.
// Boundary   how the open boundary is held: like every vertex, on its polyline, or fixed.
// Settings   the design terms (closeness, boundary, fairness, deviation target), the
//            tolerance, the Hessian kind, the thread count, the edge guard, the factor's
//            precision and the Schedule.
//
// Inputs and outputs: none; plain records with the defaults of their default constructors,
// read but never changed by a run.
#pragma once

#include <memory>
#include <vector>

#include "linalg/sparse_cholesky.hpp"
#include "terms/edge_ratio.hpp"
#include "terms/window_kernel.hpp"

namespace Fast {

// How the fast engine lowers the closeness weight; the defaults are the ones the benchmarks
// chose (bench/RESULTS.md).
//
// A run follows the path of minimisers of the energy as the weight falls, as the reference
// run does and at its pace (the weight of round r is base^r times the first weight), but it
// stops a round's Newton iterations as soon as the Newton decrement is a small fraction of the
// energy instead of at an absolute 1e-16. Once the mesh has settled (the largest vertex
// displacement has stopped growing and the planarity term falls with about the square of the
// weight, which is how a nearly planar mesh held by a small weight responds, for some
// rounds in a row) the path is nearly straight: the weight then drops by up to
// `settled_ratio` per round and each round takes one step, until every face is within the
// tolerance.
struct Schedule {
    // A round ends when the Newton decrement is at most this fraction of the energy.
    double round_converged = 0.02;
    // Settled: displacement growth per round at most this factor ...
    double settled_growth = 1.02;
    // ... the planarity term falls at least as weight^settled_exponent ...
    double settled_exponent = 1.5;
    // ... for this many rounds in a row.
    int settle_rounds = 2;
    // Once settled, the weight may fall by this factor per round (squaring the ratio of the
    // reference pace round by round until it gets there).
    double settled_ratio = 0.1;
    // false: settled from the start (the weight falls as fast as settled_ratio allows from
    // the first round on, one Newton step per round).
    bool follow_path = true;
    // Conjugate gradients preconditioned by an earlier factorisation instead of a fresh one:
    // at most this many iterations ...
    int reuse_iterations = 8;
    // ... to this relative residual (0 iterations: always factorise).
    double reuse_tolerance = 0.1;
    // Levenberg-Marquardt damping of steps whose quadratic model overpromised, at least this
    // fraction of the mean diagonal of the system.
    double damping_floor = 1e-6;
    // Aiming at the tolerance, for runs whose tolerance is at least `aim_from`: while the
    // largest planarity is above `aim_above` times the tolerance, the weight of the next
    // round is the one at which the largest planarity, extrapolated from the last two rounds
    // (a power of the weight), would be `aim` times the tolerance; it falls at least at the
    // reference pace and at most by `aim_ratio` per round. A loose tolerance is then reached
    // in a few rounds, and a stall (a few faces whose planarity no longer follows the
    // weight) is crossed at the fastest pace instead of round by round. Close to the
    // tolerance the run goes at the reference pace again, so that it crosses the tolerance
    // near where the path of minimisers does and moves the vertices no further. A fall by a
    // tenth per round can leave the path on a hyperbolic paraboloid and move the vertices
    // far more than the reference run does; `aim_ratio` keeps the displacement near the
    // reference run's for a few more iterations.
    double aim_from = 1e-4;
    double aim = 0.8;
    double aim_above = 2.0;
    double aim_ratio = 0.3;
    // In a run aimed at the tolerance, a round also ends after a full step whose energy fell
    // by its quadratic model's prediction to within this fraction, unless the round before
    // took more than two steps or had one cut back, or saddles are watched (see below)
    // (0: rounds end on a small Newton decrement only).
    double model_converged = 0.01;
    // A run aimed at the tolerance that ends within its targets is pulled back along the
    // straight line to the input as far as the targets allow (run.cpp).
    bool pull_back = true;
    // Once the weight is below this fraction of the first, the closeness no longer holds the
    // vertices back and the path of minimisers runs straight to the planar state: an aimed
    // run then keeps aiming close to its targets too (no rounds at the reference pace), its
    // rounds iterate until they converge, for at most `negligible_iterations` steps, and it
    // ends at the first state within its targets, not at the end of the move that got there
    // (0: never).
    double negligible_weight = 1e-6;
    int negligible_iterations = 20;
    // A run whose tolerance is at least `project_from` first tries local/global projection
    // steps (projection.hpp): closeness weight `project_weight` at first, lowered by
    // `project_ratio` each time the steps about reach its minimiser (a step lowers their
    // energy by less than 0.5 %), never below `project_floor`, at most
    // `project_steps` steps. The run ends there when every face is within the tolerance and
    // no edge is shorter than `barrier_start` of its input length; otherwise the Newton run
    // starts from the input as if the steps had not been taken. Only for vertices held to
    // their input points without fairness or a deviation target.
    double project_from = 5e-3;
    double project_weight = 0.3;
    double project_ratio = 0.1;
    double project_floor = 1e-5;
    int project_steps = 60;
    // Before those, at most `project_average_steps` steps whose global step is one Jacobi
    // step instead of a solve (PlaneProjection::average_step), with the same weights, given
    // up as soon as the pace of the last two would not reach the tolerance within them
    // (then the factorised steps start from the input); where they reach it the state is
    // relaxed and pulled back as below, by averaging steps too (0: none).
    int project_average_steps = 40;
    // The steps' state is then relaxed (run.cpp): `project_relax` steps whose faces are
    // flattened only down to `project_relax_allowed` of the tolerance, continued along their
    // direction up to `project_extrapolate` times their move while every face stays within
    // the tolerance, and then pulled back along the straight line to the input as far as
    // the tolerance allows. This brings the largest vertex move of calls aimed at a loose
    // tolerance below that of the Newton run for one step and a few measurements; more
    // steps, or a higher allowance without the continuation, gain less per step.
    int project_relax = 1;
    double project_relax_allowed = 0.5;
    double project_extrapolate = 8.0;
    // Saddles. Newton steps on a symmetric mesh keep its symmetry, so when the symmetric
    // shape stops being a minimum as the weight falls (a hyperbolic paraboloid's quads snap
    // through by bending one way or the other) the run would follow it on as a saddle, far
    // past the weight where the reference run leaves it (whose many iterations per round let
    // rounding errors grow along the unstable direction), and snap later and further, moving
    // the vertices far more than the reference run does. Until the run
    // has settled, and once its largest planarity has grown over a round while above half the
    // input's, a round that is
    // about to end first looks for the direction of lowest curvature of the exact Hessian
    // relative to the Newton system's (Lanczos, at most `saddle_steps` steps; 0: never). Where that
    // ratio is below `saddle_ratio` and the gradient's part along the direction is at most
    // `saddle_gradient` of its norm (both in the Newton system's metric), the energy curves
    // down where the Newton steps cannot see it, and the round steps off along it as far as
    // the energy keeps falling before it goes on.
    int saddle_steps = 32;
    double saddle_ratio = -1e-3;
    double saddle_gradient = 1e-2;
    // A run whose most planar state has not become `guard_stall_fall` times as planar over
    // `guard_stall_rounds` rounds, once the weight is below `guard_stall_weight` of the first,
    // while the edge guard holds edges or corners, stops: its faces cannot become planar
    // without folding (Result::held_by_guard; 0 rounds: never).
    int guard_stall_rounds = 12;
    double guard_stall_fall = 0.5;
    double guard_stall_weight = 1e-3;
    // A run held so over `guard_held_rounds` rounds at no more than `guard_held_share` of its
    // measured faces (and at least one) goes on without them in its stop test instead
    // (Result::held_faces; 0: it never does).
    int guard_held_rounds = 3;
    double guard_held_share = 0.02;
};

struct ReferenceSurface;  // terms/reference_surface.hpp

// What holds a free vertex near the design: its input point (the reference energy's term),
// or the input surface (or Settings::reference), along which it may slide (see Hold in
// system.hpp).
enum class Closeness { vertices, surface };
// The open boundary: held like every other vertex, held to the input's boundary polyline
// (sliding along it; corners stay in place), or fixed.
enum class Boundary { free, slide, fixed };

struct Settings {
    Closeness closeness = Closeness::vertices;
    // With Closeness::surface, the surface the vertices are held to in place of the input
    // mesh, in the input's units (none: the input mesh).
    std::shared_ptr<const ReferenceSurface> reference;
    Boundary boundary = Boundary::free;
    // Weight of the fairness energy relative to the closeness term (see fairness.hpp and
    // System::set_fairness_weight); 0: none.
    double fairness = 0.0;
    // Largest distance between the diagonal lines of any window, in the input's units: the
    // run stops once this and `tolerance` hold (0: no such target).
    double max_deviation = 0.0;
    // A vertex held to the surface keeps this fraction of the pull towards its
    // input point, so that it does not drift along the surface further than it must.
    double tangential = 0.05;
    // The same for a vertex held to a reference surface, towards its input point's foot on
    // that surface. The reference is the design itself, so the pull only keeps the vertex
    // from drifting along it; the input pull above also keeps a vertex near the input
    // mesh's own (noisy) surface, which a reference replaces.
    double reference_tangential = 0.01;
    // A sliding boundary vertex keeps this fraction of the pull towards its input point (the
    // free boundary's pull: along the boundary it is held as a free vertex is, so that its
    // place along the boundary is as well defined as a free vertex's) ...
    double slide_along = 1.0;
    // ... and is held to its arc of the boundary (BoundaryCurve::closest_on_arc in
    // terms/surface.hpp) by this multiple of the closeness weight: the hold falls with the
    // weight, so that the Newton systems' conditioning does not grow round by round, and
    // the vertex leaves the arc by about this fraction of what a free vertex moves by.
    double slide_stiffness = 1e5;
    // A boundary vertex where the polyline turns by more than this (radians) is a corner:
    // sliding keeps it in place.
    double corner_angle = 0.5235987755982988;
    // Target largest face planarity (the measure of planarity.hpp): the run stops as soon as
    // every face is within it. 0 runs the whole schedule.
    double tolerance = 1e-6;
    HessianKind hessian = HessianKind::gauss_newton;
    // Threads for the element passes (the calling thread counts); the result is the same
    // for every count.
    int threads = 1;
    // No step shortens a face edge below this fraction of its input length; a barrier in
    // the energy holds edges once they are shorter than `barrier_start`, also a fraction of
    // their input length (one at or below `edge_floor` starts the barrier at the floor).
    double edge_floor = 0.2;
    double barrier_start = 1.75 * 0.2;  // 1.75 times the floor's default
    // A design bound on every face edge: within [low, high] times its input length (both 0:
    // none; terms/edge_ratio.hpp).
    EdgeRatio edge_ratio;
    // Nor does a step turn a face edge against its input direction to a cosine at or below
    // `turn_floor`, or fold a face (FoldCorners in terms/edge_barrier.hpp); the barrier holds
    // edges once their cosine is below `turn_start`.
    double turn_floor = 0.0;
    double turn_start = 0.5;
    // The precision of the Newton systems' Cholesky factor: automatic (single for large
    // factors, double otherwise), or forced (see Precision in sparse_cholesky.hpp).
    Precision precision = Precision::automatic;
    Schedule schedule;
    // Faces (indices into the faces of the run) that the run's measures leave out: faces
    // that cannot move and miss a target (stuck_faces.hpp). The run neither waits for them
    // nor steers by them.
    std::vector<int> left_out;
};

}  // namespace Fast
