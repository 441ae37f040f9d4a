"""The ``quadlevel`` command: planarize a mesh file, or make a demo.

Exit status: 0 on success, 1 when a file or the run fails (one line on stderr), 2 for
bad usage, 3 with ``--strict`` when the result is above the tolerance, 130 when
interrupted with Ctrl-C. The output is written under a temporary
name beside its target and renamed when complete, so a failed or interrupted run
leaves no partial file; the output may name the input file, which is then replaced
only by a complete result. Warnings are one line each on stderr (none with ``--quiet``,
which prints nothing but errors); ``--verbose`` adds the optimiser's progress lines on
stdout, green only when stdout is a terminal.
"""

from __future__ import annotations

import argparse
import contextlib
import logging
import math
import sys
import warnings
from collections.abc import Iterator, Sequence
from pathlib import Path
from typing import TYPE_CHECKING, Any, NoReturn

import numpy as np

from ._words import counted

if TYPE_CHECKING:
    from .io import MeshFile

PROG = "quadlevel"
DEMO_FOLDER = "quadlevel-demo"
# The demo's surface: a few thousand quads, fixed so that every demo looks the same.
DEMO_GRID = (50, 40)
DEMO_SEED = 7
NORMAL_MODES = ("recompute", "keep", "drop")
# Exit status of a run that ends above the tolerance under --strict.
STRICT_STATUS = 3


class _Failure(Exception):
    """A failure whose message is complete as it stands (exit status 1)."""


class _Parser(argparse.ArgumentParser):
    """An argument parser whose usage errors are one line on stderr."""

    def error(self, message: str) -> NoReturn:
        self.exit(2, f"{self.prog}: error: {message} (see '{self.prog} --help')\n")


