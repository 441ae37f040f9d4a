"""The quadlevel command, run as a separate process like a user would."""

from __future__ import annotations

import fcntl
import os
import pty
import re
import shutil
import signal
import struct
import subprocess
import sys
import termios
import textwrap
import time
from pathlib import Path

import numpy as np
import pytest

from quadlevel import boundary_vertices, planarity, read_mesh, write_mesh
from quadlevel.surfaces import noisy_surface

PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"
# Enough to planarize hypar.obj by far more than tenfold in a couple of seconds.
# Short reference runs without a tolerance: what they print is the native run's own.
FAST = ["--method", "reference", "--tolerance", "0", "--rounds", "20", "--max-iterations", "20"]
TINY = ["--method", "reference", "--tolerance", "0", "--rounds", "2", "--max-iterations", "2"]


def run(*args, cwd, timeout=180, **kwargs) -> subprocess.CompletedProcess:
    return subprocess.run(
        [sys.executable, "-m", "quadlevel", *map(str, args)],
        cwd=cwd,
        capture_output=True,
        text=True,
        timeout=timeout,
        stdin=subprocess.DEVNULL,
        **kwargs,
    )


def assert_one_error_line(proc, code: int, text: str) -> None:
    assert proc.returncode == code, proc.stderr
    lines = proc.stderr.splitlines()
    assert len(lines) == 1, proc.stderr
    assert lines[0].startswith("quadlevel: error: ")
    assert text in lines[0]


@pytest.fixture
def hypar(meshes, tmp_path):
    path = tmp_path / "hypar.obj"
    shutil.copyfile(meshes / "hypar.obj", path)
    return path


@pytest.fixture
def small(tmp_path):
    path = tmp_path / "small.off"
    write_mesh(path, *noisy_surface(5, 4, seed=9))
    return path


def test_planarizes_a_real_mesh_with_report_and_plot(hypar, tmp_path):
    proc = run(
        hypar, "-o", "flat.ply", "--report", "--plot", "flat.png", "--method", "fast", cwd=tmp_path
    )
    assert proc.returncode == 0, proc.stderr
    # No progress bar when stderr is not a terminal; only the note that PLY has no place
    # for the OBJ's group and comments.
    assert proc.stderr == (
        f"quadlevel: note: flat.ply: holds positions and faces only: the comments, groups (g) "
        f"of {hypar} cannot be carried from OBJ into PLY\n"
    )
    vertices, faces = read_mesh(hypar)
    new_vertices, new_faces = read_mesh(tmp_path / "flat.ply")
    assert new_faces == faces
    before, after = planarity(vertices, faces).max(), planarity(new_vertices, new_faces).max()
    assert after <= before / 10
    assert "before" in proc.stdout and "95th percentile" in proc.stdout
    assert f"{before:.3e}" in proc.stdout
    # The table does not take the place of the lines that say what was written.
    assert re.search(r"^wrote flat\.ply: largest planarity \S+ -> \S+ in ", proc.stdout, re.M)
    assert proc.stdout.endswith("\nwrote flat.png\n")
    picture = (tmp_path / "flat.png").read_bytes()
    assert picture.startswith(PNG_SIGNATURE) and len(picture) > 20_000
    assert sorted(p.name for p in tmp_path.iterdir()) == ["flat.ply", "flat.png", "hypar.obj"]


@pytest.mark.parametrize("base", [None, 0, 1])
def test_fixed_vertices_stay(hypar, tmp_path, base):
    vertices, faces = read_mesh(hypar)
    boundary = boundary_vertices(faces)
    interior = [i for i in range(len(vertices)) if i not in set(boundary.tolist())]
    chosen = interior[:2]
    listed = [i + (base or 0) for i in chosen]
    (tmp_path / "fix.txt").write_text(f"# pinned by hand\n\n{listed[0]}\n  {listed[1]}  # centre\n")
    counted = [] if base is None else ["--fix-base", base]
    proc = run(
        hypar, "-o", "out.obj", "--fix-boundary", "--fix", "fix.txt", *counted, *TINY, cwd=tmp_path
    )
    assert proc.returncode == 0, proc.stderr
    result, _ = read_mesh(tmp_path / "out.obj")
    pinned = np.zeros(len(vertices), dtype=bool)
    pinned[boundary] = True
    pinned[chosen] = True
    np.testing.assert_allclose(result[pinned], vertices[pinned], rtol=1e-15, atol=1e-15)
    assert np.linalg.norm(result - vertices, axis=1)[~pinned].min() > 0


def test_output_may_replace_the_input(hypar, tmp_path):
    before = planarity(*read_mesh(hypar)).max()
    proc = run(hypar, "-o", hypar, "--quiet", *FAST, cwd=tmp_path)
    assert proc.returncode == 0, proc.stderr
    assert proc.stderr == "" and "wrote" not in proc.stdout
    assert planarity(*read_mesh(hypar)).max() <= before / 10
    assert [p.name for p in tmp_path.iterdir()] == ["hypar.obj"]


