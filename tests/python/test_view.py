"""The interactive HTML view: what the page holds, and the page itself in a headless chromium."""

from __future__ import annotations

import base64
import dataclasses
import html
import io
import json
import os
import re
import shutil

import numpy as np
import pytest

import quadlevel
from quadlevel import planarity
from quadlevel.cli import main
from quadlevel.io import write_mesh
from quadlevel.surfaces import noisy_surface
from quadlevel.view import EDGES_UP_TO, View, view_data, view_html, write_view

DATA = re.compile(r'<script type="application/json" id="quadlevel-data">(.*?)</script>', re.S)


def page_data(page: str) -> dict:
    (text,) = DATA.findall(page)
    return json.loads(text.replace("<\\/", "</"))


def decoded(text: str, dtype: str = "<f4") -> np.ndarray:
    return np.frombuffer(base64.b64decode(text), dtype=dtype)


def mean_edge(vertices, faces) -> float:
    edges = {tuple(sorted((f[i], f[(i + 1) % len(f)]))) for f in faces for i in range(len(f))}
    return float(np.mean([np.linalg.norm(vertices[a] - vertices[b]) for a, b in edges]))


def png_pixels(png: bytes) -> np.ndarray:
    from matplotlib.image import imread

    return imread(io.BytesIO(png))[:, :, :3]


@pytest.fixture(scope="module")
def run():
    """A small mixed mesh of quads and triangles, and its planarized positions."""
    vertices, faces = noisy_surface(9, 7, seed=3, mixed=True)
    positions, report = quadlevel.planarize_with_report(vertices, faces)
    return vertices, faces, positions, report


def test_the_page_loads_nothing_from_elsewhere(run):
    vertices, faces, positions, _ = run
    page = view_html(vertices, positions, faces, title="a </script> title", tolerance=1e-6)
    assert not re.search(r"""(src|href)\s*=\s*["']?(https?:)?//""", page)
    assert "<link" not in page and "import(" not in page and "fetch(" not in page
    assert page.count("</script>") == 2  # the data and the script; the title cannot end one
    assert "a &lt;/script&gt; title" in page
    assert page_data(page)["title"] == "a </script> title"


def test_the_values_are_those_of_the_run():
    vertices, faces = noisy_surface(6, 5, seed=1, mixed=True)
    after = vertices.copy()
    after[:, 2] *= 1e-3
    moved = 4  # one vertex moved by a known length on top
    after[moved] += [0.0, 0.3, 0.0]
    data = view_data(vertices, after, faces, tolerance=1e-4, unreachable=[2, 0, 2], folded=[1])
    values = {name: decoded(text) for name, text in data["values"].items()}
    polygons = np.array([len(f) >= 4 for f in faces])
    for name, points in (("planarityBefore", vertices), ("planarityAfter", after)):
        expected = planarity(points, faces)
        assert np.allclose(values[name][polygons], expected[polygons], rtol=1e-5)
        assert np.isnan(values[name][~polygons]).all()  # triangles are not measured
    edge = mean_edge(vertices, faces)
    assert data["meanEdge"] == pytest.approx(edge)
    move = np.linalg.norm(after - vertices, axis=1)
    expected_move = [move[f].mean() / edge for f in faces]
    assert np.allclose(values["move"], expected_move, rtol=1e-5)
    for f, face in enumerate(faces):
        ratios = [
            np.linalg.norm(after[face[(i + 1) % len(face)]] - after[face[i]])
            / np.linalg.norm(vertices[face[(i + 1) % len(face)]] - vertices[face[i]])
            for i in range(len(face))
        ]
        assert values["shortest"][f] == pytest.approx(min(ratios), rel=1e-5)
        assert values["longest"][f] == pytest.approx(max(ratios), rel=1e-5)
    assert data["unreachable"] == [0, 2] and data["folded"] == [1]
    assert data["tolerance"] == 1e-4
    low, top = data["planarityRange"]
    assert low <= 1e-4 <= top
    # The faces as the page reads them: their sizes, then all their corners in turn.
    assert list(decoded(data["sizes"], "<u1")) == [len(f) for f in faces]
    assert list(decoded(data["corners"], "<u4")) == [i for f in faces for i in f]