def _count(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected a whole number, got '{text}'") from None
    if not 0 <= value <= 2**31 - 1:
        raise argparse.ArgumentTypeError(f"expected a whole number >= 0, got '{text}'")
    return value


def _amount(text: str) -> float:
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected a number, got '{text}'") from None
    if not math.isfinite(value) or value < 0:
        raise argparse.ArgumentTypeError(f"expected a finite number >= 0, got '{text}'")
    return value


def _tolerance(text: str) -> float:
    from ._api import check_tolerance

    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected a number, got '{text}'") from None
    try:
        return check_tolerance(value)
    except ValueError as exc:  # the rule of every front-end, in its words
        raise argparse.ArgumentTypeError(str(exc)) from None


def _positive(text: str) -> float:
    value = _amount(text)
    if not value > 0:
        raise argparse.ArgumentTypeError(f"expected a number > 0, got '{text}'")
    return value


def _add_settings(parser: argparse.ArgumentParser) -> None:
    from ._api import BOUNDARY_MODES, CLOSENESS_MODES, DEFAULT_METHOD, DEFAULT_TOLERANCE, METHODS

    group = parser.add_argument_group("optimisation settings")
    group.add_argument(
        "--method",
        choices=METHODS,
        default=None,
        help=f"the engine: fast (Gauss-Newton steps, never collapses an edge) or reference "
        f"(the native run with exact Hessians, slow); default {DEFAULT_METHOD}",
    )
    group.add_argument(
        "--tolerance",
        type=_tolerance,
        default=None,
        metavar="T",
        help=f"target largest face planarity (default {DEFAULT_TOLERANCE:g}, none when "
        "--max-deviation is given); either engine stops after the first round that meets it, "
        "0 runs the whole schedule; a run that ends above it warns",
    )
    group.add_argument(
        "--max-deviation",
        type=_positive,
        default=None,
        metavar="D",
        help="fast engine: the largest distance between the diagonal lines of any face, in "
        "the mesh's units (a fabrication tolerance); the run stops once this and any "
        "--tolerance hold",
    )
    group.add_argument(
        "--strict",
        action="store_true",
        help="exit with status 3 when the result is above the tolerance or --max-deviation",
    )
    design = parser.add_argument_group(
        "keeping the design (fast engine)",
        "What holds the vertices while the faces are made planar.",
    )
    design.add_argument(
        "--closeness",
        choices=CLOSENESS_MODES,
        default="vertices",
        help="hold every vertex near its input point (vertices, default) or near the input "
        "surface, along which it may slide (surface)",
    )
    design.add_argument(
        "--boundary",
        choices=BOUNDARY_MODES,
        default="free",
        help="the open boundary: held like the other vertices (free, default), kept on the "
        "input's boundary polyline with its corners in place (slide), or fixed",
    )
    design.add_argument(
        "--fairness",
        type=_amount,
        default=0.0,
        metavar="F",
        help="weight of a smoothness term relative to the closeness (default 0: none; 1 is strong)",
    )
    group.add_argument(
        "--rounds",
        "--optimization-rounds",
        dest="optimization_rounds",
        type=_count,
        metavar="N",
        help="rounds of the closeness-weight schedule (default 100)",
    )
    group.add_argument(
        "--max-iterations",
        type=_count,
        metavar="N",
        help="largest number of Newton iterations per round (default 100)",
    )
    group.add_argument(
        "--closeness-weight",
        type=_amount,
        metavar="W",
        help="closeness weight of the first round (default 10)",
    )
    group.add_argument(
        "--min-closeness-weight",
        type=_amount,
        metavar="W",
        help="closeness weight of the last round; 0 ends at weight 0 (default 0)",
    )
    for flag in ("--projection-eps", "--w-identity", "--convergence-eps"):
        group.add_argument(flag, type=_amount, metavar="EPS", help="(default 1e-16)")
    group.add_argument(
        "--threads",
        type=_count,
        metavar="N",
        help="threads for the energy evaluation; 0 means every core (default: up to 8)",
    )
    group.add_argument(
        "--verbose",
        action="store_true",
        default=None,
        help="print the optimiser's own progress lines on standard output",
    )


_SETTING_DESTS = (
    "optimization_rounds",
    "max_iterations",
    "closeness_weight",
    "min_closeness_weight",
    "projection_eps",
    "w_identity",
    "convergence_eps",
    "verbose",
    "threads",
)


def _overrides(args: argparse.Namespace) -> dict[str, Any]:
    return {name: getattr(args, name) for name in _SETTING_DESTS if getattr(args, name) is not None}


def _design(args: argparse.Namespace) -> dict[str, Any]:
    """The run's tolerance, its bound in model units and what holds the vertices."""
    return {
        "tolerance": args.tolerance,
        "max_deviation": args.max_deviation,
        "closeness": args.closeness,
        "boundary": args.boundary,
        "fairness": args.fairness,
    }


def build_parser() -> argparse.ArgumentParser:
    """The parser of ``quadlevel INPUT -o OUTPUT [options]``."""
    from . import __version__

    parser = _Parser(
        prog=PROG,
        usage=f"{PROG} INPUT -o OUTPUT [options]\n       {PROG} demo [FOLDER] [options]",
        description=(
            "Make the faces of a polygon mesh planar while keeping every vertex close "
            "to where it was. Reads and writes OBJ, OFF and PLY (by file extension)."
        ),
        epilog=(
            f"'{PROG} demo [FOLDER]' writes a worked example into FOLDER (default "
            f"{DEMO_FOLDER}); a mesh file named 'demo' can be given as ./demo or after --. "
            "OUTPUT is written to a temporary file and renamed when complete, so it may "
            "be the input file itself. An OUTPUT of the input's format is a copy of the "
            "input with the new positions: texture coordinates, normals, groups, "
            "materials, colours, comments and other data are kept. Exit status: 0 "
            f"success, 1 error, 2 bad usage, {STRICT_STATUS} with --strict when the result is "
            "above the tolerance, 130 interrupted."
        ),
        allow_abbrev=False,
    )
    parser.add_argument("input", metavar="INPUT", help="mesh file to planarize")
    parser.add_argument("-o", "--output", required=True, metavar="OUTPUT", help="file to write")
    _add_settings(parser)
    fixing = parser.add_argument_group("fixed vertices")
    fixing.add_argument(
        "--fix-boundary",
        action="store_true",
        help="keep every vertex on an open boundary (an edge of only one face) in place",
    )
    fixing.add_argument(
        "--fix",
        metavar="FILE",
        help="keep the vertices listed in FILE in place (one index per line, counted as "
        "--fix-base says; blank lines and # comments allowed)",
    )
    fixing.add_argument(
        "--fix-base",
        type=int,
        choices=(0, 1),
        default=0,
        help="the number of the first vertex in the --fix FILE: 0 (default, as OFF, PLY "
        "and Python count) or 1 (as OBJ counts)",
    )
    output = parser.add_argument_group("output")
    output.add_argument("--report", action="store_true", help="print a before/after table")
    output.add_argument(
        "--plot",
        metavar="PNG",
        help="save a picture of the mesh before and after, coloured by planarity on one "
        "log scale with the tolerance marked, a histogram of the planarity before and "
        "after, and a view of how far the vertices moved",
    )
    output.add_argument(
        "--normals",
        choices=NORMAL_MODES,
        default="recompute",
        help="vertex normals of the input (OBJ vn, PLY nx ny nz) where vertices moved: "
        "recompute them (default), keep them as they were, or drop them all",
    )
    output.add_argument(
        "--binary",
        action="store_true",
        help="write a PLY OUTPUT as binary_little_endian (default: the input's layout "
        "for a PLY input, else ASCII)",
    )
    output.add_argument(
        "--quiet", action="store_true", help="print nothing but errors (no warnings, no progress)"
    )
    parser.add_argument("--version", action="version", version=f"{PROG} {__version__}")
    return parser


def build_demo_parser() -> argparse.ArgumentParser:
    """The parser of ``quadlevel demo [FOLDER] [options]``."""
    parser = _Parser(
        prog=f"{PROG} demo",
        description=(
            "Planarize a noisy freeform quad grid of "
            f"{DEMO_GRID[0]} x {DEMO_GRID[1]} quads and write input.obj, planarized.obj, "
            "report.txt and planarity.png into FOLDER. The report sets the run beside one of "
            "the other engine on the same mesh."
        ),
        allow_abbrev=False,
    )
    parser.add_argument(
        "folder",
        nargs="?",
        default=DEMO_FOLDER,
        metavar="FOLDER",
        help=f"where to write the files (default {DEMO_FOLDER}; created if missing)",
    )
    _add_settings(parser)
    parser.add_argument(
        "--no-compare",
        dest="compare",
        action="store_false",
        help="skip the run of the other engine beside the demo's (the reference engine takes "
        "minutes on this mesh)",
    )
    parser.add_argument(
        "--quiet", action="store_true", help="print nothing but errors (no warnings, no progress)"
    )
    return parser


def _first_positional(argv: Sequence[str], parser: argparse.ArgumentParser) -> int | None:
    """Index of the first positional argument before any ``--``, skipping options."""
    options = parser._option_string_actions
    i = 0
    while i < len(argv):
        token = argv[i]
        if token == "--":
            return None  # everything after it is positional, so 'demo' is a file name
        if token.startswith("-") and token != "-":
            action = options.get(token)
            if "=" not in token and action is not None and action.nargs != 0:
                i += 1  # the option's value
            i += 1
            continue
        return i
    return None


def _one_line(message: object) -> str:
    return " ".join(str(message).split())


def _error(message: object) -> int:
    print(f"{PROG}: error: {_one_line(message)}", file=sys.stderr)
    return 1


class _InfoLines(logging.Handler):
    """The native run's progress lines on stdout, green when stdout is a terminal."""

    def __init__(self) -> None:
        super().__init__(logging.INFO)
        self.addFilter(lambda record: record.levelno == logging.INFO)

    def emit(self, record: logging.LogRecord) -> None:
        stream = sys.stdout
        text = record.getMessage()
        if stream.isatty():
            text = f"\033[32m{text}\033[0m"
        stream.write(text + "\n")
        stream.flush()


def _show_warning(message, category, filename, lineno, file=None, line=None) -> None:
    print(f"{PROG}: warning: {_one_line(message)}", file=sys.stderr)


@contextlib.contextmanager
def _console(quiet: bool, verbose: bool) -> Iterator[None]:
    """What the run may print: with ``quiet`` nothing but errors; by default each warning
    as one line on stderr; with ``verbose`` also the native progress lines on stdout."""
    logger = logging.getLogger("quadlevel")
    handler = _InfoLines() if verbose and not quiet else None
    level = logger.level
    with warnings.catch_warnings():
        if quiet:
            warnings.simplefilter("ignore")
        warnings.showwarning = _show_warning
        if handler is not None:
            logger.addHandler(handler)
            logger.setLevel(logging.INFO)
        try:
            yield
        finally:
            if handler is not None:
                logger.removeHandler(handler)
                logger.setLevel(level)


def _progress(quiet: bool) -> bool | None:
    return True if not quiet and sys.stderr.isatty() else None


def _read_fixed(path: str, n: int, base: int) -> list[int]:
    try:
        text = Path(path).read_text(encoding="utf-8", errors="replace")
    except FileNotFoundError:
        raise ValueError(f"{path}: no such file") from None
    except OSError as exc:
        raise ValueError(f"{path}: cannot read: {exc.strerror or exc}") from None
    indices = []
    for number, line in enumerate(text.splitlines(), start=1):
        entry = line.split("#", 1)[0].strip()
        if not entry:
            continue
        try:
            if "_" in entry:  # int() reads "1_0" as 10
                raise ValueError(entry)
            index = int(entry)
        except ValueError:
            raise ValueError(f"{path}: line {number}: not a vertex index: '{entry}'") from None
        if not base <= index < n + base:
            raise ValueError(
                f"{path}: line {number}: vertex {index} does not exist (the mesh has "
                f"{counted(n, 'vertex', 'vertices')}, {base} to {n - 1 + base} as --fix-base "
                f"{base} counts)"
            )
        indices.append(index - base)
    return indices


def _check_output(path: Path, kind: str) -> None:
    """Refuse, before the run, an output that could not be written or must not be."""
    from ._files import UnsafeTargetError, check_target

    try:
        check_target(path)
    except IsADirectoryError:
        raise ValueError(f"{path}: is a folder; the {kind} needs a file name") from None
    except FileNotFoundError:
        raise ValueError(f"{path}: the folder for the {kind} does not exist") from None
    except UnsafeTargetError as exc:
        raise ValueError(f"{path}: {exc.strerror}") from None
    except OSError as exc:
        raise ValueError(f"{path}: cannot write the {kind}: {exc.strerror or exc}") from None


def _at(mesh: MeshFile, line: int | None) -> str:
    return f"{mesh.path}: line {line}: " if line is not None else f"{mesh.path}: "


def _check_mesh(mesh: MeshFile) -> None:
    """Refuse what the run would refuse, naming vertices and faces as the file counts them."""
    from ._hosts import first_short_edge, short_edge_message

    vertices = mesh.vertices
    bad = ~np.isfinite(vertices).all(axis=1)
    if bad.any():
        i = int(np.flatnonzero(bad)[0])
        such = counted(int(bad.sum()), "such vertex", "such vertices")
        raise _Failure(
            f"{_at(mesh, mesh.vertex_line(i))}vertex {mesh.vertex_number(i)} has a non-finite "
            f"coordinate {vertices[i].tolist()} ({such})"
        )
    short = first_short_edge(vertices, mesh.faces)
    if short is not None:
        f, a, b, length = short
        message = short_edge_message(
            vertices, mesh.face_number(f), mesh.vertex_number(a), mesh.vertex_number(b), length
        )
        raise _Failure(f"{_at(mesh, mesh.face_line(f))}{message}")


def _write_result(args: argparse.Namespace, out: Path, mesh: MeshFile, positions) -> None:
    """Write the result into a copy of the input, telling what was left out."""
    from .io import MeshFileWarning, write_mesh

    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always", MeshFileWarning)
        write_mesh(
            out,
            positions,
            mesh.faces,
            source=mesh,
            normals=args.normals,
            ply_format="binary_little_endian" if args.binary else None,
        )
    for warning in caught:
        if issubclass(warning.category, MeshFileWarning):
            if not args.quiet:
                print(f"{PROG}: note: {_one_line(warning.message)}", file=sys.stderr)
        else:
            warnings.showwarning(
                warning.message, warning.category, warning.filename, warning.lineno
            )


def _run_file(args: argparse.Namespace, parser: argparse.ArgumentParser) -> int:
    from ._api import planarize_with_report
    from .io import MESH_FORMATS
    from .planarity import boundary_vertices

    out = Path(args.output)
    if out.is_dir():  # before its name: a folder has no format to complain about
        _check_output(out, "output")
    if out.suffix.lower() not in MESH_FORMATS:
        return _error(f"{out}: unknown output format; use one of {', '.join(MESH_FORMATS)}")
    if args.binary and out.suffix.lower() != ".ply":
        parser.error(f"--binary writes PLY files only, but OUTPUT is {out}")
    plot = None
    if args.plot:
        plot = _load_plot()
        if plot is None:
            return _error(_matplotlib_missing())
        _check_output(Path(args.plot), "picture")
    _check_output(out, "output")

    from .io import MeshFile

    mesh = MeshFile.read(args.input)
    vertices, faces = mesh.vertices, mesh.faces
    _check_mesh(mesh)
    fixed: set[int] = set()
    if args.fix_boundary:
        fixed.update(boundary_vertices(faces, len(vertices)).tolist())
    if args.fix:
        fixed.update(_read_fixed(args.fix, len(vertices), args.fix_base))
    try:
        positions, report = planarize_with_report(
            vertices,
            faces,
            np.array(sorted(fixed), dtype=np.int64),
            method=args.method,
            progress=_progress(args.quiet),
            **_design(args),
            **_overrides(args),
        )
    except ValueError as exc:  # the mesh read fine but cannot be planarized as it is
        raise _Failure(f"{args.input}: {exc}") from None
    except RuntimeError as exc:
        raise _Failure(f"{args.input}: planarization failed: {exc}") from None
    if report.polygons == 0 and not args.quiet:
        print(
            f"{PROG}: note: {args.input}: nothing to planarize: no face has four or more "
            "corners (a triangle is always planar); the output is the input unchanged",
            file=sys.stderr,
        )
    _write_result(args, out, mesh, positions)
    if plot is not None:
        plot(
            args.plot,
            vertices,
            positions,
            faces,
            title=Path(args.input).name,
            tolerance=report.tolerance,
            surface=report.closeness == "surface",
        )
    if args.report:
        print(report)
    if not args.quiet:
        print(
            f"wrote {out}: largest planarity {report.before.max:.3e} -> "
            f"{report.after.max:.3e} in {report.seconds:.2f} s ({report.method} engine)"
        )
        if plot is not None:
            print(f"wrote {args.plot}")
    return _status(args, report)


def _status(args: argparse.Namespace, report) -> int:
    """0, or 3 with --strict when the result is above the tolerance (the warning said so)."""
    reached = report.tolerance_reached and report.max_deviation_reached
    return STRICT_STATUS if args.strict and not reached else 0


def _load_plot():
    try:
        import matplotlib  # noqa: F401
    except ImportError:
        return None
    from .plot import plot_planarity

    return plot_planarity


def _matplotlib_missing() -> str:
    from .plot import MATPLOTLIB_MISSING

    return MATPLOTLIB_MISSING


def _write_text(path: Path, text: str) -> None:
    from ._files import replace_file

    replace_file(path, lambda handle: handle.write(text.encode("utf-8")))


def _run_demo(args: argparse.Namespace) -> int:
    from ._api import planarize_with_report
    from .io import write_mesh
    from .surfaces import noisy_surface

    folder = Path(args.folder)
    try:
        folder.mkdir(parents=True, exist_ok=True)
    except OSError as exc:
        return _error(f"{folder}: cannot make the demo folder: {exc.strerror or exc}")
    vertices, faces = noisy_surface(*DEMO_GRID, seed=DEMO_SEED)
    write_mesh(folder / "input.obj", vertices, faces)
    positions, report = planarize_with_report(
        vertices,
        faces,
        method=args.method,
        progress=_progress(args.quiet),
        **_design(args),
        **_overrides(args),
    )
    write_mesh(folder / "planarized.obj", positions, faces)
    # The run's own files first, so that stopping the comparison below loses nothing.
    text = str(report) + "\n"
    _write_text(folder / "report.txt", text)
    plot = _load_plot()
    if plot is not None:
        plot(
            folder / "planarity.png",
            vertices,
            positions,
            faces,
            title="quadlevel demo",
            tolerance=report.tolerance,
            surface=report.closeness == "surface",
        )
    elif not args.quiet:
        print(f"{PROG}: skipped planarity.png: matplotlib is not installed", file=sys.stderr)
    if args.compare:
        # The other engine on the same mesh, for the table of both side by side.
        from ._api import METHODS
        from .report import side_by_side

        other = next(m for m in METHODS if m != report.method)
        if not args.quiet:
            slow = " (this takes minutes" if other == "reference" else " (this takes seconds"
            print(
                f"{PROG}: wrote the demo files to {folder}; now running the {other} engine "
                f"on the same mesh to compare{slow}; --no-compare skips it, Ctrl-C stops it "
                "and keeps the files)",
                file=sys.stderr,
            )
        # The reference engine knows only the reference energy: it runs without the
        # design settings.
        compared = _design(args) if other == "fast" else {"tolerance": args.tolerance}
        try:
            _, other_report = planarize_with_report(
                vertices,
                faces,
                method=other,
                progress=_progress(args.quiet),
                **compared,
                **_overrides(args),
            )
        except KeyboardInterrupt:
            print(
                f"{PROG}: interrupted the comparison; the demo files are in {folder.resolve()}",
                file=sys.stderr,
            )
            return 130
        comparison = side_by_side([report, other_report])
        text += "\nBoth engines on this mesh:\n\n" + comparison + "\n"
        _write_text(folder / "report.txt", text)
    if not args.quiet:
        print(text, end="")
        print()
        print(f"demo files written to {folder.resolve()}")
    return _status(args, report)


def _check_quiet_verbose(parser: argparse.ArgumentParser, args: argparse.Namespace) -> None:
    if args.quiet and args.verbose:
        parser.error("--quiet and --verbose exclude each other")


def main(argv: Sequence[str] | None = None) -> int:
    """Run the command line tool.

    Parameters
    ----------
    argv : sequence of str, optional
        Arguments without the program name; ``sys.argv[1:]`` by default.

    Returns
    -------
    int
        The exit status (argparse exits by itself with status 2 on bad usage).
    """
    argv = list(sys.argv[1:] if argv is None else argv)
    parser = build_parser()
    first = _first_positional(argv, parser)
    try:
        if first is not None and argv[first] == "demo":
            demo_parser = build_demo_parser()
            args = demo_parser.parse_args(argv[:first] + argv[first + 1 :])
            _check_quiet_verbose(demo_parser, args)
            with _console(args.quiet, bool(args.verbose)):
                return _run_demo(args)
        args = parser.parse_args(argv)
        _check_quiet_verbose(parser, args)
        with _console(args.quiet, bool(args.verbose)):
            return _run_file(args, parser)
    except _Failure as exc:
        return _error(exc)
    except KeyboardInterrupt:
        print(f"{PROG}: interrupted", file=sys.stderr)
        return 130
    except RuntimeError as exc:
        return _error(f"planarization failed: {exc}")
    except (ValueError, TypeError, OSError) as exc:
        # MeshFileError is a ValueError; its text already names the file.
        return _error(exc)
    except Exception as exc:  # a last guard: one line instead of a traceback
        return _error(f"unexpected {type(exc).__name__}: {exc}")