def test_summary_line_without_report(small, tmp_path):
    proc = run(small, "-o", "out.obj", *TINY, cwd=tmp_path)
    assert proc.returncode == 0, proc.stderr
    assert re.fullmatch(
        r"wrote out\.obj: largest planarity \S+ -> \S+ in \S+ s \(reference engine\)\n", proc.stdout
    )


NATIVE_CONSOLE = textwrap.dedent(
    """
    import sys
    from quadlevel import _cpp_qlvl, read_mesh
    vertices, faces = read_mesh(sys.argv[1])
    settings = _cpp_qlvl.QuadlevelSettings()
    settings.optimization_rounds = settings.max_iterations = 2
    _cpp_qlvl.quadlevel(list(vertices), faces, [], settings)
    """
)
COLOURED = re.compile(rb"\x1b\[(3[23])m(.*?)\x1b\[0m(?: \(in function .*\))?\n")


def native_console(path) -> tuple[bytes, bytes]:
    """The native quadlevel function's info lines and warning texts for the TINY settings,
    as it writes them on standard output (colour and location taken off)."""
    proc = subprocess.run(
        [sys.executable, "-c", NATIVE_CONSOLE, str(path)], capture_output=True, timeout=60
    )
    assert proc.returncode == 0, proc.stderr
    lines = COLOURED.findall(proc.stdout)
    assert b"".join(b"\x1b[" + c + b"m" for c, _ in lines)  # it wrote coloured lines
    info = b"".join(text + b"\n" for colour, text in lines if colour == b"32")
    warned = [text.removeprefix(b"[WARNING] ") for colour, text in lines if colour == b"33"]
    return info, b"".join(b"quadlevel: warning: " + text + b"\n" for text in warned)


@pytest.fixture
def mixed(tmp_path):
    """A mesh of quads and triangles whose short run meets a line-search warning."""
    path = tmp_path / "mixed.obj"
    write_mesh(path, *noisy_surface(3, 3, seed=0, mixed=True))
    return path


@pytest.mark.parametrize("mode", ["default", "--quiet", "--verbose"])
def test_console_output_into_pipes_byte_for_byte(mixed, tmp_path, mode):
    info, warnings = native_console(mixed)
    assert warnings.count(b"\n") == 1 and info.count(b"\n") > 3  # the fixture shows both
    proc = subprocess.run(
        [sys.executable, "-m", "quadlevel", str(mixed), "-o", "o.obj", *TINY]
        + ([] if mode == "default" else [mode]),
        cwd=tmp_path,
        capture_output=True,
        timeout=60,
        stdin=subprocess.DEVNULL,
    )
    assert proc.returncode == 0, proc.stderr
    summary = re.compile(
        rb"wrote o\.obj: largest planarity \S+ -> \S+ in \S+ s \(reference engine\)\n"
    )
    if mode == "--quiet":
        assert (proc.stdout, proc.stderr) == (b"", b"")
        return
    assert proc.stderr == warnings  # one uncoloured line each, no source path
    stdout = proc.stdout
    if mode == "--verbose":
        assert stdout.startswith(info)  # the native lines, uncoloured, in their order
        stdout = stdout[len(info) :]
    assert summary.fullmatch(stdout), proc.stdout


BAD_INPUTS = {
    "garbage.obj": bytes(range(256)),
    "past.off": b"OFF\n4 1 0\n0 0 0\n1 0 0\n1 1 0\n0 1 0\n4 0 1 2 9\n",
    "nan.obj": b"v 0 0 0\nv 1 0 0\nv 1 1 nan\nv 0 1 0\nf 1 2 3 4\n",
    "merged.obj": b"v 0 0 0\nv 0 0 0\nv 1 1 0\nv 0 1 0\nf 1 2 3 4\n",
    "empty.ply": b"",
    "points.obj": b"# only points\nv 0 0 0\nv 1 0 0\nv 1 1 0\nv 0 1 0\n",
    # Every edge is longer than the largest double: the native run refuses it.
    "huge.obj": b"v -1e308 -1e308 0\nv 1e308 -1e308 0\nv 1e308 1e308 0\nv -1e308 1e308 0\n"
    b"f 1 2 3 4\n",
}