def test_surface_distance_is_zero_for_a_mesh_moved_within_its_own_faces():
    vertices, faces = noisy_surface(5, 5, seed=2)
    after = vertices.copy()
    after[[0, 7]] += [[0.0, 0.0, 0.2], [0.0, 0.0, -0.3]]  # off the surface
    values = decoded(view_data(vertices, vertices, faces)["values"]["surface"])
    assert np.allclose(values, 0.0, atol=1e-6)
    values = decoded(view_data(vertices, after, faces)["values"]["surface"])
    touched = [f for f, face in enumerate(faces) if {0, 7} & set(face)]
    assert (values[touched] > 0).all()
    assert np.allclose(np.delete(values, touched), 0.0, atol=1e-6)


@pytest.mark.parametrize(
    ("options", "message"),
    [
        ({"unreachable": [99]}, "unreachable faces must be face indices below"),
        ({"folded": [-1]}, "folded faces must be face indices below"),
        ({"colour": "speed"}, "colour must be one of planarity, move, surface, edges"),
        ({"up": "x"}, "up must be 'y' or 'z', not 'x'"),
    ],
)
def test_bad_options_are_refused(options, message):
    vertices, faces = noisy_surface(4, 4)
    with pytest.raises(ValueError, match=message):
        view_data(vertices, vertices, faces, **options)


def test_edges_are_left_off_on_dense_meshes():
    vertices, faces = noisy_surface(4, 4)
    assert view_data(vertices, vertices, faces)["drawEdges"]
    many = np.zeros((EDGES_UP_TO + 1, 4), dtype=np.int64) + np.arange(4)
    assert not view_data(vertices, vertices, many)["drawEdges"]


def test_the_report_writes_and_shows_its_view(run, tmp_path):
    report = run[3]
    assert "_meshes" not in report.to_dict()
    json.dumps(report.to_dict())  # still plain values
    path = tmp_path / "view.html"
    report.to_html(path, colour="move")
    data = page_data(path.read_text(encoding="utf-8"))
    assert data["colour"] == "move" and data["tolerance"] == report.tolerance
    largest = np.nanmax(decoded(data["values"]["planarityAfter"]))
    assert largest == pytest.approx(report.after.max, rel=1e-5)
    shown = report.show()  # outside IPython it is returned
    assert isinstance(shown, View)
    frame = shown._repr_html_()
    assert frame.startswith("<iframe srcdoc=") and "<script" not in frame  # all of it quoted
    assert html.unescape(re.search(r'srcdoc="([^"]*)"', frame).group(1)) == shown.html
    with pytest.raises(ValueError, match="without its meshes"):
        dataclasses.replace(report, _meshes=None).view()


def test_show_displays_the_view_in_an_ipython_shell(run, monkeypatch):
    import sys
    import types

    shown = []
    shell = types.ModuleType("IPython")
    shell.get_ipython = lambda: object()
    display = types.ModuleType("IPython.display")
    display.display = shown.append
    monkeypatch.setitem(sys.modules, "IPython", shell)
    monkeypatch.setitem(sys.modules, "IPython.display", display)
    assert run[3].show(colour="edges") is None
    (view,) = shown
    assert isinstance(view, View) and page_data(view.html)["colour"] == "edges"
    shell.get_ipython = lambda: None  # IPython there, but not its shell: the view comes back
    assert isinstance(run[3].show(), View) and len(shown) == 1


@pytest.mark.parametrize("name", ["unreachable_faces", "folded_faces"])
def test_faces_a_run_found_are_marked_in_its_view(run, name):
    vertices, faces, positions, _ = run
    result = quadlevel.Result(positions, True, "reached", "", "fast")
    setattr(result, name, np.array([5, 3]))
    data = page_data(quadlevel.Report.from_result(result, vertices, faces).view().html)
    marked = {"unreachable_faces": "unreachable", "folded_faces": "folded"}[name]
    assert data[marked] == [3, 5]
    assert data[({"unreachable", "folded"} - {marked}).pop()] == []


def test_write_view_replaces_the_file(tmp_path, run):
    vertices, faces, positions, _ = run
    path = tmp_path / "view.html"
    path.write_text("old")
    write_view(path, vertices, positions, faces)
    assert page_data(path.read_text(encoding="utf-8"))["faces"] == len(faces)
    assert [p.name for p in tmp_path.iterdir()] == ["view.html"]


