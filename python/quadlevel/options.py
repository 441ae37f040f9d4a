"""The options of a planarization run: one table that every front-end reads.

:data:`OPTIONS` lists every option with its type, default, range, the engines it applies
to and one line of help. :func:`planarize`, :class:`Planarizer`, the command line (its
flags are made from the table), COMPAS and the Blender add-on (its properties are made
from :func:`as_json`, written next to the add-on when it is installed) all check what they
are given with :func:`check_options`, so a value is refused by one rule with one wording
everywhere; a front-end only says how it spells an option (a keyword, a flag, a property
label) through a :class:`Spelling`.

The native settings record ``QuadlevelSettings`` is not checked by the native module; the
checks live here, above it.

This module imports nothing but the standard library, so that it can be read where the
package's compiled core is missing (Blender's own Python, an installer).
"""

from __future__ import annotations

import difflib
import json
import math
from collections.abc import Mapping
from dataclasses import dataclass, field, replace
from typing import Any

__all__ = [
    "ENGINES",
    "OPTIONS",
    "Option",
    "Options",
    "Spelling",
    "as_json",
    "check_options",
    "option",
]

#: The engines: ``"fast"`` minimises the energy with Gauss-Newton steps, a sparse Cholesky
#: factorisation and a schedule that stops at the tolerance; ``"reference"`` is the
#: specified native run, bit for bit, ended between two rounds at the tolerance.
ENGINES = ("fast", "reference")
_INT32_MAX = 2**31 - 1


@dataclass(frozen=True)
class Option:
    """One option of a run.

    Attributes
    ----------
    name : str
        The keyword of :func:`quadlevel.planarize` (and the dictionary key everywhere).
    kind : str
        ``"choice"`` (one of ``choices``), ``"number"`` (a finite real number),
        ``"count"`` (a whole number from 0 to 2**31 - 1), ``"flag"`` (True or False) or
        ``"threads"`` (a thread count: a whole number from 0 to 2**31 - 1, which the compiled
        core's thread rule resolves against the machine's cores when the run starts).
    default : object
        The value when the option is not given. None where the help says what None means.
    help : str
        One line for ``--help``, tooltips and the README.
    engines : tuple of str
        The engines that read it; another engine refuses a value other than the default.
    choices : tuple of str
        The values of a ``"choice"``.
    low : float
        The smallest value of a ``"number"`` (inclusive, or exclusive with ``positive``).
    positive : bool
        A ``"number"`` must be above ``low``.
    optional : bool
        None is a value of its own (meaning the default rule in ``help``).
    native : bool
        A field of the native settings record ``QuadlevelSettings``.
    frontends : tuple of str
        Where it can be given: ``"python"``, ``"cli"``, ``"blender"``, ``"compas"``.
    metavar : str
        The placeholder in the command line's help.
    flags : tuple of str
        Extra command-line spellings besides ``--name-with-dashes``.
    group : str
        Where it is listed: ``"run"``, ``"design"``, ``"settings"`` or ``"fixed"``.
    """

    name: str
    kind: str
    default: Any
    help: str
    engines: tuple[str, ...] = ENGINES
    choices: tuple[str, ...] = ()
    low: float = 0.0
    positive: bool = False
    optional: bool = False
    native: bool = False
    frontends: tuple[str, ...] = ("python", "cli", "blender", "compas")
    metavar: str = ""
    flags: tuple[str, ...] = ()
    group: str = "run"

    @property
    def flag(self) -> str:
        """The command-line flag."""
        return "--" + self.name.replace("_", "-")

    @property
    def fast_only(self) -> bool:
        return self.engines == ("fast",)


_ALL_BUT_PYTHON = ("cli", "blender", "compas")
# Settings that Blender does not show: its float properties are 32-bit, which cannot hold
# these doubles, and the native progress lines would go to the worker's log only.
_NOT_BLENDER = ("python", "cli", "compas")