@pytest.mark.parametrize(
    ("name", "text"),
    [
        ("garbage.obj", "unknown OBJ statement"),
        ("past.off", "refers to vertex 9"),
        ("nan.obj", "non-finite"),
        ("merged.obj", "near zero length"),
        ("empty.ply", "file is empty"),
        ("points.obj", "points.obj: the file holds 4 vertices but no faces"),
        ("huge.obj", "planarization failed: [ERROR] "),
        ("missing.obj", "no such file"),
    ],
)
def test_bad_input_is_one_line_and_writes_nothing(tmp_path, name, text):
    if name in BAD_INPUTS:
        (tmp_path / name).write_bytes(BAD_INPUTS[name])
    (tmp_path / "kept.obj").write_text("old result\n")
    for output in ("new.obj", "kept.obj"):
        proc = run(name, "-o", output, *TINY, cwd=tmp_path)
        assert_one_error_line(proc, 1, text)
        assert name in proc.stderr
        assert "Traceback" not in proc.stderr
    assert not (tmp_path / "new.obj").exists()
    assert (tmp_path / "kept.obj").read_text() == "old result\n"
    assert len(list(tmp_path.iterdir())) == (2 if name in BAD_INPUTS else 1)


@pytest.mark.parametrize(
    ("args", "text"),
    [
        (["-o", "out.stl"], "unknown output format"),
        (["-o", "nowhere/out.obj"], "folder for the output does not exist"),
        (["-o", "out.obj", "--plot", "nowhere/p.png"], "folder for the picture does not exist"),
        (["-o", "out.obj", "--html", "nowhere/v.html"], "folder for the view does not exist"),
        (["-o", "out.obj", "--fix", "absent.txt"], "absent.txt: no such file"),
        (["-o", "out.obj", "--fix", "fix.txt"], "fix.txt: line 2: not a vertex index: 'seven'"),
        (["-o", "out.obj", "--fix", "far.txt"], "far.txt: line 1: vertex 30 does not exist"),
        (
            ["-o", "out.obj", "--fix", "zero.txt", "--fix-base", "1"],
            "zero.txt: line 2: vertex 0 does not exist (the mesh has 30 vertices, 1 to 30 as "
            "--fix-base 1 counts)",
        ),
        (["-o", "out.obj", "--fix", "under.txt"], "under.txt: line 1: not a vertex index: '1_0'"),
        (["-o", "dir.obj"], "dir.obj: is a folder; the output needs a file name"),
        (["-o", "out.obj", "--plot", "dir.png"], "dir.png: is a folder; the picture needs a file"),
        # A folder has no format: what is wrong is that it is a folder.
        (["-o", "dir"], "dir: is a folder; the output needs a file name"),
    ],
)
def test_bad_output_or_fix_file(small, tmp_path, args, text):
    (tmp_path / "under.txt").write_text("1_0\n")
    (tmp_path / "dir").mkdir()
    (tmp_path / "fix.txt").write_text("1\nseven\n")
    (tmp_path / "far.txt").write_text("30\n")
    (tmp_path / "zero.txt").write_text("30\n0\n")
    (tmp_path / "dir.obj").mkdir()
    (tmp_path / "dir.png").mkdir()
    proc = run(small, *args, *TINY, cwd=tmp_path)
    assert_one_error_line(proc, 1, text)
    assert not (tmp_path / "out.obj").exists() and not (tmp_path / "out.stl").exists()


@pytest.mark.parametrize(
    "args",
    [
        ["small.off"],
        [],
        ["small.off", "-o", "o.obj", "--rounds", "-1"],
        ["small.off", "-o", "o.obj", "--rounds", "many"],
        ["small.off", "-o", "o.obj", "--closeness-weight", "nan"],
        ["small.off", "-o", "o.obj", "--frobnicate"],
        ["small.off", "-o", "o.obj", "--round", "3"],
        ["small.off", "extra.off", "-o", "o.obj"],
        ["small.off", "-o", "o.obj", "--quiet", "--verbose"],
        ["small.off", "-o", "o.obj", "--binary"],
        ["small.off", "-o", "o.obj", "--normals", "smooth"],
        ["small.off", "-o", "o.obj", "--fix-base", "2"],
    ],
)
def test_bad_usage_is_one_line_with_status_2(small, tmp_path, args):
    proc = run(*args, cwd=tmp_path)
    assert_one_error_line(proc, 2, "--help")
    assert not (tmp_path / "o.obj").exists()


def test_plot_without_matplotlib(small, tmp_path):
    script = (
        "import sys; sys.modules['matplotlib'] = None\n"
        "from quadlevel.cli import main\n"
        "sys.exit(main(sys.argv[1:]))\n"
    )
    proc = subprocess.run(
        [sys.executable, "-c", script, str(small), "-o", "out.obj", "--plot", "p.png"],
        cwd=tmp_path,
        capture_output=True,
        text=True,
        timeout=60,
    )
    assert proc.returncode == 1
    assert (
        proc.stderr == "quadlevel: error: --plot needs matplotlib: pip install 'quadlevel[plot]'\n"
    )
    assert not (tmp_path / "out.obj").exists()


