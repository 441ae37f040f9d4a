"""``quadlevel demo [FOLDER]``: planarize a noisy freeform grid and write a worked example.

The demo's files are input.obj, planarized.obj, report.txt and planarity.png; the report
sets the run beside one of the other engine on the same mesh. Its options are the
command line's, made from the same table and checked the same way before it runs.
"""

from __future__ import annotations

import argparse
import sys
from pathlib import Path
from typing import Any

from ._cli_common import (
    _GROUPS,
    DEMO_FOLDER,
    PROG,
    _add_options,
    _add_strict,
    _error,
    _load_plot,
    _Parser,
    _progress,
    _say,
    _status,
)
from .options import Options

__all__ = ["DEMO_GRID", "DEMO_SEED", "build_demo_parser", "run_demo"]

# The demo's surface: a few thousand quads, fixed so that every demo looks the same.
DEMO_GRID = (50, 40)
DEMO_SEED = 7
# The fast engine's design options: the reference engine of the comparison runs without.
_DESIGN = ("closeness", "boundary", "fairness", "max_deviation")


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
    groups = _add_options(parser)
    _add_strict(groups[_GROUPS["run"]])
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


def _write_text(path: Path, text: str) -> None:
    from ._files import replace_file

    replace_file(path, lambda handle: handle.write(text.encode("utf-8")))


def run_demo(args: argparse.Namespace, given: dict[str, Any], opts: Options) -> int:
    """Write the demo's files; ``given`` are the options as typed, ``opts`` them checked."""
    from ._api import run_options, run_with_report
    from .io import write_mesh
    from .options import CLI, ENGINES
    from .report import side_by_side
    from .surfaces import noisy_surface

    folder = Path(args.folder)
    try:
        folder.mkdir(parents=True, exist_ok=True)
    except OSError as exc:
        return _error(f"{folder}: cannot make the demo folder: {exc.strerror or exc}")
    vertices, faces = noisy_surface(*DEMO_GRID, seed=DEMO_SEED)
    write_mesh(folder / "input.obj", vertices, faces)
    result = run_with_report(vertices, faces, None, opts, progress=_progress(args.quiet))
    positions, report = result.positions, result.report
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
        other = next(m for m in ENGINES if m != report.method)
        if not args.quiet:
            slow = " (this takes minutes" if other == "reference" else " (this takes seconds"
            print(
                f"{PROG}: wrote the demo files to {folder}; now running the {other} engine "
                f"on the same mesh to compare{slow}; --no-compare skips it, Ctrl-C stops it "
                "and keeps the files)",
                file=sys.stderr,
            )
        # The reference engine knows only the reference energy: it runs without the
        # design options.
        compared = {**given, "method": other}
        if other == "reference":
            compared = {k: v for k, v in compared.items() if k not in _DESIGN}
        try:
            other_result = run_with_report(
                vertices,
                faces,
                None,
                run_options(spell=CLI, **compared),
                progress=_progress(args.quiet),
            )
        except KeyboardInterrupt:
            # The demo's own files were complete before the comparison began: stopping it
            # is a choice the demo offers, not a failure.
            other_result = None
            print(
                f"{PROG}: note: stopped the comparison (Ctrl-C); the demo files are complete "
                f"in {folder.resolve()}",
                file=sys.stderr,
            )
        if other_result is not None:
            comparison = side_by_side([report, other_result.report])
            text += "\nBoth engines on this mesh:\n\n" + comparison + "\n"
            _write_text(folder / "report.txt", text)
    if not args.quiet:
        _say(text, end="")
        _say()
        _say(f"demo files written to {folder.resolve()}")
    return _status(args, report)
