"""Quadlevel in Blender: the add-on "Planarize Faces (Quadlevel)" and its installer.

The operator itself lives in :mod:`quadlevel.blender.operator` (it needs ``bpy``). Blender
loads add-ons from its own add-ons folder with its own Python, which does not see the
environment where quadlevel is installed. :func:`install` therefore writes a small add-on
module, ``quadlevel_planarize.py``, into that folder: it records the folders that hold
quadlevel and NumPy, adds them to Blender's ``sys.path`` when the add-on is enabled, and
hands ``register``/``unregister`` to :mod:`quadlevel.blender.operator`. Upgrading quadlevel
in that environment upgrades the add-on; moving or deleting the environment needs a new
install.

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
import shutil
import subprocess
import sys
from dataclasses import dataclass
from pathlib import Path

__all__ = [
    "ADDON_MODULE",
    "BlenderError",
    "BlenderInfo",
    "addon_text",
    "blender_info",
    "install",
    "package_paths",
    "uninstall",
]

#: The module name of the add-on in Blender (``bpy.ops.preferences.addon_enable(module=...)``).
ADDON_MODULE = "quadlevel_planarize"

_MARK = "QUADLEVEL-BLENDER-INFO "
_PROBE = f"""
import json, sys, bpy
print({_MARK!r} + json.dumps({{
    "addons": bpy.utils.user_resource("SCRIPTS", path="addons"),
    "python": list(sys.version_info[:2]),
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
    python: tuple[int, int]
    version: tuple[int, ...]


def package_paths() -> list[str]:
    """The folders Blender's Python needs on ``sys.path`` to import quadlevel and NumPy."""
    import numpy

    import quadlevel

    paths = []
    for module in (quadlevel, numpy):
        folder = str(Path(module.__file__).resolve().parent.parent)
        if folder not in paths:
            paths.append(folder)
    return paths


def _version_tuple(text: str) -> tuple[int, ...]:
    parts = []
    for piece in text.split(".")[:3]:
        digits = "".join(ch for ch in piece if ch.isdigit())
        parts.append(int(digits) if digits else 0)
    return tuple(parts) + (0,) * (3 - len(parts))


def addon_text(paths: list[str] | None = None) -> str:
    """The source of the add-on module that :func:`install` writes."""
    import quadlevel

    if paths is None:
        paths = package_paths()
    return f'''"""Quadlevel: "Planarize Faces (Quadlevel)" in Edit Mode's Mesh > Clean Up menu.

Written by `python -m quadlevel.blender install`; the operator is quadlevel.blender.operator.
"""

bl_info = {{
    "name": "Quadlevel: Planarize Faces",
    "author": "Quadlevel",
    "version": {_version_tuple(quadlevel.__version__)!r},
    "blender": (3, 0, 0),
    "location": "View3D > Edit Mode > Mesh > Clean Up > Planarize Faces (Quadlevel)",
    "description": "Make faces planar while keeping vertices close to where they are",
    "category": "Mesh",
}}

# The folders that held quadlevel and NumPy when the add-on was installed, and the Python
# that quadlevel's compiled module was built for.
QUADLEVEL_PATHS = {paths!r}
BUILT_FOR = {tuple(sys.version_info[:2])!r}


def _import_operator():
    import site
    import sys

    for path in QUADLEVEL_PATHS:
        if path not in sys.path:
            site.addsitedir(path)
    try:
        from quadlevel.blender import operator
        from quadlevel import _api

        _api._native()
    except ImportError as exc:
        raise ImportError(
            "the Quadlevel add-on cannot import quadlevel from "
            + ", ".join(QUADLEVEL_PATHS)
            + " (built for Python %d.%d, Blender runs %d.%d): %s. Run "
            "`python -m quadlevel.blender install` again with the Python where quadlevel "
            "is installed." % (BUILT_FOR + tuple(sys.version_info[:2]) + (exc,))
        ) from exc
    return operator


def register():
    _import_operator().register()


def unregister():
    _import_operator().unregister()
'''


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
    """Ask a Blender executable (default: ``$BLENDER`` or ``blender``) for its add-ons folder
    and its Python version.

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
                python=(int(data["python"][0]), int(data["python"][1])),
                version=tuple(int(v) for v in data["version"]),
            )
    raise BlenderError(f"{executable} did not report its add-ons folder")


def install(
    addons_dir: str | os.PathLike[str] | None = None,
    *,
    blender: str | os.PathLike[str] | None = None,
    enable: bool = False,
) -> Path:
    """Write the add-on into Blender's add-ons folder; return the path of the module written.

    Parameters
    ----------
    addons_dir : path, optional
        The add-ons folder. Without it Blender is asked for its user add-ons folder
        (which follows ``BLENDER_USER_SCRIPTS`` when that is set).
    blender : path, optional
        The Blender executable to ask (default ``$BLENDER`` or ``blender`` on PATH).
    enable : bool, optional
        Also enable the add-on in Blender's saved preferences.

    Raises
    ------
    BlenderError
        When Blender is needed but not found, when its Python is not the one quadlevel's
        compiled module was built for, or when enabling fails.
    """
    info: BlenderInfo | None = None
    if addons_dir is None or enable:
        info = blender_info(blender)
        if info.python != tuple(sys.version_info[:2]):
            raise BlenderError(
                "Blender {} runs Python {}.{}, but this quadlevel was built for Python {}.{}; "
                "install quadlevel with a Python {}.{} and run this command with it".format(
                    ".".join(map(str, info.version)),
                    *info.python,
                    *sys.version_info[:2],
                    *info.python,
                )
            )
    folder = Path(addons_dir) if addons_dir is not None else info.addons_dir  # type: ignore[union-attr]
    folder.mkdir(parents=True, exist_ok=True)
    target = folder / f"{ADDON_MODULE}.py"
    partial = target.with_name(target.name + ".partial")
    partial.write_text(addon_text(), encoding="utf-8")
    os.replace(partial, target)
    if enable and info is not None:
        _run_blender(info.executable, ["--python-expr", _ENABLE], "enable the add-on")
    return target


def uninstall(
    addons_dir: str | os.PathLike[str] | None = None,
    *,
    blender: str | os.PathLike[str] | None = None,
) -> Path | None:
    """Remove the add-on module; return its path, or None when it was not there."""
    folder = Path(addons_dir) if addons_dir is not None else blender_info(blender).addons_dir
    target = folder / f"{ADDON_MODULE}.py"
    if not target.exists():
        return None
    target.unlink()
    return target