def run_on_terminal(args, cwd, stream, *, width=None, raw=False):
    """Run the command line with one of its streams on a pseudo-terminal.

    ``stream`` ("stdout" or "stderr") goes to the terminal, the other one to a pipe.
    Returns the finished process and the bytes the terminal showed. ``width`` sets the
    terminal's columns (a new one has 0); ``raw`` keeps "\n" from turning into "\r\n".
    """
    leader, follower = pty.openpty()
    if width is not None:
        fcntl.ioctl(follower, termios.TIOCSWINSZ, struct.pack("HHHH", 24, width, 0, 0))
    if raw:
        attributes = termios.tcgetattr(follower)
        attributes[1] &= ~termios.OPOST
        termios.tcsetattr(follower, termios.TCSANOW, attributes)
    streams = {"stdout": subprocess.PIPE, "stderr": subprocess.PIPE, stream: follower}
    try:
        proc = subprocess.run(
            [sys.executable, "-m", "quadlevel", *args],
            cwd=cwd,
            stdin=subprocess.DEVNULL,
            timeout=60,
            **streams,
        )
        os.close(follower)
        follower = -1
        shown = b""
        while True:
            try:
                chunk = os.read(leader, 4096)
            except OSError:  # the terminal closes once the child is gone
                break
            if not chunk:
                break
            shown += chunk
    finally:
        if follower >= 0:
            os.close(follower)
        os.close(leader)
    return proc, shown


def test_progress_bar_only_on_a_terminal(small, tmp_path):
    proc, shown = run_on_terminal(
        [str(small), "-o", "out.obj", *TINY], tmp_path, "stderr", width=100
    )
    assert proc.returncode == 0
    assert b"planarizing" in shown and b"2/2" in shown
    quiet = subprocess.run(
        [sys.executable, "-m", "quadlevel", str(small), "-o", "out.obj", "--quiet", *TINY],
        cwd=tmp_path,
        capture_output=True,
        timeout=60,
    )
    assert quiet.returncode == 0 and quiet.stderr == b""


def test_the_bar_on_a_terminal_measures_the_way_to_the_tolerance(tmp_path):
    write_mesh(tmp_path / "grid.obj", *noisy_surface(12, 10, seed=3))
    proc, shown = run_on_terminal(["grid.obj", "-o", "out.obj"], tmp_path, "stderr", width=120)
    assert proc.returncode == 0
    last = [line for line in re.split(rb"[\r\n]", shown) if b"planarizing" in line][-1]
    # Where the run stands against the target, how far along the log scale, and how long.
    assert re.search(
        rb"planarizing 100%\|.+\| largest planarity \S+ \(target 1e-06\), round \d+ "
        rb"\[\d\d:\d\d<\d\d:\d\d\]",
        last,
    ), shown


def test_verbose_lines_are_green_on_a_terminal(mixed, tmp_path):
    info, _ = native_console(mixed)
    proc, shown = run_on_terminal(
        [str(mixed), "-o", "o.obj", "--verbose", *TINY], tmp_path, "stdout", raw=True
    )
    assert proc.returncode == 0, proc.stderr
    green = b"".join(b"\x1b[32m" + line + b"\x1b[0m\n" for line in info.splitlines())
    assert shown.startswith(green)
    assert shown[len(green) :].startswith(b"wrote o.obj: ")


def test_ctrl_c_stops_without_output(tmp_path):
    write_mesh(tmp_path / "big.obj", *noisy_surface(12, 12, seed=2))
    proc = subprocess.Popen(
        [
            sys.executable,
            "-m",
            "quadlevel",
            "big.obj",
            "-o",
            "out.obj",
            "--verbose",
            "--method",
            "reference",
            "--rounds",
            "2000",
        ],
        cwd=tmp_path,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
        # A shell without job control starts background jobs with SIGINT ignored, and the
        # child would inherit that; give it the default disposition, as a terminal would.
        preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL),
    )
    try:
        # Wait until the optimisation runs, then press Ctrl-C.
        for line in proc.stdout:
            if "Starting optimization" in line:
                break
        proc.send_signal(signal.SIGINT)
        _, err = proc.communicate(timeout=30)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    assert proc.returncode == 130
    assert err == "quadlevel: interrupted\n"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["big.obj"]


