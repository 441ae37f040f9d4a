"""Quadlevel: A small geometry processing package for mesh planarization written in C++."""

from collections.abc import Callable, Sequence
from typing import Literal

import numpy as np
import numpy.typing as npt

class QuadlevelSettings:
    optimization_rounds: int
    max_iterations: int
    closeness_weight: float
    min_closeness_weight: float
    verbose: bool
    projection_eps: float
    w_identity: float
    convergence_eps: float
    def __init__(self) -> None: ...

class Diagnostic:
    """One console line of a run, as planarize_array hands it over."""

    @property
    def kind(self) -> Literal["error", "warning", "info"]: ...
    @property
    def message(self) -> str: ...
    @property
    def function(self) -> str: ...
    @property
    def line(self) -> int: ...
    @property
    def file(self) -> str: ...
    def console_line(self) -> str:
        """The line as the native quadlevel function writes it, with colour and location."""

def quadlevel(
    arg0: Sequence[npt.ArrayLike],
    arg1: Sequence[Sequence[int]],
    arg2: Sequence[int],
    arg3: QuadlevelSettings,
    /,
) -> list[npt.NDArray[np.float64]]:
    """Continuous optimization that makes quad faces planar with minimal geometric loss."""

def planarize_array(
    vertices: npt.NDArray[np.float64],
    faces: Sequence[Sequence[int]] | npt.NDArray[np.integer],
    fixed: Sequence[int] | npt.NDArray[np.integer],
    settings: QuadlevelSettings,
    progress: Callable[..., object] | None = None,
    *,
    with_iterations: bool = False,
    with_positions: bool = False,
    return_iterations: bool = False,
    threads: int = 1,
    diagnostics: Callable[[Diagnostic], object] | None = None,
) -> npt.NDArray[np.float64] | tuple[npt.NDArray[np.float64], int]:
    """Planarize a mesh given as NumPy arrays; the same run as ``quadlevel``.

    The run releases the interpreter lock; every console line goes to ``diagnostics``
    (default: the ``quadlevel`` logger and ``warnings.warn``) instead of standard output.

    ``progress(round, rounds, energy, weight)`` is called after every round, followed by
    the round's Newton iteration count when ``with_iterations`` is true and the current
    (n, 3) positions when ``with_positions`` is true;
    ``return_iterations`` makes the result ``(positions, newton_iterations)``;
    ``threads`` evaluates the energy's elements on that many threads (0: every core), with
    the same result to the last bit.
    """

def planarize_fast_array(
    vertices: npt.NDArray[np.float64],
    faces: Sequence[Sequence[int]] | npt.NDArray[np.integer],
    fixed: Sequence[int] | npt.NDArray[np.integer] | None,
    settings: QuadlevelSettings,
    progress: Callable[..., object] | None = None,
    *,
    tolerance: float = 1e-6,
    hessian: Literal["gauss-newton", "exact"] = "gauss-newton",
    with_iterations: bool = False,
    with_positions: bool = False,
    threads: int = 1,
    diagnostics: Callable[[Diagnostic], object] | None = None,
    schedule: dict[str, float | int | bool] = ...,
) -> tuple[npt.NDArray[np.float64], dict[str, object]]:
    """Planarize a mesh with the fast engine; arguments as for ``planarize_array``.

    It stops as soon as the largest face planarity is at most ``tolerance`` (0: runs its
    whole schedule) and returns ``(positions, info)``: rounds, settled round, Newton
    iterations, shifted factorisations, planarity before and after, whether the tolerance
    was reached, whether the most planar state was kept, and a per-phase ``profile``.
    """