def test_the_command_line_writes_the_view(tmp_path, capsys):
    vertices, faces = noisy_surface(6, 5, seed=4)
    source = tmp_path / "in.obj"
    write_mesh(source, vertices, faces)
    out, view = tmp_path / "out.obj", tmp_path / "view.html"
    assert main([str(source), "-o", str(out), "--html", str(view)]) == 0
    assert f"wrote {view}" in capsys.readouterr().out
    data = page_data(view.read_text(encoding="utf-8"))
    assert data["title"] == "in.obj" and data["faces"] == len(faces)
    # A folder is refused before the run, and nothing is written.
    out.unlink()
    assert main([str(source), "-o", str(out), "--html", str(tmp_path)]) == 1
    assert "is a folder; the view needs a file name" in capsys.readouterr().err
    assert not out.exists()


# -- in a real browser -----------------------------------------------------------------------

CHROMIUM = shutil.which("chromium") or shutil.which("chromium-browser")


@pytest.fixture(scope="module")
def browser():
    if CHROMIUM is None:
        pytest.skip(
            "the browser tests of the HTML view need Debian's chromium: "
            + os.environ.get("QUADLEVEL_CHROMIUM_MISSING", "it is not installed on this machine")
        )
    sync_api = pytest.importorskip("playwright.sync_api", reason="needs playwright from PyPI")
    with sync_api.sync_playwright() as driver:
        # --no-sandbox: chromium's sandbox refuses to run as root, as CI does. SwiftShader
        # draws WebGL without a GPU.
        launched = driver.chromium.launch(
            executable_path=CHROMIUM,
            args=[
                "--no-sandbox",
                "--disable-dev-shm-usage",
                "--use-angle=swiftshader",
                "--enable-unsafe-swiftshader",
            ],
        )
        yield launched
        launched.close()


class Page:
    """A view opened in the browser, with what it said on its console."""

    def __init__(self, browser, path):
        self.page = browser.new_page(viewport={"width": 900, "height": 600})
        self.problems: list[str] = []
        self.page.on(
            "console",
            lambda m: (
                self.problems.append(f"{m.type}: {m.text}")
                if m.type in ("error", "warning")
                else None
            ),
        )
        self.page.on("pageerror", lambda e: self.problems.append(f"page error: {e}"))
        self.page.goto(path.as_uri())
        self.page.wait_for_function("document.body.dataset.ready !== undefined")
        assert self.page.evaluate("document.body.dataset.ready") == "yes"
        self.wait_frame(0)

    def frames(self) -> int:
        return int(self.page.evaluate("Number(document.body.dataset.frames || 0)"))

    def wait_frame(self, seen: int) -> None:
        self.page.wait_for_function(f"Number(document.body.dataset.frames || 0) > {seen}")

    def act(self, action) -> np.ndarray:
        """Do ``action`` and return the canvas once it has been drawn again."""
        seen = self.frames()
        action()
        self.wait_frame(seen)
        return self.pixels()

    def pixels(self, where: str = "#view") -> np.ndarray:
        return png_pixels(self.page.locator(where).screenshot())


@pytest.fixture
def opened(browser, run, tmp_path):
    vertices, faces, positions, _ = run
    path = tmp_path / "view.html"
    # Faces 0 and 1 marked as unreachable, as a run that found them would.
    write_view(path, vertices, positions, faces, tolerance=1e-6, unreachable=[0, 1])
    page = Page(browser, path)
    yield page
    page.page.close()


def distinct(pixels: np.ndarray) -> int:
    return len(np.unique((pixels * 255).round().reshape(-1, 3), axis=0))


def differs(a: np.ndarray, b: np.ndarray) -> float:
    """The share of pixels that changed."""
    return float((np.abs(a - b).max(axis=2) > 2 / 255).mean())


def test_the_page_draws_without_console_errors(opened):
    pixels = opened.pixels()
    assert distinct(pixels) > 50  # shaded, coloured faces, not a blank canvas
    background = (pixels == 1.0).all(axis=2).mean()
    assert 0.05 < background < 0.95  # the mesh fills part of the view
    assert opened.problems == []


def test_every_colouring_changes_the_picture(opened):
    page = opened.page
    shown = {"planarity": opened.pixels()}
    for colour in ("move", "surface", "edges"):
        shown[colour] = opened.act(lambda c=colour: page.select_option("#colour", c))
    names = list(shown)
    for i, a in enumerate(names):
        for b in names[i + 1 :]:
            assert differs(shown[a], shown[b]) > 0.01, (a, b)
    assert "edge length after / before" in page.text_content("#scaleLabel")
    assert opened.problems == []