@pytest.mark.parametrize("compare", [True, False])
def test_demo_writes_its_files(tmp_path, compare):
    # Options may come before the subcommand; few rounds keep the run short.
    extra = [] if compare else ["--no-compare"]
    proc = run(*TINY, "demo", "out", *extra, cwd=tmp_path, timeout=300)
    assert proc.returncode == 0, proc.stderr
    folder = tmp_path / "out"
    assert sorted(p.name for p in folder.iterdir()) == [
        "input.obj",
        "planarity.png",
        "planarized.obj",
        "report.txt",
    ]
    vertices, faces = read_mesh(folder / "input.obj")
    assert vertices.shape == (51 * 41, 3) and len(faces) == 2000
    result, result_faces = read_mesh(folder / "planarized.obj")
    assert result_faces == faces and not np.array_equal(result, vertices)
    report = (folder / "report.txt").read_text()
    assert "2 rounds" in report and report.strip() in proc.stdout
    # The report sets the demo's run (here the reference engine's) beside the other engine's.
    assert ("Both engines on this mesh" in report) == compare
    if compare:
        table = report[report.index("Both engines") :]
        assert "reference engine" in table and "fast engine" in table
    assert str(folder.resolve()) in proc.stdout
    assert (folder / "planarity.png").read_bytes().startswith(PNG_SIGNATURE)


def test_ctrl_c_in_the_demo_comparison_keeps_the_finished_files(tmp_path):
    proc = subprocess.Popen(
        [sys.executable, "-m", "quadlevel", "demo", "out"],
        cwd=tmp_path,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
        preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL),
    )
    try:
        announced = next(line for line in proc.stderr if "engine on the same mesh" in line)
        time.sleep(0.5)  # into the reference engine's run
        proc.send_signal(signal.SIGINT)
        _, err = proc.communicate(timeout=60)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    # Before the minutes-long comparison the demo says so, and how to skip it.
    assert "running the reference engine" in announced and "takes minutes" in announced
    assert "--no-compare skips it" in announced
    assert proc.returncode == 130, err
    assert "interrupted the comparison; the demo files are in" in err
    folder = tmp_path / "out"
    assert sorted(p.name for p in folder.iterdir()) == [
        "input.obj",
        "planarity.png",
        "planarized.obj",
        "report.txt",
    ]
    report = (folder / "report.txt").read_text()
    assert "fast engine" in report and "tolerance 1e-06 reached" in report
    assert (folder / "planarity.png").read_bytes().startswith(PNG_SIGNATURE)


@pytest.mark.parametrize("args", [["./demo", "-o", "out.obj"], ["-o", "out.obj", "--", "demo"]])
def test_a_file_called_demo_is_an_input(tmp_path, args):
    (tmp_path / "demo").write_text("v 0 0 0\n")
    proc = run(*args, cwd=tmp_path)
    assert_one_error_line(proc, 1, "demo: unknown mesh format")
    assert not (tmp_path / "quadlevel-demo").exists()


def _fifo(path):
    os.mkfifo(path)
    return path


# (output arguments, what they need made in the folder, the error's text)
UNWRITABLE_OUTPUTS = [
    (["-o", "out.obj"], lambda d: (d / "out.obj").mkdir(), "out.obj: is a folder; the output"),
    (
        ["-o", "out.obj"],
        lambda d: (d / "out.obj").symlink_to(_fifo(d / "pipe")),
        "out.obj: it links to",  # ... a FIFO (named pipe), not a regular file
    ),
    (
        ["-o", "result.obj", "--plot", "out.png"],
        lambda d: (d / "out.png").symlink_to(_fifo(d / "pipe")),
        "out.png: it links to",
    ),
    (["-o", "pipe.obj"], lambda d: _fifo(d / "pipe.obj"), "pipe.obj: it is a FIFO"),
    (
        ["-o", "file.txt/out.obj"],
        lambda d: (d / "file.txt").write_text("x"),
        "file.txt/out.obj: cannot write the output:",
    ),
]


@pytest.mark.parametrize(("args", "make", "text"), UNWRITABLE_OUTPUTS)
def test_an_output_that_cannot_be_written_stops_the_command_before_the_run(
    tmp_path, args, make, text
):
    # A run long enough to notice; --verbose makes the optimiser print as soon as it starts.
    write_mesh(tmp_path / "big.obj", *noisy_surface(30, 30, seed=3))
    (tmp_path / "bad.obj").write_text("v 0 0 zero\n")
    make(tmp_path)
    before = {p.name: os.lstat(p).st_mode for p in tmp_path.iterdir()}
    for source in ("big.obj", "bad.obj"):  # the bad input is not even read
        proc = run(source, *args, "--verbose", cwd=tmp_path)
        assert_one_error_line(proc, 1, text)
        assert proc.stdout == ""
    # Nothing was made or replaced: a FIFO is still a FIFO, a link still a link.
    assert {p.name: os.lstat(p).st_mode for p in tmp_path.iterdir()} == before
    # The same run with a file to write does start (and prints), stopped after two rounds.
    proc = run("big.obj", "-o", "result.obj", "--verbose", *TINY, cwd=tmp_path)
    assert proc.returncode == 0, proc.stderr
    assert "Starting optimization" in proc.stdout


