"""Edge lengths of a result against those of its input: the distribution the report gives,
the edges that sit at the edge guard's onset, and the faces an ``edge_ratio`` bound holds
back from the tolerance."""

from __future__ import annotations

from dataclasses import dataclass

import numpy as np

from .planarity import FaceTable, lengths

#: Where the fast engine's edge guard starts to hold an edge (a fraction of its input
#: length), and how close to it an edge counts as sitting there.
GUARD_ONSET = 0.35
AT_ONSET = 0.36
#: An ``edge_ratio`` bound starts to hold an edge this fraction of the way from a factor
#: towards 1 (the compiled term's onset).
BOUND_ONSET = 0.25
#: The onset warning: this many edges at the guard's onset, or this share of them (and at
#: least FEW_AT_ONSET).
MANY_AT_ONSET = 10
SHARE_AT_ONSET = 0.01
FEW_AT_ONSET = 3


@dataclass(frozen=True)
class EdgeRatios:
    """The lengths of a result's face edges over their input lengths.

    ``shortest`` and ``longest`` ratio (1 without measured edges), how many edges are
    ``below_half`` (< 0.5x) and ``above_double`` (> 2x), how many sit ``at_onset`` of the
    edge guard (at most 0.36x), and how many edges were measured (``edges``).
    """

    shortest: float = 1.0
    longest: float = 1.0
    below_half: int = 0
    above_double: int = 0
    at_onset: int = 0
    edges: int = 0

    @property
    def many_at_onset(self) -> bool:
        return self.at_onset >= FEW_AT_ONSET and (
            self.at_onset >= MANY_AT_ONSET or self.at_onset >= SHARE_AT_ONSET * self.edges
        )


def _edge_arrays(before: np.ndarray, after: np.ndarray, table: FaceTable):
    edges = table.edges()
    if not len(edges):
        return edges, np.zeros(0)
    # Each distinct edge once (a < b), so that counts are of edges, not of face sides.
    edges = np.unique(np.sort(edges, axis=1), axis=0)
    length_before = lengths(before[edges[:, 0]] - before[edges[:, 1]])
    length_after = lengths(after[edges[:, 0]] - after[edges[:, 1]])
    measured = length_before > 0
    with np.errstate(all="ignore"):
        ratio = length_after[measured] / length_before[measured]
    return edges[measured], ratio


def edge_ratios(before: np.ndarray, after: np.ndarray, table: FaceTable) -> EdgeRatios:
    """The distribution of the result's edge lengths over the input's."""
    _, ratio = _edge_arrays(before, after, table)
    if not len(ratio):
        return EdgeRatios()
    return EdgeRatios(
        shortest=float(ratio.min()),
        longest=float(ratio.max()),
        below_half=int((ratio < 0.5).sum()),
        above_double=int((ratio > 2.0).sum()),
        at_onset=int((ratio <= AT_ONSET).sum()),
        edges=len(ratio),
    )


def held_faces(
    before: np.ndarray,
    after: np.ndarray,
    table: FaceTable,
    values: np.ndarray,
    tolerance: float,
    bound: tuple[float, float],
) -> np.ndarray:
    """The faces above ``tolerance`` (their planarity ``values``, one per face) with a corner
    that the ``edge_ratio`` bound holds: one of its edges at or beyond the bound's onset
    on either side."""
    low, high = bound
    # The run leaves held edges at the onset itself, to rounding: a thousandth of the way
    # back counts as there.
    low_onset = low + (BOUND_ONSET + 1e-3) * (1.0 - low)
    high_onset = high - (BOUND_ONSET + 1e-3) * (high - 1.0)
    edges, ratio = _edge_arrays(before, after, table)
    held_edges = edges[(ratio <= low_onset) | (ratio >= high_onset)]
    if not len(held_edges):
        return np.zeros(0, dtype=np.int64)
    # A corner with a held edge cannot move freely, whichever face the edge is of.
    held_vertex = np.zeros(len(before), dtype=bool)
    held_vertex[held_edges.ravel()] = True
    above = np.asarray(values) > tolerance
    out = np.zeros(table.count, dtype=bool)
    for _, where, corners in table.groups:
        out[where] = above[where] & held_vertex[corners].any(axis=1)
    return np.flatnonzero(out)
