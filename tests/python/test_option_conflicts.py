"""Every front-end refuses the same bad or conflicting options with the same message: the
options table's, with the options named as that front-end names them (a keyword, a flag,
a property label). The command line refuses them as bad usage before it reads a file."""

from __future__ import annotations

import json
import subprocess
import sys

import pytest

import quadlevel
from quadlevel import options
from quadlevel.surfaces import noisy_surface

# (id, options by name): each is refused by the table.
ROWS = [
    ("reference-surface", {"method": "reference", "closeness": "surface"}),
    ("reference-fairness", {"method": "reference", "fairness": 0.5}),
    ("fixed-sliding-boundary", {"fix_boundary": True, "boundary": "slide"}),
    ("misspelt", {"tolerence": 1e-3}),
    ("negative-tolerance", {"tolerance": -1}),
    ("zero-max-deviation", {"max_deviation": 0}),
    ("negative-threads", {"threads": -1}),
]

# The table's own words for the conflicts, as each front-end spells them.
WORDS = [
    (
        {"method": "reference", "closeness": "surface"},
        options.PYTHON,
        "closeness='surface' needs the fast engine (method='fast'); the reference engine "
        "minimises the reference energy only",
    ),
    (
        {"method": "reference", "closeness": "surface"},
        options.CLI,
        "--closeness surface needs the fast engine (--method fast); the reference engine "
        "minimises the reference energy only",
    ),
    (
        {"method": "reference", "closeness": "surface"},
        options.BLENDER,
        "'Closeness' Surface needs the fast engine ('Method' Fast); the reference engine "
        "minimises the reference energy only",
    ),
    (
        {"fix_boundary": True, "boundary": "slide"},
        options.CLI,
        "--fix-boundary conflicts with --boundary slide: a fixed boundary cannot slide; give "
        "one of them",
    ),
    (
        {"fix_boundary": True, "boundary": "slide"},
        options.BLENDER,
        "'Pin Border' on conflicts with 'Boundary' Slide: a fixed boundary cannot slide; give "
        "one of them",
    ),
    ({"tolerance": -1}, options.CLI, "--tolerance must be a finite number >= 0, got -1"),
    ({"tolerance": -1}, options.COMPAS.renaming(tolerance="maxdev"), "maxdev must be a finite "
     "number >= 0 or None, got -1"),
    ({"max_deviation": 0}, options.BLENDER, "'Max Deviation' must be a finite number > 0, got 0"),
]  # fmt: skip


@pytest.mark.parametrize(("values", "spell", "message"), WORDS)
def test_the_table_names_the_options_as_the_front_end_does(values, spell, message):
    with pytest.raises(ValueError) as refused:
        options.check_options(values, spell=spell)
    assert str(refused.value) == message


def table_message(values: dict, spell: options.Spelling) -> str:
    with pytest.raises((TypeError, ValueError)) as refused:
        options.check_options(values, spell=spell)
    return str(refused.value)


@pytest.fixture(scope="module")
def mesh():
    return noisy_surface(4, 4, seed=3)


# Each front-end: a call with the options that returns the message it refused them with.
def _planarize(values, mesh, tmp_path):
    with pytest.raises((TypeError, ValueError)) as refused:
        quadlevel.planarize(*mesh, **values)
    return str(refused.value), options.PYTHON


def _planarizer(values, mesh, tmp_path):
    with pytest.raises((TypeError, ValueError)) as refused:
        quadlevel.Planarizer(mesh[1], **values)
    return str(refused.value), options.PYTHON


def _compas_mesh(values, mesh, tmp_path):
    compas_quadlevel = pytest.importorskip("compas_quadlevel")
    from compas.datastructures import Mesh

    shape = Mesh.from_vertices_and_faces(mesh[0].tolist(), mesh[1])
    with pytest.raises((TypeError, ValueError)) as refused:
        compas_quadlevel.planarize_mesh(shape, **values)
    return str(refused.value), options.COMPAS


