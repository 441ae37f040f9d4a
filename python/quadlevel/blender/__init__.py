"""Quadlevel in Blender: the add-on "Planarize Faces (Quadlevel)" and its installer.

The add-on is the folder :mod:`quadlevel.blender.addon`. :func:`install` copies it into
Blender's add-ons folder as ``quadlevel_planarize`` and writes ``_config.py`` beside it with
the path of the Python running the installer, and ``_options.json``, the options table
(:func:`quadlevel.options.as_json` with the package's version), from which the operator
makes its properties: their labels, defaults, ranges, choices and tooltips. The add-on
never imports quadlevel into Blender: each run goes on in a process of that Python
(``quadlevel.blender._worker``), which checks the options by the same table, so it works
whatever Python version Blender has and keeps Blender's interface free while it runs.

After upgrading quadlevel in that environment, install the add-on again: that rewrites
``_options.json``, so that the properties follow the new table. Until then the add-on
says, beside the result of every run, that its table was written for another version
than the one that ran (the run reports its version); without the file it refuses to run
and says how to install it. Moving or deleting the environment needs a new install too.

From a shell::

    python -m quadlevel.blender install            # asks `blender` for its add-ons folder
    python -m quadlevel.blender install --enable   # and enables the add-on in the preferences
    python -m quadlevel.blender install --addons-dir DIR
    python -m quadlevel.blender uninstall

This module does not import ``bpy``.
"""

from __future__ import annotations

import json
import os
import re
import shutil
import subprocess
import sys
from dataclasses import dataclass
from pathlib import Path

__all__ = [
    "ADDON_MODULE",
    "BlenderError",
    "BlenderInfo",
    "addon_source",
    "blender_info",
    "config_text",
    "install",
    "options_text",
    "uninstall",
]

#: The module name of the add-on in Blender (``bpy.ops.preferences.addon_enable(module=...)``).
ADDON_MODULE = "quadlevel_planarize"

_MARK = "QUADLEVEL-BLENDER-INFO "
_PROBE = f"""
import json, bpy
print({_MARK!r} + json.dumps({{
    "addons": bpy.utils.user_resource("SCRIPTS", path="addons"),
    "version": list(bpy.app.version),
}}))
"""
_ENABLE = f"""
import bpy
bpy.ops.preferences.addon_enable(module={ADDON_MODULE!r})
bpy.ops.wm.save_userpref()
"""


class BlenderError(RuntimeError):
    """Blender could not be found, asked or changed; the message says why."""


@dataclass(frozen=True)
class BlenderInfo:
    """What the installer learns from a Blender executable."""

    executable: str
    addons_dir: Path
    version: tuple[int, ...]


def _version_tuple(text: str) -> tuple[int, ...]:
    parts = []
    for piece in text.split(".")[:3]:
        digits = "".join(ch for ch in piece if ch.isdigit())
        parts.append(int(digits) if digits else 0)
    return tuple(parts) + (0,) * (3 - len(parts))


def addon_source() -> Path:
    """The add-on folder inside the installed package."""
    return Path(__file__).resolve().parent / "addon"


def config_text(python: str | None = None) -> str:
    """The ``_config.py`` that :func:`install` writes beside the add-on."""
    import quadlevel

    return (
        '"""Written by `python -m quadlevel.blender install`."""\n\n'
        "# The Python that has quadlevel; every run is a process of it.\n"
        f"PYTHON = {python or sys.executable!r}\n"
        f"QUADLEVEL_VERSION = {quadlevel.__version__!r}\n"
    )


def options_text() -> str:
    """The ``_options.json`` that :func:`install` writes beside the add-on: the options
    table and the version of the package it belongs to."""
    import quadlevel
    from quadlevel import options

    table = json.loads(options.as_json())
    return json.dumps({"version": quadlevel.__version__, **table}, indent=1) + "\n"