#: Every option, in the order the command line lists them.
OPTIONS: tuple[Option, ...] = (
    Option(
        "method",
        "choice",
        None,
        "the engine: fast (Gauss-Newton steps, never collapses an edge; the default) or "
        "reference (the native run with exact Hessians, bit for bit, slow)",
        choices=ENGINES,
        optional=True,
    ),
    Option(
        "tolerance",
        "number",
        None,
        "target largest face planarity; both engines stop after the first round that meets "
        "it. None: 1e-6, or no planarity target when max_deviation is given; 0: no planarity "
        "target (with no max_deviation either, the whole schedule runs)",
        optional=True,
        metavar="T",
    ),
    Option(
        "max_deviation",
        "number",
        None,
        "largest distance between the diagonal lines of any face, in the mesh's units (a "
        "fabrication tolerance); the run stops once this and the tolerance hold",
        engines=("fast",),
        positive=True,
        optional=True,
        metavar="D",
    ),
    Option(
        "closeness",
        "choice",
        "vertices",
        "what holds the vertices near the design: their input points (vertices) or the "
        "input surface, along which they may slide (surface)",
        engines=("fast",),
        choices=("vertices", "surface"),
        group="design",
    ),
    Option(
        "boundary",
        "choice",
        "free",
        "the open boundary: held like the other vertices (free), kept on the input's "
        "boundary polyline with its corners in place (slide), or fixed",
        engines=("fast",),
        choices=("free", "slide", "fixed"),
        group="design",
    ),
    Option(
        "fairness",
        "number",
        0.0,
        "weight of a smoothness term relative to the closeness (0: none; 1 is strong)",
        engines=("fast",),
        metavar="F",
        group="design",
    ),
    Option(
        "threads",
        "threads",
        None,
        "threads for the energy evaluation; None: the usable cores, at most 8; 0: every "
        "usable core; the result is the same for every count",
        optional=True,
        metavar="N",
    ),
    Option(
        "fix_boundary",
        "flag",
        False,
        "keep every vertex on an open boundary (an edge of only one face) in place",
        frontends=_ALL_BUT_PYTHON,
        group="fixed",
    ),
    Option(
        "optimization_rounds",
        "count",
        100,
        "rounds of the closeness-weight schedule",
        native=True,
        metavar="N",
        flags=("--rounds",),
        group="settings",
    ),
    Option(
        "max_iterations",
        "count",
        100,
        "largest number of Newton iterations in one round",
        native=True,
        metavar="N",
        group="settings",
    ),
    Option(
        "closeness_weight",
        "number",
        10.0,
        "closeness weight of the first round",
        native=True,
        metavar="W",
        group="settings",
    ),
    Option(
        "min_closeness_weight",
        "number",
        0.0,
        "closeness weight of the last round; 0 ends at weight 0",
        native=True,
        metavar="W",
        group="settings",
    ),
    Option(
        "verbose",
        "flag",
        False,
        "the native run's own progress lines (to the 'quadlevel' logger at INFO)",
        native=True,
        frontends=_NOT_BLENDER,
        group="settings",
    ),
    Option(
        "projection_eps",
        "number",
        1e-16,
        "reference engine: eigenvalues of an element Hessian below this are raised to it",
        native=True,
        metavar="EPS",
        frontends=_NOT_BLENDER,
        group="settings",
    ),
    Option(
        "w_identity",
        "number",
        1e-16,
        "multiple of the identity added to every Newton system",
        native=True,
        metavar="EPS",
        frontends=_NOT_BLENDER,
        group="settings",
    ),
    Option(
        "convergence_eps",
        "number",
        1e-16,
        "reference engine: a round ends when the Newton decrement is at most this",
        native=True,
        metavar="EPS",
        frontends=_NOT_BLENDER,
        group="settings",
    ),
)

_BY_NAME = {o.name: o for o in OPTIONS}
#: The fields of the native settings record, in its order.
NATIVE_SETTINGS = tuple(o.name for o in OPTIONS if o.native)
DEFAULT_METHOD = "fast"
DEFAULT_TOLERANCE = 1e-6


def option(name: str) -> Option:
    """The table's entry for ``name`` (KeyError for a name it lacks)."""
    return _BY_NAME[name]


def _python_value(value: Any) -> str:
    return repr(value)


@dataclass(frozen=True)
class Spelling:
    """How a front-end names an option and a value in its messages.

    ``name(option)`` gives how the option is spelt (a keyword, a flag, a label) and
    ``value(option, value)`` the option with a value; the defaults are Python's
    (``boundary='slide'``). ``renamed`` gives a front-end's own names for some options, as
    (option, name) pairs: COMPAS's ``quadmesh_planarize`` calls its tolerance ``maxdev``.
    """

    frontend: str = "python"
    renamed: tuple[tuple[str, str], ...] = ()

    @property
    def has_none(self) -> bool:
        """Whether None can be given (a keyword can, a flag or a property cannot)."""
        return self.frontend in ("python", "compas")

    def renaming(self, **names: str) -> Spelling:
        """This spelling with some options under other names (``tolerance="maxdev"``)."""
        return replace(self, renamed=(*self.renamed, *names.items()))

    def name(self, opt: Option) -> str:
        for option_name, name in self.renamed:
            if option_name == opt.name:
                return name
        if self.frontend == "cli":
            return opt.flag
        if self.frontend == "blender":
            return f"'{_label(opt.name)}'"
        return opt.name

    def value(self, opt: Option, value: Any) -> str:
        if self.frontend == "cli":
            if opt.kind == "flag":
                return opt.flag if value else f"no {opt.flag}"
            return f"{opt.flag} {value}"
        if self.frontend == "blender":
            if opt.kind == "flag":
                return f"'{_label(opt.name)}' {'on' if value else 'off'}"
            return f"'{_label(opt.name)}' {_blender_value(value)}"
        return f"{self.name(opt)}={_python_value(value)}"


