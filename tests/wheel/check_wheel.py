"""Checks an installed quadlevel wheel; run by scripts/wheel.sh with the interpreter of the
fresh virtual environment the wheel went into, in a process where the system's copies of the
libraries the wheel carries are hidden.

    python check_wheel.py [--not-hidden] OUT_DIR MESH REFERENCE LIBRARY...
    python check_wheel.py --reference MESH REFERENCE

OUT_DIR: a folder for the files written here; MESH: a mesh file to planarize; REFERENCE: the
same mesh planarized by the build from source (written by the second form, run with that
build), which the wheel's result must equal byte for byte; LIBRARY: the system library files
the wheel carries copies of, which must be out of reach (--not-hidden: they could not be
hidden, and only which copies were loaded is checked). Exits non-zero, naming what failed,
on the first check that fails.
"""

from __future__ import annotations

import ctypes
import subprocess
import sys
from pathlib import Path


def fail(message: str) -> None:
    sys.exit(f"check_wheel: {message}")


def mapped_libraries() -> list[Path]:
    """Every shared library mapped into this process."""
    found = []
    for line in Path("/proc/self/maps").read_text().splitlines():
        fields = line.split(maxsplit=5)
        if len(fields) == 6 and ".so" in fields[5]:
            path = Path(fields[5].strip())
            if path not in found:
                found.append(path)
    return found


def library_stem(path: Path) -> str:
    """libcholmod.so.3.0.14 and libcholmod-7426373e.so.3.0.14 both give libcholmod."""
    return path.name.split(".so")[0].split("-")[0]


def planarize_file(mesh: Path, output: Path) -> None:
    import quadlevel

    vertices, faces = quadlevel.read_mesh(mesh)
    quadlevel.write_mesh(output, quadlevel.planarize(vertices, faces), faces)


def main(out_dir: Path, mesh: Path, reference: Path, hidden: list[Path], is_hidden: bool) -> None:
    if not hidden:
        fail("no system libraries given")
    # The hiding itself: the loader must fail on every hidden file.
    for path in hidden if is_hidden else []:
        try:
            ctypes.CDLL(str(path))
        except OSError:
            continue
        fail(f"{path} still loads: the system libraries are not hidden")

    import quadlevel

    try:
        from quadlevel import _cpp_qlvl  # noqa: F401
    except ImportError as error:
        fail(f"the compiled module does not load: {error}")
    prefix = Path(sys.prefix).resolve()
    package = Path(quadlevel.__file__).resolve()
    if prefix not in package.parents:
        fail(f"quadlevel was imported from {package}, not from the environment {prefix}")

    # The demo's fast run, through the command line of the wheel.
    demo = out_dir / "demo"
    subprocess.run(
        [str(Path(sys.executable).with_name("quadlevel")), "demo", str(demo), "--no-compare"],
        check=True,
    )
    vertices, faces = quadlevel.read_mesh(demo / "planarized.obj")
    largest = float(quadlevel.planarity(vertices, faces).max())
    if not largest <= quadlevel.DEFAULT_TOLERANCE:
        fail(f"the demo's result has a largest planarity of {largest:.3e}")

    # A real mesh in this process, so that the libraries the run used are mapped here.
    output = out_dir / mesh.name
    planarize_file(mesh, output)
    if output.read_bytes() != reference.read_bytes():
        fail(f"{output} differs from {reference}, the result of the build from source")

    hidden_stems = {library_stem(path) for path in hidden}
    bundled = prefix / "lib"
    loaded = {}
    for path in mapped_libraries():
        stem = library_stem(path)
        if stem in hidden_stems:
            if bundled not in path.resolve().parents:
                fail(f"{path} is mapped from outside the environment")
            loaded.setdefault(stem, []).append(path)
    for wanted in ("libcholmod", "libopenblas"):
        paths = [p for stem, ps in loaded.items() if stem.startswith(wanted) for p in ps]
        if not any(path.parent.name == "quadlevel.libs" for path in paths):
            fail(f"{wanted} was not loaded from quadlevel.libs (mapped: {paths})")
    for stem in sorted(loaded):
        print(f"check_wheel: {stem}: {', '.join(str(p) for p in loaded[stem])}")
    state = "hidden" if is_hidden else "in place (not hidden)"
    print(f"check_wheel: {len(hidden)} system libraries {state}; the wheel's own were used")


if __name__ == "__main__":
    args = sys.argv[1:]
    if len(args) == 3 and args[0] == "--reference":
        planarize_file(Path(args[1]), Path(args[2]))
        sys.exit()
    is_hidden = args[:1] != ["--not-hidden"]
    args = args if is_hidden else args[1:]
    if len(args) < 4:
        sys.exit(__doc__)
    main(Path(args[0]), Path(args[1]), Path(args[2]), [Path(a) for a in args[3:]], is_hidden)