def _write_addon(folder: Path, python: str | None) -> Path:
    import quadlevel

    target = folder / ADDON_MODULE
    staging = folder / f".{ADDON_MODULE}.partial"
    shutil.rmtree(staging, ignore_errors=True)
    shutil.copytree(
        addon_source(),
        staging,
        ignore=shutil.ignore_patterns("__pycache__", "_config.py", "_options.json"),
    )
    init = staging / "__init__.py"
    version = repr(_version_tuple(quadlevel.__version__))
    text = init.read_text(encoding="utf-8")
    text = re.sub(r'"version": \([^)]*\)', f'"version": {version}', text, count=1)
    init.write_text(text, encoding="utf-8")
    (staging / "_config.py").write_text(config_text(python), encoding="utf-8")
    (staging / "_options.json").write_text(options_text(), encoding="utf-8")
    if target.exists():
        shutil.rmtree(target)
    os.replace(staging, target)
    return target


def _blender_executable(blender: str | os.PathLike[str] | None) -> str:
    name = str(blender) if blender is not None else os.environ.get("BLENDER", "blender")
    found = shutil.which(name)
    if found is None:
        raise BlenderError(
            f"Blender was not found ({name!r} is not an executable on PATH); "
            "pass --blender PATH, or --addons-dir DIR to install without asking Blender"
        )
    return found


def _run_blender(executable: str, args: list[str], what: str) -> str:
    try:
        run = subprocess.run(
            [executable, "-b", "--python-exit-code", "1", *args],
            capture_output=True,
            text=True,
            timeout=300,
            stdin=subprocess.DEVNULL,
        )
    except (OSError, subprocess.TimeoutExpired) as exc:
        raise BlenderError(f"could not run {executable} to {what}: {exc}") from exc
    if run.returncode != 0:
        tail = "\n".join((run.stdout + run.stderr).strip().splitlines()[-5:])
        raise BlenderError(f"{executable} failed to {what} (exit {run.returncode}):\n{tail}")
    return run.stdout


def blender_info(blender: str | os.PathLike[str] | None = None) -> BlenderInfo:
    """Ask a Blender executable (default: ``$BLENDER`` or ``blender``) for its add-ons folder.

    Raises
    ------
    BlenderError
        When Blender is not found or does not answer.
    """
    executable = _blender_executable(blender)
    out = _run_blender(
        executable, ["--factory-startup", "--python-expr", _PROBE], "find its add-ons folder"
    )
    for line in out.splitlines():
        if line.startswith(_MARK):
            data = json.loads(line[len(_MARK) :])
            return BlenderInfo(
                executable=executable,
                addons_dir=Path(data["addons"]),
                version=tuple(int(v) for v in data["version"]),
            )
    raise BlenderError(f"{executable} did not report its add-ons folder")


def install(
    addons_dir: str | os.PathLike[str] | None = None,
    *,
    blender: str | os.PathLike[str] | None = None,
    enable: bool = False,
    python: str | None = None,
) -> Path:
    """Copy the add-on into Blender's add-ons folder; return the folder written.

    Parameters
    ----------
    addons_dir : path, optional
        The add-ons folder. Without it Blender is asked for its user add-ons folder
        (which follows ``BLENDER_USER_SCRIPTS`` when that is set).
    blender : path, optional
        The Blender executable to ask (default ``$BLENDER`` or ``blender`` on PATH).
    enable : bool, optional
        Also enable the add-on in Blender's saved preferences.
    python : str, optional
        The Python whose quadlevel the add-on runs (default: the one running this).

    Raises
    ------
    BlenderError
        When Blender is needed but not found or does not answer, or enabling fails.
    """
    info = blender_info(blender) if addons_dir is None or enable else None
    folder = Path(addons_dir) if addons_dir is not None else info.addons_dir  # type: ignore[union-attr]
    folder.mkdir(parents=True, exist_ok=True)
    target = _write_addon(folder, python)
    if enable and info is not None:
        _run_blender(info.executable, ["--python-expr", _ENABLE], "enable the add-on")
    return target


def uninstall(
    addons_dir: str | os.PathLike[str] | None = None,
    *,
    blender: str | os.PathLike[str] | None = None,
) -> Path | None:
    """Remove the add-on folder; return its path, or None when it was not there."""
    folder = Path(addons_dir) if addons_dir is not None else blender_info(blender).addons_dir
    target = folder / ADDON_MODULE
    if not target.is_dir():
        return None
    shutil.rmtree(target)
    return target
