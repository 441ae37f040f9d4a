// nearest_within.hpp: the point of a segment nearest its start that is still within a target.
//
// Along x(t) = input + t * move, t in [0, 1], a measure "above" (at most 0 within the target,
// above 0 outside it) is known at both ends: above 0 at t = 0 (the input), at most 0 at t = 1.
// The fraction is found by regula falsi on that measure (the Illinois variant: an end kept
// twice in a row counts half; each trial a tenth of the bracket from either end), which needs
// about half the measurements of a bisection. The search ends after 16 trials, when the
// bracket is below 1e-3, or when the end within is no further than `close` below the target.
//
// Inputs:
//   above_outside  the measure at t = 0 (above 0)
//   above_inside   the measure at t = 1 (at most 0)
//   close          the search ends once the end within has a measure above -close
//   floor          an end outside counts at least this much above (-infinity: as measured)
//   trial(t)       measures x(t): returns {above, within}; `within` is the caller's whole
//                  test of the state (the measure at most 0 and whatever else it holds to)
// Output: the smallest fraction found within (1 when no trial was within).
#pragma once

#include <algorithm>
#include <utility>

namespace Fast {

template <class Trial>
double nearest_within(double above_outside, double above_inside, double close, double floor,
                      Trial&& trial) {
    double inside = 1.0;  // a fraction known within the target
    double outside = 0.0;
    int last_side = 0;
    for (int k = 0; k < 16 && inside - outside > 1e-3 && above_inside < -close; ++k) {
        const double width = inside - outside;
        const double t =
            std::clamp(outside + width * above_outside / (above_outside - above_inside),
                       outside + 0.1 * width, inside - 0.1 * width);
        const std::pair<double, bool> measured = trial(t);
        if (measured.second) {
            inside = t;
            above_inside = measured.first;
            if (last_side == 1) {
                above_outside *= 0.5;
            }
            last_side = 1;
        } else {
            outside = t;
            above_outside = std::max(measured.first, floor);
            if (last_side == -1) {
                above_inside *= 0.5;
            }
            last_side = -1;
        }
    }
    return inside;
}

}  // namespace Fast