@pytest.mark.skipif(os.geteuid() == 0, reason="root writes into any folder")
def test_a_folder_without_write_permission_stops_the_command_before_the_run(small, tmp_path):
    locked = tmp_path / "locked"
    locked.mkdir()
    locked.chmod(0o555)
    try:
        proc = run(small, "-o", "locked/out.obj", "--verbose", cwd=tmp_path)
    finally:
        locked.chmod(0o755)
    assert_one_error_line(proc, 1, "locked/out.obj: cannot write the output: the folder")
    assert proc.stdout == ""


def test_help_lists_every_exit_status(tmp_path):
    proc = run("--help", cwd=tmp_path)
    text = " ".join(proc.stdout.split())
    assert proc.returncode == 0
    for status in ("0 success", "1 error", "2 bad usage", "3 with --strict", "130 interrupted"):
        assert status in text


def test_a_mesh_of_triangles_says_there_is_nothing_to_planarize(tmp_path):
    vertices = [[0, 0, 0], [1, 0, 0], [1, 1, 0.5], [0, 1, 0]]
    write_mesh(tmp_path / "tri.obj", vertices, [[0, 1, 2], [0, 2, 3]])
    proc = run("tri.obj", "-o", "out.obj", cwd=tmp_path)
    assert proc.returncode == 0, proc.stderr
    assert proc.stderr == (
        "quadlevel: note: tri.obj: nothing to planarize: no face has four or more corners (a "
        "triangle is always planar); the output is the input unchanged\n"
    )
    assert read_mesh(tmp_path / "out.obj")[0].tolist() == vertices
    assert run("tri.obj", "-o", "out.obj", "--quiet", cwd=tmp_path).stderr == ""


@pytest.mark.parametrize(
    ("name", "content", "text"),
    [
        # OBJ counts vertices and faces from 1; the line is where the entry stands.
        (
            "nan.obj",
            "# two comment lines\n#\nv 0 0 0\nv 1 0 0\nv 1 1 nan\nv 0 1 0\nf 1 2 3 4\n",
            "nan.obj: line 5: vertex 3 has a non-finite coordinate [1.0, 1.0, nan] (1 such vertex)",
        ),
        (
            "nans.obj",
            "v 0 0 0\nv 1 0 0\nv 1 1 nan\nv 0 1 inf\nf 1 2 3 4\n",
            "nans.obj: line 3: vertex 3 has a non-finite coordinate [1.0, 1.0, nan] (2 such "
            "vertices)",
        ),
        (
            "merged.obj",
            "v 0 0 0\nv 1 0 0\nv 1 1 0\nv 0 1 0\nv 2 0 0\nv 2 0 0\n\n"
            "f 1 2 3 4\ng second\nf 2 5 6 3\n",
            "merged.obj: line 10: face 2 has an edge of near zero length between vertices 5 "
            "and 6; merge those vertices and try again",
        ),
        # OFF and PLY count from 0, as their face lists do.
        (
            "nan.off",
            "OFF\n4 1 0\n0 0 0\n1 0 0\n1 1 inf\n0 1 0\n4 0 1 2 3\n",
            "nan.off: line 5: vertex 2 has a non-finite coordinate [1.0, 1.0, inf]",
        ),
        (
            "merged.ply",
            "ply\nformat ascii 1.0\nelement vertex 5\nproperty float x\nproperty float y\n"
            "property float z\nelement face 2\nproperty list uchar int vertex_indices\n"
            "end_header\n0 0 0\n1 0 0\n1 1 0\n0 1 0\n1 1 0\n3 0 1 2\n4 1 2 4 3\n",
            "merged.ply: line 16: face 1 has an edge of near zero length between vertices 2 and 4;",
        ),
    ],
)
def test_messages_count_as_the_file_counts(tmp_path, name, content, text):
    (tmp_path / name).write_text(content)
    proc = run(name, "-o", "out" + name[-4:], *TINY, cwd=tmp_path)
    assert_one_error_line(proc, 1, text)
    assert not (tmp_path / ("out" + name[-4:])).exists()


def textured_obj(path) -> tuple[np.ndarray, list[list[int]]]:
    """A noisy grid as an OBJ with CRLF ends, vt and vn per vertex, groups and materials."""
    vertices, faces = noisy_surface(4, 3, seed=5)
    lines = ["# exported by hand", "mtllib roof.mtl", "o roof", ""]
    lines += [f"v {x!r} {y!r} {z!r}" for x, y, z in vertices.tolist()]
    lines += [f"vt {x / 4!r} {y / 3!r}" for x, y, _ in vertices.tolist()]
    lines += ["vn 0 0 1"] * len(vertices)
    half = len(faces) // 2
    for f, face in enumerate(faces):
        if f in (0, half):
            lines += [f"g part{f}", f"usemtl glass{f}", "s 1"]
        lines.append("f " + " ".join(f"{v + 1}/{v + 1}/{v + 1}" for v in face))
    lines.append("# end")
    path.write_bytes(("\r\n".join(lines) + "\r\n").encode())
    return vertices, faces


