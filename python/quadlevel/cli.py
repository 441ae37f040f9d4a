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
import sys
import warnings
from collections.abc import Iterator, Sequence
from pathlib import Path
from typing import TYPE_CHECKING

import numpy as np

from ._cli_common import (
    _GROUPS,
    DEMO_FOLDER,
    NORMAL_MODES,
    PROG,
    STRICT_STATUS,
    _add_options,
    _add_strict,
    _checked,
    _error,
    _Failure,
    _given,
    _load_plot,
    _matplotlib_missing,
    _one_line,
    _Parser,
    _progress,
    _say,
    _silence,
    _status,
    _Stdout,
)
from ._words import counted

if TYPE_CHECKING:
    from .io import MeshFile
    from .options import Options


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
    groups = _add_options(parser, ("run", "design", "settings", "fixed"))
    _add_strict(groups[_GROUPS["run"]])
    fixing = groups[_GROUPS["fixed"]]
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
        "--html",
        metavar="FILE",
        help="save an interactive 3-D view of the mesh before and after as one HTML file "
        "that needs no network: turn, zoom, colour by planarity, vertex move, distance to "
        "the input surface or edge length change, a face's values on hover",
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


class _InfoLines(logging.Handler):
    """The native run's progress lines on stdout, green when stdout is a terminal."""

    def __init__(self) -> None:
        super().__init__(logging.INFO)
        self.addFilter(lambda record: record.levelno == logging.INFO)

    def emit(self, record: logging.LogRecord) -> None:
        text = record.getMessage()
        stream = sys.stdout
        if stream is not None and not getattr(stream, "closed", False) and stream.isatty():
            text = f"\033[32m{text}\033[0m"
        # A console that fails (a closed pipe) must not end the run: the mesh is written.
        _Stdout.write(text + "\n")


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


def _run_file(args: argparse.Namespace, parser: argparse.ArgumentParser, opts: Options) -> int:
    from ._api import run_with_report
    from .io import MESH_FORMATS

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
        from .plot import picture_format

        try:
            picture_format(args.plot)
        except ValueError as exc:
            parser.error(str(exc))
        _check_output(Path(args.plot), "picture")
    if args.html:
        _check_output(Path(args.html), "view")
    _check_output(out, "output")

    from .io import MeshFile

    mesh = MeshFile.read(args.input)
    vertices, faces = mesh.vertices, mesh.faces
    _check_mesh(mesh)
    fixed: list[int] = []
    if args.fix:
        fixed = _read_fixed(args.fix, len(vertices), args.fix_base)
    try:
        # --fix-boundary is in the checked options: the run keeps the open boundary.
        result = run_with_report(
            vertices,
            faces,
            np.array(sorted(set(fixed)), dtype=np.int64),
            opts,
            progress=_progress(args.quiet),
        )
    except ValueError as exc:  # the mesh read fine but cannot be planarized as it is
        raise _Failure(f"{args.input}: {exc}") from None
    except RuntimeError as exc:
        raise _Failure(f"{args.input}: planarization failed: {exc}") from None
    positions, report = result.positions, result.report
    if report.polygons == 0 and not args.quiet:
        print(
            f"{PROG}: note: {args.input}: nothing to planarize: no face has four or more "
            "corners (a triangle is always planar); the output is the input unchanged",
            file=sys.stderr,
        )
    _write_result(args, out, mesh, positions)
    if plot is not None:
        try:
            plot(
                args.plot,
                vertices,
                positions,
                faces,
                title=Path(args.input).name,
                tolerance=report.tolerance,
                surface=report.closeness == "surface",
            )
        except OSError as exc:
            # The mesh is written already: say so, and which file failed.
            raise _Failure(
                f"{args.plot}: the picture could not be written ({exc.strerror or exc}); "
                f"{out} was written"
            ) from None
    if args.html:
        try:
            report.to_html(args.html, title=Path(args.input).name)
        except OSError as exc:
            raise _Failure(
                f"{args.html}: the view could not be written ({exc.strerror or exc}); "
                f"{out} was written"
            ) from None
    if args.report:
        _say(report)
    if not args.quiet:
        _say(
            f"wrote {out}: largest planarity {report.before.max:.3e} -> "
            f"{report.after.max:.3e} in {report.seconds:.2f} s ({report.method} engine)"
        )
        if plot is not None:
            _say(f"wrote {args.plot}")
        if args.html:
            _say(f"wrote {args.html}")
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
    _Stdout.reset()
    try:
        status = _main(argv)
    except SystemExit as exc:
        # --help and --version print and exit 0: that too fails if their text does not
        # reach standard output.
        if exc.code in (0, None) and _stdout_failed():
            raise SystemExit(1) from None
        raise
    return max(status, 1) if _stdout_failed() else status


def _stdout_failed() -> bool:
    """Flush standard output and say (on stderr) whether anything written to it was lost.

    What went to standard output is complete only once it is flushed: a full disk or a
    closed pipe shows here at the latest. The output file, if any, is written by then."""
    if _Stdout.failed is None and sys.stdout is not None:
        try:
            sys.stdout.flush()
        except OSError as exc:
            _Stdout.failed = exc
            _silence(sys.stdout)
    exc = _Stdout.failed
    if exc is None:
        return False
    _error(
        f"standard output could not be written ({exc.strerror or exc}); the output file, if "
        "any, was written"
    )
    return True


def _main(argv: Sequence[str] | None) -> int:
    argv = list(sys.argv[1:] if argv is None else argv)
    parser = build_parser()
    first = _first_positional(argv, parser)
    try:
        if first is not None and argv[first] == "demo":
            from ._demo import build_demo_parser, run_demo

            demo_parser = build_demo_parser()
            args = demo_parser.parse_args(argv[:first] + argv[first + 1 :])
            _check_quiet_verbose(demo_parser, args)
            given = _given(args)
            opts = _checked(demo_parser, given)
            with _console(args.quiet, bool(args.verbose)):
                return run_demo(args, given, opts)
        args = parser.parse_args(argv)
        _check_quiet_verbose(parser, args)
        # Every option is checked before any file is read.
        opts = _checked(parser, _given(args))
        with _console(args.quiet, bool(args.verbose)):
            return _run_file(args, parser, opts)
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
