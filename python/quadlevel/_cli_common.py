"""What the ``quadlevel`` command and its demo share: the parser, the options table's
flags, the console helpers and the exit statuses."""

from __future__ import annotations

import argparse
import errno
import os
import re
import sys
from typing import TYPE_CHECKING, Any, NoReturn

if TYPE_CHECKING:
    from .options import Option, Options

PROG = "quadlevel"
DEMO_FOLDER = "quadlevel-demo"
NORMAL_MODES = ("recompute", "keep", "drop")
# Exit status of a run that ends above the tolerance under --strict.
STRICT_STATUS = 3


class _Failure(Exception):
    """A failure whose message is complete as it stands (exit status 1)."""


class _Parser(argparse.ArgumentParser):
    """An argument parser whose usage errors are one line on stderr."""

    def _print_message(self, message: str, file: Any = None) -> None:
        # argparse drops a failed write; help and version text on standard output go
        # through _Stdout, so that a full disk or a closed pipe is an error.
        if not message:
            return
        if file is None or file is sys.stdout:
            _Stdout.write(message)
            return
        try:
            file.write(message)
        except (AttributeError, OSError):
            pass

    def error(self, message: str) -> NoReturn:
        self.exit(2, f"{self.prog}: error: {message} (see '{self.prog} --help')\n")

    def parse_args(self, args=None, namespace=None):  # type: ignore[override]
        """Parse, naming an unknown flag as the options table names an unknown option: with
        the closest flag there is, and every flag."""
        from .options import unknown_option_message

        parsed, extras = self.parse_known_args(args, namespace)
        unknown = [
            token.split("=", 1)[0]
            for token in extras
            if token.startswith("-")
            and token != "-"
            and not isinstance(_number(token), (int, float))
        ]
        if unknown:
            flags = [
                flag
                for action in self._actions
                for flag in action.option_strings
                if flag.startswith("--")
            ]
            self.error(unknown_option_message(unknown, "cli", valid=flags))
        if extras:
            self.error(f"unrecognized arguments: {' '.join(extras)}")
        return parsed


def _number(text: str) -> object:
    """A flag's text as a number (a whole number where it is one). Text that is no number
    stays text, for the options table to refuse in its own words."""
    try:
        return int(text)
    except ValueError:
        pass
    try:
        return float(text)
    except ValueError:
        return text


def _cli_help(opt: Option) -> str:
    """The table's help with other options spelt as flags, and the default."""
    from .options import OPTIONS

    text = opt.help
    for other in OPTIONS:
        if other.name != opt.name and "_" in other.name:
            text = re.sub(rf"\b{other.name}\b", other.flag, text)
    text = re.sub(r"\bNone: ", "not given: ", text).replace(". not given", ". Not given")
    if opt.default is not None and opt.kind != "flag":
        text += (
            f" (default {opt.default:g})" if opt.kind == "number" else f" (default {opt.default})"
        )
    return text


_GROUPS = {
    "run": "optimisation settings",
    "settings": "optimisation settings",
    "design": "keeping the design (fast engine)",
    "fixed": "fixed vertices",
}
_DESIGN_TEXT = "What holds the vertices while the faces are made planar."


def _add_options(
    parser: argparse.ArgumentParser, groups: tuple[str, ...] = ("run", "design", "settings")
) -> dict[str, argparse._ArgumentGroup]:
    """The flags of the table's options (flag, aliases, help, metavar, choices), in its order.

    Every flag reads text as it stands (its default is None: not given); the table checks
    the values, so that a bad one is refused in the table's words."""
    from .options import OPTIONS

    made: dict[str, argparse._ArgumentGroup] = {}
    for opt in OPTIONS:
        if "cli" not in opt.frontends or opt.group not in groups:
            continue
        title = _GROUPS[opt.group]
        if title not in made:
            description = _DESIGN_TEXT if opt.group == "design" else None
            made[title] = parser.add_argument_group(title, description)
        group = made[title]
        flags = (opt.flag, *opt.flags)
        if opt.kind == "flag":
            group.add_argument(
                *flags, dest=opt.name, action="store_true", default=None, help=_cli_help(opt)
            )
            continue
        metavar = "{" + ",".join(opt.choices) + "}" if opt.kind == "choice" else opt.metavar
        group.add_argument(
            *flags,
            dest=opt.name,
            type=str if opt.kind == "choice" else _number,
            default=None,
            metavar=metavar or None,
            help=_cli_help(opt),
        )
    return made


def _given(args: argparse.Namespace) -> dict[str, Any]:
    """The table's options given on the command line, by name."""
    from .options import OPTIONS

    return {
        opt.name: getattr(args, opt.name)
        for opt in OPTIONS
        if getattr(args, opt.name, None) is not None
    }


def _checked(parser: argparse.ArgumentParser, values: dict[str, Any]) -> Options:
    """The options checked by the table before anything is read: a bad value or a conflict
    is bad usage, in the table's words with the options spelt as flags."""
    from ._api import run_options
    from .options import CLI

    try:
        return run_options(spell=CLI, **values)
    except (TypeError, ValueError) as exc:
        parser.error(str(exc))


def _add_strict(group: argparse._ArgumentGroup) -> None:
    group.add_argument(
        "--strict",
        action="store_true",
        help="exit with status 3 when the result is above the tolerance or --max-deviation",
    )


class _Stdout:
    """Standard output as the command writes to it: a write that fails (a closed pipe, a full
    disk) is kept, not raised, so that the run and its output file go on; the command says
    so at its end and exits 1."""

    failed: OSError | None = None

    @classmethod
    def reset(cls) -> None:
        cls.failed = None

    @classmethod
    def write(cls, text: str) -> None:
        if cls.failed is not None:
            return
        stream = sys.stdout
        try:
            if stream is None:
                raise OSError(errno.EBADF, "standard output is closed")
            stream.write(text)
            stream.flush()
        except OSError as exc:
            cls.failed = exc
            _silence(stream)


def _silence(stream: Any) -> None:
    """Point a failed stream's descriptor at the null device, so that the interpreter's own
    last flush of it at exit neither fails again nor prints a traceback."""
    try:
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, stream.fileno())
        os.close(devnull)
    except (AttributeError, OSError, ValueError):
        pass


def _say(*parts: object, end: str = "\n") -> None:
    """print() to standard output, through :class:`_Stdout`."""
    _Stdout.write(" ".join(str(part) for part in parts) + end)


def _one_line(message: object) -> str:
    return " ".join(str(message).split())


def _error(message: object) -> int:
    print(f"{PROG}: error: {_one_line(message)}", file=sys.stderr)
    return 1


def _progress(quiet: bool) -> bool | None:
    """A progress bar where stderr is a terminal (there may be no stderr at all)."""
    from ._progress import stderr_usable

    return True if not quiet and stderr_usable() and sys.stderr.isatty() else None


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