def vertex_normals(vertices: np.ndarray, faces: list[list[int]]) -> np.ndarray:
    """Unit sums of the vector areas of the faces around each vertex (Newell's formula)."""
    sums = np.zeros_like(vertices)
    for face in faces:
        p = vertices[face]
        area = 0.5 * np.cross(p, np.roll(p, -1, axis=0)).sum(axis=0)
        sums[face] += area
    return sums / np.linalg.norm(sums, axis=1, keepdims=True)


@pytest.mark.parametrize("normals", [None, "recompute", "keep", "drop"])
def test_obj_keeps_uvs_groups_materials_and_handles_normals(tmp_path, normals):
    vertices, faces = textured_obj(tmp_path / "roof.obj")
    chosen = [] if normals is None else ["--normals", normals]
    proc = run("roof.obj", "-o", "out.obj", *chosen, *TINY, cwd=tmp_path)
    assert proc.returncode == 0, proc.stderr
    before = (tmp_path / "roof.obj").read_bytes().split(b"\r\n")
    after = (tmp_path / "out.obj").read_bytes().split(b"\r\n")
    result, result_faces = read_mesh(tmp_path / "out.obj")
    assert result_faces == faces and not np.array_equal(result, vertices)

    def kept(lines, drop=(b"v ", b"vn ")):
        return [line for line in lines if not line.startswith(drop)]

    if normals == "drop":
        assert "dropped the 20 vertex normals" in proc.stderr
        assert not any(line.startswith(b"vn ") for line in after)
        strip = [line.replace(b"/", b" ").split() for line in kept(before) if b"/" in line]
        assert [line for line in kept(after) if b"/" in line] == [
            b"f " + b" ".join(b"%s/%s" % (t, t) for t in tokens[1::3]) for tokens in strip
        ]
        return
    assert "note:" not in proc.stderr  # nothing was left out
    assert kept(after) == kept(before)
    vn = np.array([[float(t) for t in line.split()[1:]] for line in after if line[:3] == b"vn "])
    if normals == "keep":
        assert (vn == [0, 0, 1]).all()
    else:
        np.testing.assert_allclose(vn, vertex_normals(result, faces), atol=1e-12)


def test_ply_keeps_colours_and_writes_binary_when_asked(tmp_path):
    vertices, faces = noisy_surface(3, 2, seed=4)
    colours = np.arange(len(vertices) * 3).reshape(-1, 3) % 256
    header = (
        f"ply\nformat ascii 1.0\ncomment coloured\nelement vertex {len(vertices)}\n"
        "property double x\nproperty double y\nproperty double z\n"
        "property uchar red\nproperty uchar green\nproperty uchar blue\n"
        f"element face {len(faces)}\nproperty list uchar int vertex_indices\n"
        "property uchar red\nend_header\n"
    )
    rows = [" ".join([*map(repr, p), *map(str, c)]) for p, c in zip(vertices.tolist(), colours)]
    rows += [f"4 {' '.join(map(str, face))} {f}" for f, face in enumerate(faces)]
    (tmp_path / "in.ply").write_text(header + "\n".join(rows) + "\n")
    for args, layout in [([], "ascii"), (["--binary"], "binary_little_endian")]:
        proc = run("in.ply", "-o", "out.ply", *args, *TINY, cwd=tmp_path)
        assert proc.returncode == 0, proc.stderr
        data = (tmp_path / "out.ply").read_bytes()
        head, _, body = data.partition(b"end_header\n")
        assert head.decode() + "end_header\n" == header.replace("ascii", layout)
        result, result_faces = read_mesh(tmp_path / "out.ply")
        assert result_faces == faces and not np.array_equal(result, vertices)
        if layout == "ascii":
            table = [line.split() for line in body.decode().splitlines()]
            vertex_colours = [[int(t) for t in row[3:]] for row in table[: len(vertices)]]
            face_colours = [int(row[-1]) for row in table[len(vertices) :]]
        else:
            row = np.dtype([("p", "<f8", 3), ("c", "u1", 3)])
            table = np.frombuffer(body, dtype=row, count=len(vertices))
            vertex_colours = table["c"].tolist()
            face_colours = list(body[table.nbytes :][17::18])  # uchar 4, four int32, colour
        assert vertex_colours == colours.tolist()
        assert face_colours == list(range(len(faces)))