PYTHON = Spelling("python")
CLI = Spelling("cli")
BLENDER = Spelling("blender")
COMPAS = Spelling("compas")

_LABELS = {
    "fix_boundary": "Pin Border",
    "optimization_rounds": "Rounds",
    "max_deviation": "Max Deviation",
    "w_identity": "W Identity",
}


def _label(name: str) -> str:
    return _LABELS.get(name, name.replace("_", " ").title())


def _blender_value(value: Any) -> str:
    return str(value).title() if isinstance(value, str) else repr(value)


@dataclass(frozen=True)
class Options:
    """The checked options of a run, with every default rule applied.

    ``tolerance`` is the resolved planarity target (0: none), ``max_deviation`` the
    diagonal bound in model units (0: none), ``threads`` None or a count to resolve by the
    native thread rule, ``settings`` the native record's eight values by name.
    """

    method: str = DEFAULT_METHOD
    tolerance: float = DEFAULT_TOLERANCE
    max_deviation: float = 0.0
    closeness: str = "vertices"
    boundary: str = "free"
    fairness: float = 0.0
    threads: int | None = None
    fix_boundary: bool = False
    settings: Mapping[str, Any] = field(default_factory=dict)

    @property
    def design_is_default(self) -> bool:
        return (self.closeness, self.boundary, self.fairness, self.max_deviation) == (
            "vertices",
            "free",
            0.0,
            0.0,
        )

    @property
    def has_target(self) -> bool:
        """Whether the run has anything to stop at before its schedule ends."""
        return self.tolerance > 0.0 or self.max_deviation > 0.0

    def design(self) -> dict[str, Any]:
        """The fast engine's design options for the native run (none for the defaults)."""
        if self.design_is_default:
            return {}
        return {
            "closeness": self.closeness,
            "boundary": self.boundary,
            "fairness": self.fairness,
            "max_deviation": self.max_deviation,
        }

    def with_settings(self, **values: Any) -> Options:
        return replace(self, settings={**self.settings, **values})


def _is_bool(value: Any) -> bool:
    return isinstance(value, bool) or (
        type(value).__module__ == "numpy" and type(value).__name__.startswith("bool")
    )


def _is_integer(value: Any) -> bool:
    import numbers

    return isinstance(value, numbers.Integral) and not _is_bool(value)


def _is_real(value: Any) -> bool:
    import numbers

    return isinstance(value, numbers.Real) and not _is_bool(value)


def _check_value(opt: Option, value: Any, spell: Spelling) -> Any:
    """``value`` converted to the option's type; ValueError (TypeError for a value of the
    wrong kind of a run option) naming the option as the front-end spells it."""
    name = spell.name(opt)
    if value is None and opt.optional:
        return None
    if opt.kind == "threads":
        if not _is_integer(value) or not 0 <= int(value) <= _INT32_MAX:
            raise ValueError(
                f"{name} must be a whole number: 0 (every core this process may use) or a "
                f"count from 1 to {_INT32_MAX}, got {value!r}"
            )
        return int(value)
    if opt.kind == "choice":
        if not isinstance(value, str) or value not in opt.choices:
            raise ValueError(
                f"{name} must be one of {', '.join(map(repr, opt.choices))}, got {value!r}"
            )
        return str(value)
    if opt.kind == "flag":
        if not _is_bool(value):
            raise ValueError(f"{name} must be True or False, got {value!r}")
        return bool(value)
    if opt.kind == "count":
        if not _is_integer(value):
            raise ValueError(f"{name} must be a whole number, got {value!r}")
        value = int(value)
        if not 0 <= value <= _INT32_MAX:
            raise ValueError(f"{name} must be a whole number from 0 to {_INT32_MAX}, got {value}")
        return value
    # A number.
    bound = f"> {opt.low:g}" if opt.positive else f">= {opt.low:g}"
    what = f"a finite number {bound}" + (" or None" if opt.optional and spell.has_none else "")
    if not _is_real(value):
        raise (TypeError if not opt.native else ValueError)(f"{name} must be {what}, got {value!r}")
    try:
        number = float(value)
    except OverflowError:  # an integer beyond the range of a double
        raise ValueError(
            f"{name} must be {what}, got an integer of {value.bit_length()} bits"
        ) from None
    if not math.isfinite(number) or number < opt.low or (opt.positive and number <= opt.low):
        raise ValueError(f"{name} must be {what}, got {value!r}")
    return number


