"""The range of a colour scale of face planarity, shared by the picture and the HTML view."""

from __future__ import annotations

import numpy as np

# Planarity is relative (a length over a length), so values below this are rounding
# noise of double precision: the colour scale never reaches further down.
SMALLEST = 1e-16
# The colour scale reaches at most a decade below this quantile of the faces' planarity:
# a few nearly exact faces would otherwise stretch it over decades no other face uses.
LOW_QUANTILE = 0.01


def planarity_scale(
    values: list[np.ndarray], tolerance: float | None = None
) -> tuple[float, float]:
    """The range of the colour scale: from the smallest positive planarity, but no lower
    than a tenth of the 1st percentile (nor 1e-16), to the largest; widened to take the
    tolerance in."""
    shown = np.concatenate([v[np.isfinite(v)] for v in values])
    positive = shown[shown > 0]
    if not positive.size:
        low = top = tolerance if tolerance else SMALLEST
    else:
        top = float(positive.max())
        bulk = float(np.quantile(positive, LOW_QUANTILE)) / 10
        low = max(float(positive.min()), bulk, SMALLEST)
    if tolerance:
        # The scale reaches at least a decade past the tolerance on either side, so that its
        # mark stands inside the scale and the histogram rather than on their edge.
        low, top = min(low, tolerance / 10), max(top, 10 * tolerance)
    if top < 1.5 * low:  # one value: a span around it
        low, top = max(low / 3, SMALLEST), 3 * top
    return low, top