def test_tolerance_is_on_the_colour_bar(opened):
    def red(pixels):
        return ((pixels[:, :, 0] > 0.7) & (pixels[:, :, 1] < 0.3) & (pixels[:, :, 2] < 0.3)).sum()

    assert red(opened.pixels("#scale")) > 20  # the tolerance line, in red across the bar
    assert "tolerance 1e-6" in opened.page.evaluate("document.body.dataset.scaleMark")
    opened.act(lambda: opened.page.select_option("#colour", "move"))
    assert red(opened.pixels("#scale")) == 0  # the vertex move has no tolerance


def test_before_after_and_side_by_side(opened):
    page = opened.page
    after = opened.pixels()
    before = opened.act(lambda: page.select_option("#show", "before"))
    both = opened.act(lambda: page.select_option("#show", "both"))
    assert differs(before, after) > 0.01
    assert differs(both, after) > 0.05 and differs(both, before) > 0.05
    # Each pane frames its whole mesh: nothing touches the sides of either pane.
    middle = both.shape[1] // 2
    for column in (0, middle - 1, middle, both.shape[1] - 1):
        assert (both[:, column] == 1.0).all(), column
    assert page.text_content("#labels").startswith("before: largest planarity")
    assert opened.problems == []


def test_turning_and_zooming_change_the_view(opened):
    page = opened.page
    box = page.locator("#view").bounding_box()
    x, y = box["x"] + box["width"] / 2, box["y"] + box["height"] / 2
    start = opened.pixels()

    def drag():
        page.mouse.move(x, y)
        page.mouse.down()
        page.mouse.move(x + 200, y + 40, steps=4)
        page.mouse.up()

    turned = opened.act(drag)
    assert differs(start, turned) > 0.05
    zoomed = opened.act(lambda: page.mouse.wheel(0, -600))
    background = (zoomed == 1.0).all(axis=2).mean()
    assert background < (turned == 1.0).all(axis=2).mean()  # nearer: the mesh covers more
    reset = opened.act(lambda: page.click("#reset"))
    assert differs(reset, start) < 0.001
    y_up = opened.act(lambda: page.select_option("#up", "y"))
    assert differs(y_up, start) > 0.05
    assert opened.problems == []


def test_the_edges_can_be_turned_off(opened):
    page = opened.page
    assert page.is_checked("#edges")  # a small mesh shows them from the start
    with_edges = opened.pixels()
    without = opened.act(lambda: page.uncheck("#edges"))
    assert 0.001 < differs(with_edges, without) < 0.5
    darkness = lambda pixels: float(pixels.sum(axis=2).mean())  # noqa: E731
    assert darkness(with_edges) < darkness(without)  # the lines are dark


def test_marked_faces_are_picked_out_and_can_be_hidden(opened):
    def magenta(pixels):
        return ((pixels[:, :, 0] > 0.3) & (pixels[:, :, 1] < 0.05) & (pixels[:, :, 2] > 0.3)).sum()

    page = opened.page
    shown = opened.pixels()
    assert magenta(shown) > 20
    hidden = opened.act(lambda: page.uncheck("#marks"))
    assert magenta(hidden) == 0
    assert "2 faces that cannot move" in page.text_content("#legend")


def test_hovering_a_face_shows_its_values(opened, run):
    vertices, faces, positions, _ = run
    page = opened.page
    box = page.locator("#view").bounding_box()
    page.mouse.move(box["x"] + box["width"] / 2, box["y"] + box["height"] / 2)
    page.wait_for_function("document.body.dataset.hovered !== undefined")
    face = int(page.evaluate("document.body.dataset.hovered"))
    text = page.text_content("#tip")
    assert page.locator("#tip").is_visible()
    assert text.startswith(f"face {face} ({len(faces[face])} corners)")
    if len(faces[face]) >= 4:
        shown = float(re.search(r"planarity before (\S+)", text).group(1))
        assert shown == pytest.approx(planarity(vertices, faces)[face], rel=5e-3)
    move = np.linalg.norm(positions - vertices, axis=1)[faces[face]].mean()
    shown = float(re.search(r"move +(\S+) x mean edge", text).group(1))
    assert shown == pytest.approx(move / mean_edge(vertices, faces), rel=5e-3, abs=1e-3)
