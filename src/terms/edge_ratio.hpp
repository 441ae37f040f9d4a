// edge_ratio.hpp: the design bound that keeps every face edge within chosen factors of its
// input length (panel sizes).
//
// EdgeRatio      the factors [low, high] (0 < low <= 1 <= high; both 0: no bound) and where
//                the term starts to hold an edge on either side.
// EdgeRatioTerm  the bound as a term: an edge whose length over its input length q is
//                below the lower onset pays (1 / W) ((onset - q) / (q - low))^2, one above
//                the upper onset (1 / W) ((q - onset) / (high - q))^2; the energy is
//                +infinity once an edge is at or beyond a factor, so that no step of the run
//                (whose line search refuses an infinite energy, as it does for the edge
//                guard) takes an edge out of the range.
// A factor of exactly 1 has no slope before it: the edge may not shrink (or grow) past 1
// by more than `wall_rounding`, the rounding of an edge that has not moved.
//
// Inputs: the guard edges (terms/edge_barrier.hpp), the factors, the weight 1 / W (W the
// number of windows), then per evaluation positions x (3n, vertex-major). Outputs: the
// energy and its derivatives added into an Assembly.
#pragma once

#include <Eigen/Core>
#include <vector>

#include "terms/edge_barrier.hpp"
#include "terms/term.hpp"

namespace Fast {

inline constexpr double wall_rounding = 1e-12;

struct EdgeRatio {
    double low = 0.0;
    double high = 0.0;
    // The term starts this fraction of the way from a factor towards 1 (an edge of its input
    // length): wide enough that an edge meets a slope before the factor, narrow enough that
    // most of the range is free.
    double onset = 0.25;

    bool active() const { return low > 0.0 && high > 0.0; }
    double low_onset() const { return low + onset * (1.0 - low); }
    double high_onset() const { return high - onset * (high - 1.0); }
};

class EdgeRatioTerm final : public Term {
  public:
    EdgeRatioTerm() = default;
    EdgeRatioTerm(std::vector<GuardEdge> edges, EdgeRatio ratio, double weight);

    bool active() const { return ratio_.active() && !edges_.empty(); }

    // The closeness weight w plays no part in the bound.
    double value(const Eigen::VectorXd& x, double w) const override;
    // Its Hessian leaves out the part across a shrunk edge, which curves down (that of a
    // stretched one curves up and is kept). Returns +infinity, with the derivatives added
    // in part, once an edge is at or beyond a factor.
    double add_derivatives(const Eigen::VectorXd& x, double w, Assembly& out) const override;

  private:
    double evaluate(const Eigen::VectorXd& x, Assembly* out) const;

    std::vector<GuardEdge> edges_;
    EdgeRatio ratio_;
    double weight_ = 0.0;
};

}  // namespace Fast