def _compas_pluggable(values, mesh, tmp_path):
    compas_quadlevel = pytest.importorskip("compas_quadlevel")
    values = dict(values)
    maxdev = values.pop("tolerance", 1e-3)
    with pytest.raises((TypeError, ValueError)) as refused:
        compas_quadlevel.quadmesh_planarize((mesh[0].tolist(), mesh[1]), 500, maxdev, **values)
    return str(refused.value), options.COMPAS.renaming(tolerance="maxdev")


def _blender_worker(values, mesh, tmp_path):
    from quadlevel.blender._worker import run_request

    settings = dict(values)
    request = {
        "positions": mesh[0].tolist(),
        "faces": mesh[1],
        "fixed": [],
        "tolerance": settings.pop("tolerance", 1e-3),
        "threads": settings.pop("threads", None),
        "settings": settings,
    }
    if "fix_boundary" in settings:  # Blender's fixed boundary is Pin Border
        settings["pin_border"] = settings.pop("fix_boundary")
    (tmp_path / "request.json").write_text(json.dumps(request))
    assert run_request(tmp_path) == 1
    events = [json.loads(line) for line in (tmp_path / "progress.jsonl").read_text().splitlines()]
    assert [event["event"] for event in events] == ["error"]  # refused before the run started
    assert events[0]["version"] == quadlevel.__version__
    return events[0]["message"], options.BLENDER


def _flags(values: dict) -> list[str]:
    args = []
    for name, value in values.items():
        flag = "--" + name.replace("_", "-")
        args += [flag] if value is True else [f"{flag}={value}"]
    return args


def _command_line(values, mesh, tmp_path):
    # The input does not exist: the options are refused before any file is read.
    proc = subprocess.run(
        [sys.executable, "-m", "quadlevel", "missing.obj", "-o", "out.obj", *_flags(values)],
        cwd=tmp_path,
        capture_output=True,
        text=True,
        timeout=60,
    )
    assert proc.returncode == 2, proc.stderr
    assert proc.stdout == "" and len(proc.stderr.splitlines()) == 1, proc.stderr
    prefix, suffix = "quadlevel: error: ", " (see 'quadlevel --help')\n"
    assert proc.stderr.startswith(prefix) and proc.stderr.endswith(suffix), proc.stderr
    assert not (tmp_path / "out.obj").exists()
    return proc.stderr[len(prefix) : -len(suffix)], options.CLI


FRONT_ENDS = [
    _planarize,
    _planarizer,
    _compas_mesh,
    _compas_pluggable,
    _blender_worker,
    _command_line,
]
FRONT_END_IDS = ["planarize", "Planarizer", "compas-mesh", "compas-pluggable", "blender", "cli"]


def _misspelt_message(message: str, spell: options.Spelling) -> None:
    """An unknown option is named with the closest one, and every option is listed."""
    dashes = "--" if spell is options.CLI else ""
    typo, right = dashes + "tolerence", dashes + "tolerance"
    assert message.startswith(
        f"unknown option '{typo}' (did you mean '{right}'?); the options are "
    )
    listed = message.split("; the options are ", 1)[1].split(", ")
    wanted = [o for o in options.OPTIONS if spell.frontend in o.frontends]
    spelt = [o.flag if spell is options.CLI else o.name for o in wanted]
    assert set(spelt) <= set(listed), set(spelt) - set(listed)


@pytest.mark.parametrize("front_end", FRONT_ENDS, ids=FRONT_END_IDS)
@pytest.mark.parametrize("values", [values for _, values in ROWS], ids=[i for i, _ in ROWS])
def test_every_front_end_gives_the_table_s_message(values, front_end, mesh, tmp_path):
    message, spell = front_end(values, mesh, tmp_path)
    if "tolerence" in values:
        _misspelt_message(message, spell)
    else:
        assert message == table_message(values, spell)
