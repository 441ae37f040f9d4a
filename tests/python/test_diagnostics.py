"""The native run's console lines in Python: records, logging, warnings, formatting."""

from __future__ import annotations

import logging
import warnings

import numpy as np
import pytest

import quadlevel
from _grids import quad_grid, quiet_settings, reference_run
from quadlevel import LineSearchWarning, QuadlevelWarning, _cpp_qlvl, format_diagnostic
from quadlevel._diagnostics import native_handler
from quadlevel.surfaces import noisy_surface

# A mixed mesh whose two-round run meets the line-search warning in its last round.
WARNS = {"optimization_rounds": 2, "max_iterations": 2}
# A short reference run (one that meets a line-search warning) has no tolerance to miss.
RUN = {"method": "reference", "tolerance": 0}


@pytest.fixture
def mixed():
    return noisy_surface(3, 3, seed=0, mixed=True)


def square(z=0.1):
    vertices, faces = quad_grid(1, 1)
    vertices[2, 2] = z
    return vertices, faces


# Runs that write every kind of line: (id, vertices and faces, native settings).
CASES = [
    ("info-and-warning", lambda: noisy_surface(3, 3, seed=0, mixed=True), {"verbose": True}),
    ("assertion", lambda: (square()[0], [[0, 1]]), {}),
    ("not-finite", lambda: (np.where(np.eye(4, 3) == 1, np.nan, square()[0]), square()[1]), {}),
    ("degenerate-edge", lambda: (np.zeros((4, 3)), square()[1]), {}),
]