def unknown_option_message(
    names: list[str], frontend: str = "python", valid: list[str] | None = None
) -> str:
    """The error for option names the table lacks: each with a close match, if any, and
    every option there is (``valid``: the front-end's own list, such as every flag of the
    command line; the table's options of ``frontend`` by default)."""
    if valid is None:
        valid = [o.name for o in OPTIONS if frontend in o.frontends]
    parts = []
    for name in names:
        close = difflib.get_close_matches(name, valid, n=1, cutoff=0.75)
        parts.append(f"{name!r}" + (f" (did you mean {close[0]!r}?)" if close else ""))
    word = "option" if len(names) == 1 else "options"
    return f"unknown {word} {', '.join(parts)}; the options are {', '.join(valid)}"


def check_options(
    values: Mapping[str, Any] | None = None,
    *,
    spell: Spelling = PYTHON,
    base_settings: Mapping[str, Any] | None = None,
) -> Options:
    """Check a run's options and apply every default rule.

    Parameters
    ----------
    values : mapping
        Options by name, as the caller gave them (absent ones take their default).
    spell : Spelling
        How the caller's front-end names options in messages.
    base_settings : mapping, optional
        The native settings to start from (a settings record's values) before ``values``
        override them; the table's defaults otherwise.

    Returns
    -------
    Options

    Raises
    ------
    TypeError
        For a name the table lacks (listing every option), or a run option's value of the
        wrong kind (a string for a tolerance).
    ValueError
        For a value out of range, or options that conflict: an option of the fast engine
        with the reference engine, a fixed boundary with a sliding one. The message names
        the options as the front-end spells them.
    """
    values = dict(values or {})
    unknown = [name for name in values if name not in _BY_NAME]
    if unknown:
        raise TypeError(unknown_option_message(unknown, spell.frontend))
    checked: dict[str, Any] = {}
    for opt in OPTIONS:
        if opt.name in values:
            checked[opt.name] = _check_value(opt, values[opt.name], spell)
        else:
            checked[opt.name] = opt.default
    settings = {name: option(name).default for name in NATIVE_SETTINGS}
    if base_settings is not None:
        for name in NATIVE_SETTINGS:
            if name in base_settings:
                settings[name] = _check_value(option(name), base_settings[name], spell)
    for name in NATIVE_SETTINGS:
        if name in values:
            settings[name] = checked[name]

    method = checked["method"] or DEFAULT_METHOD
    _check_conflicts(checked, method, spell)
    max_deviation = checked["max_deviation"] or 0.0
    tolerance = checked["tolerance"]
    if tolerance is None:
        tolerance = 0.0 if max_deviation > 0.0 else DEFAULT_TOLERANCE
    boundary = checked["boundary"]
    if checked["fix_boundary"]:
        boundary = "fixed"
    return Options(
        method=method,
        tolerance=float(tolerance),
        max_deviation=float(max_deviation),
        closeness=checked["closeness"],
        boundary=boundary,
        fairness=float(checked["fairness"]),
        threads=checked["threads"],
        fix_boundary=bool(checked["fix_boundary"]),
        settings=settings,
    )


def _check_conflicts(checked: Mapping[str, Any], method: str, spell: Spelling) -> None:
    """Refuse options that cannot be had together; one rule, one message, each."""
    if checked["fix_boundary"] and checked["boundary"] == "slide":
        fix, slide = option("fix_boundary"), option("boundary")
        raise ValueError(
            f"{spell.value(fix, True)} conflicts with {spell.value(slide, 'slide')}: a fixed "
            "boundary cannot slide; give one of them"
        )
    for opt in OPTIONS:
        value = checked[opt.name]
        if method in opt.engines or value is None or value == opt.default:
            continue
        if opt.name == "fix_boundary":
            continue  # fixed vertices, which every engine takes
        raise ValueError(
            f"{spell.value(opt, value)} needs the fast engine "
            f"({spell.value(option('method'), 'fast')}); the reference engine minimises the "
            "reference energy only"
        )


def as_json() -> str:
    """The table as JSON, for front-ends that cannot import the package (Blender's add-on
    gets it written beside itself when it is installed)."""
    rows = []
    for opt in OPTIONS:
        row = {
            "name": opt.name,
            "kind": opt.kind,
            "default": opt.default,
            "help": opt.help,
            "engines": list(opt.engines),
            "choices": list(opt.choices),
            "low": opt.low,
            "positive": opt.positive,
            "optional": opt.optional,
            "native": opt.native,
            "frontends": list(opt.frontends),
            "group": opt.group,
            "label": _label(opt.name),
        }
        rows.append(row)
    return json.dumps(
        {
            "options": rows,
            "default_method": DEFAULT_METHOD,
            "default_tolerance": DEFAULT_TOLERANCE,
        },
        indent=1,
    )