@pytest.mark.parametrize(
    ("args", "status", "engine", "warned"),
    [
        (["--method", "fast"], 0, "fast", False),
        (["--method", "fast", "--rounds", "1", "--strict"], 3, "fast", True),
        (["--method", "fast", "--rounds", "1"], 0, "fast", True),
        (["--method", "reference", "--rounds", "2", "--tolerance", "0"], 0, "reference", False),
        (["--method", "reference", "--rounds", "2", "--strict"], 3, "reference", True),
    ],
)
def test_method_tolerance_and_strict(small, tmp_path, args, status, engine, warned):
    proc = run(small.name, "-o", "out.obj", *args, cwd=tmp_path)
    assert proc.returncode == status, proc.stderr
    assert f"({engine} engine)" in proc.stdout
    assert ("above the tolerance" in proc.stderr) == warned
    # The result is written either way; --strict only changes the exit status.
    assert (tmp_path / "out.obj").is_file()


def test_fast_engine_meets_the_tolerance_it_is_given(small, tmp_path):
    proc = run(small.name, "-o", "out.obj", "--method", "fast", "--tolerance", "1e-4", cwd=tmp_path)
    assert proc.returncode == 0, proc.stderr
    positions, faces = read_mesh(tmp_path / "out.obj")
    assert 0 < planarity(positions, faces).max() <= 1e-4


def test_a_closed_stderr_runs_without_the_bar_and_keeps_the_result(hypar, tmp_path):
    # With its stderr closed Python has no sys.stderr at all; the run must not need one.
    proc = subprocess.run(
        ["bash", "-c", f'"{sys.executable}" -m quadlevel "{hypar}" -o out.obj 2>&-'],
        cwd=tmp_path,
        capture_output=True,
        text=True,
        timeout=180,
        stdin=subprocess.DEVNULL,
    )
    assert proc.returncode == 0, proc.stdout
    assert (tmp_path / "out.obj").is_file() and "wrote out.obj" in proc.stdout


def test_a_progress_bar_without_stderr_is_left_out(monkeypatch):
    import quadlevel
    from quadlevel.surfaces import noisy_surface

    vertices, faces = noisy_surface(5, 5)
    expected = quadlevel.planarize(vertices, faces)
    monkeypatch.setattr(sys, "stderr", None)
    assert np.array_equal(quadlevel.planarize(vertices, faces, progress=True), expected)


@pytest.mark.parametrize(
    ("name", "magic"),
    [
        ("flat.jpg", b"\xff\xd8\xff"),
        ("flat.svg", b"<?xml"),
        ("flat.pdf", b"%PDF"),
        ("flat.png", b"\x89PNG"),
    ],
)
def test_a_picture_is_written_in_the_format_its_name_asks_for(hypar, tmp_path, name, magic):
    pytest.importorskip("matplotlib")
    proc = run(hypar, "-o", "flat.obj", "--plot", name, cwd=tmp_path)
    assert proc.returncode == 0, proc.stderr
    assert (tmp_path / name).read_bytes().startswith(magic)


def test_a_picture_format_matplotlib_lacks_is_bad_usage_before_any_file_is_read(tmp_path):
    pytest.importorskip("matplotlib")
    proc = run("missing.obj", "-o", "flat.obj", "--plot", "flat.bmp", cwd=tmp_path)
    assert proc.returncode == 2
    assert "matplotlib writes no .bmp pictures" in proc.stderr and "missing.obj" not in proc.stderr
    assert sorted(tmp_path.iterdir()) == []


@pytest.mark.parametrize(
    ("shell", "lost"),
    [
        ('"$Q" "$IN" -o out.obj --verbose | head -c1 > /dev/null', "Broken pipe"),
        ('"$Q" "$IN" -o out.obj > /dev/full', "No space left on device"),
    ],
    ids=["closed pipe", "full disk"],
)
def test_the_mesh_is_written_whatever_happens_to_the_console(hypar, tmp_path, shell, lost):
    proc = subprocess.run(
        ["bash", "-c", "set -o pipefail; " + shell],
        cwd=tmp_path,
        env={**os.environ, "Q": str(Path(sys.executable).parent / "quadlevel"), "IN": str(hypar)},
        capture_output=True,
        text=True,
        timeout=180,
        stdin=subprocess.DEVNULL,
    )
    assert (tmp_path / "out.obj").is_file()
    # The lost console is an error of its own, after the file was written.
    assert proc.returncode == 1
    assert f"standard output could not be written ({lost})" in proc.stderr
    assert "Traceback" not in proc.stderr


def test_help_that_cannot_be_written_is_an_error(tmp_path):
    q = Path(sys.executable).parent / "quadlevel"
    proc = subprocess.run(
        ["bash", "-c", f'"{q}" --help > /dev/full'], capture_output=True, text=True, timeout=60
    )
    assert proc.returncode == 1 and "No space left on device" in proc.stderr