@pytest.mark.parametrize(("make", "fields"), [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_records_rebuild_the_native_console_byte_for_byte(capfd, make, fields):
    vertices, faces = make()
    settings = quiet_settings(**WARNS, **fields)
    outcomes = []
    for entry in ("native", "array"):
        records = []
        try:
            if entry == "native":
                result = _cpp_qlvl.quadlevel(list(vertices), faces, [], settings)
            else:
                result = reference_run(
                    vertices, faces, None, settings, on_diagnostic=records.append
                )
            outcome = np.array(result).tobytes()
        except RuntimeError as error:
            outcome = str(error)
        outcomes.append(outcome)
        written = capfd.readouterr().out
        if entry == "native":
            console = written
        else:
            assert written == ""  # run with a handler writes nothing itself
    assert outcomes[0] == outcomes[1]
    assert console  # the case writes something
    assert "".join(format_diagnostic(r, colour=True, location=True) + "\n" for r in records) == (
        console
    )
    assert "".join(r.console_line() + "\n" for r in records) == console
    plain = "".join(format_diagnostic(r) + "\n" for r in records)
    assert "\x1b" not in plain and " (in function " not in plain


def test_an_error_record_arrives_before_its_exception():
    vertices, _ = square()
    seen = []

    def diagnostics(record):
        seen.append((record.kind, record.message))

    with pytest.raises(RuntimeError) as raised:
        reference_run(
            vertices, [[0, 1, 2, 3], [0, 1]], None, quiet_settings(), on_diagnostic=diagnostics
        )
    assert seen == [("error", "Assertion failed: 2 >= 3")]
    assert str(raised.value) == "[ERROR] Assertion failed: 2 >= 3"


def test_record_fields():
    vertices, faces = square()
    records = []
    with pytest.raises(RuntimeError):
        reference_run(vertices, faces, [7], quiet_settings(), on_diagnostic=records.append)
    [record] = records
    assert record.kind == "error"
    assert record.message == "Fixed vertex 7 is out of range: the mesh has 4 vertices."
    assert record.function == "Quadlevel::build_basis"
    assert record.file.endswith("prepare.cpp") and record.line > 0
    assert repr(record) == f"<Diagnostic error {record.message!r}>"


def test_default_routing_to_logging_and_warnings(caplog, mixed):
    caplog.set_level(logging.DEBUG, logger="quadlevel")
    with pytest.warns(LineSearchWarning, match="^Line search couldn't find improvement") as seen:
        quadlevel.planarize(*mixed, verbose=True, **WARNS, **RUN)
    [warned] = seen
    assert warned.filename == __file__  # it names the caller's line
    records = [r for r in caplog.records if r.name == "quadlevel"]
    levels = {r.levelno for r in records}
    assert levels == {logging.INFO, logging.WARNING}
    [warning] = [r for r in records if r.levelno == logging.WARNING]
    assert warning.getMessage() == str(warned.message)
    assert warning.diagnostic.function == "Diff::line_search"
    info = [r.getMessage() for r in records if r.levelno == logging.INFO]
    assert info[1] == "Objective function setup done. Starting optimization..."
    assert info[-1].startswith("Final energy: ")


def test_error_lines_are_logged_at_debug(caplog):
    caplog.set_level(logging.DEBUG, logger="quadlevel")
    vertices, faces = square()
    with pytest.raises(RuntimeError, match="Fixed vertex 9"):
        reference_run(vertices, faces, [9], quiet_settings(), on_diagnostic=native_handler(False))
    [record] = [r for r in caplog.records if r.name == "quadlevel"]
    assert record.levelno == logging.DEBUG
    assert record.getMessage() == "Fixed vertex 9 is out of range: the mesh has 4 vertices."


def test_verbose_lines_go_to_stdout_only_when_logging_does_not_show_them(caplog, capfd, mixed):
    with pytest.warns(LineSearchWarning):
        quadlevel.planarize(*mixed, verbose=True, **WARNS, **RUN)
    out = capfd.readouterr().out
    assert out.startswith("Quadlevel internal mesh scaling factor: ")
    assert "Final energy: " in out and "\x1b" not in out and "Gradient max norm" not in out
    caplog.set_level(logging.INFO, logger="quadlevel")
    with pytest.warns(LineSearchWarning):
        quadlevel.planarize(*mixed, verbose=True, **WARNS, **RUN)
    assert capfd.readouterr().out == ""
    logged = "".join(r.getMessage() + "\n" for r in caplog.records if r.levelno == logging.INFO)
    assert logged == out


@pytest.mark.parametrize("entry", ["planarize", "run"])
def test_a_warning_turned_into_an_error_ends_the_run(mixed, entry):
    vertices, faces = mixed
    with warnings.catch_warnings():
        warnings.simplefilter("error", QuadlevelWarning)
        with pytest.raises(LineSearchWarning) as raised:
            if entry == "planarize":
                quadlevel.planarize(vertices, faces, [0], **WARNS, **RUN)
            else:
                reference_run(
                    vertices,
                    faces,
                    [0],
                    quadlevel.make_settings(**WARNS),
                    on_diagnostic=native_handler(False),
                )
    assert issubclass(LineSearchWarning, UserWarning)
    if entry == "planarize":  # the round before the warning is kept
        assert (raised.value.rounds_done, raised.value.rounds) == (1, 2)
        assert raised.value.positions[0].tobytes() == vertices[0].tobytes()


def test_a_diagnostics_callable_replaces_logging_and_warnings(caplog, capfd, mixed):
    caplog.set_level(logging.DEBUG, logger="quadlevel")
    records = []
    quadlevel.planarize(*mixed, verbose=True, diagnostics=records.append, **WARNS, **RUN)
    assert [r for r in caplog.records if r.name == "quadlevel"] == []
    assert capfd.readouterr().out == ""
    kinds = [r.kind for r in records]
    assert kinds.count("warning") == 1 and kinds.count("info") > 3


def test_an_exception_of_the_diagnostics_callable_carries_the_positions(mixed):
    vertices, faces = mixed

    def refuse(record):
        if record.message.startswith("Energy"):
            raise LookupError(record.message)

    with pytest.raises(LookupError, match="after round 0") as raised:
        quadlevel.planarize(vertices, faces, verbose=True, diagnostics=refuse, **WARNS, **RUN)
    # The energy line comes before the round's end is handed over: no round finished.
    assert raised.value.rounds_done == 0
    assert raised.value.positions.tobytes() == vertices.tobytes()


@pytest.mark.parametrize("entry", ["planarize", "run"])
def test_diagnostics_must_be_callable(entry):
    vertices, faces = square()
    with pytest.raises(TypeError, match=r"diagnostics? must be a callable or None"):
        if entry == "planarize":
            quadlevel.planarize(vertices, faces, diagnostics="print")
        else:
            reference_run(vertices, faces, None, quiet_settings(), on_diagnostic=1)


def test_an_exception_keeps_attributes_of_its_own():
    vertices, faces = noisy_surface(4, 3, seed=1)

    class Stop(Exception):
        positions = "mine"

    stop = Stop()

    def progress(round_, *_):
        if round_ == 1:
            raise stop

    for rounds in (4, 5):  # the same exception object raised by two runs
        with pytest.raises(Stop):
            quadlevel.planarize(
                vertices, faces, progress=progress, tolerance=0, optimization_rounds=rounds
            )
        assert stop.positions == "mine"
        assert (stop.rounds_done, stop.rounds) == (2, rounds)


@pytest.mark.parametrize(
    ("fields", "function"),
    [
        ({"closeness_weight": np.inf}, "eval_with_derivatives_add"),  # inside an element loop
        ({"w_identity": np.nan}, "Diff::newton_direction_reduced_basis"),
    ],
)
def test_an_exception_raised_on_an_error_record_replaces_the_failure(fields, function):
    vertices, faces = quad_grid(2, 2)
    vertices[4, 2] = 0.3
    seen = []

    def refuse(record):
        seen.append(record)
        raise LookupError(record.kind)

    with pytest.raises(LookupError, match=r"^error$"):
        reference_run(vertices, faces, None, quiet_settings(**fields), on_diagnostic=refuse)
    [record] = seen
    assert record.function.endswith(function)
    assert record.message.startswith("Assertion failed: Not finite ")
