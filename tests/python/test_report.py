"""The run report: figures before and after, and its table."""

from __future__ import annotations

import math

import numpy as np
import pytest

from quadlevel import PlanarityStats, Report, planarity, planarize, planarize_with_report
from quadlevel.report import side_by_side
from quadlevel.surfaces import noisy_surface

H = 1.0
# Quad A is a unit square with corner 2 lifted by H, quad B a flat unit square, and a
# triangle leans on quad A; the triangle does not count in the planarity figures.
BEFORE = np.array(
    [
        [0, 0, 0], [1, 0, 0], [1, 1, H], [0, 1, 0],
        [5, 0, 0], [6, 0, 0], [6, 1, 0], [5, 1, 0],
        [1.5, 0.5, 3.0],
    ],
    dtype=float,
)  # fmt: skip
FACES = [[0, 1, 2, 3], [4, 5, 6, 7], [1, 8, 2]]
LIFTED = (H / math.sqrt(2 * H * H + 4)) / ((math.sqrt(2 + H * H) + math.sqrt(2)) / 2)


def test_figures_of_a_hand_made_run():
    after = BEFORE.copy()
    after[2, 2] = 0.0  # corner 2 dropped back into the plane: moved by H
    report = Report.from_meshes(
        BEFORE, after, FACES, rounds=7, iterations=12, seconds=0.5, method="fast"
    )
    assert (report.vertices, report.faces, report.polygons) == (9, 3, 2)
    assert (report.rounds, report.iterations, report.seconds) == (7, 12, 0.5)
    assert report.before.max == pytest.approx(LIFTED, rel=1e-12)
    assert report.before.mean == pytest.approx(LIFTED / 2, rel=1e-12)
    assert report.before.p95 == pytest.approx(0.95 * LIFTED, rel=1e-12)
    assert report.after == PlanarityStats(0.0, 0.0, 0.0)
    # Ten distinct edges: four of quad A (1, sqrt 2, sqrt 2, 1), four of quad B (1 each),
    # and the triangle's two others (sqrt 9.5 and sqrt 4.5); its edge 2-1 is shared.
    mean_edge = (6 + 2 * math.sqrt(2) + math.sqrt(9.5) + math.sqrt(4.5)) / 10
    assert report.mean_edge_length == pytest.approx(mean_edge, rel=1e-12)
    assert report.max_displacement == pytest.approx(H / mean_edge, rel=1e-12)
    assert report.to_dict()["before"]["max"] == report.before.max


def test_a_report_always_names_the_engine_that_ran():
    # There are two engines; a report that does not say which one ran would be taken for
    # one of them.
    with pytest.raises(TypeError, match="method"):
        Report.from_meshes(BEFORE, BEFORE, FACES, rounds=0, iterations=0, seconds=0)
    report = Report.from_meshes(
        BEFORE, BEFORE, FACES, rounds=0, iterations=0, seconds=0, method="fast"
    )
    assert "fast engine" in str(report)


def test_counts_agree_with_their_nouns():
    one = Report.from_meshes(
        BEFORE[:4], BEFORE[:4], [FACES[0]], rounds=1, iterations=1, seconds=0, method="fast"
    )
    assert "4 vertices, 1 face (1 with four or more corners)" in str(one)
    assert "fast engine: 1 round, 1 Newton iteration," in str(one)
    assert "4 vertices, 1 face)" in side_by_side([one])


def test_table_columns_line_up():
    after = BEFORE.copy()
    after[2, 2] = 1e-9
    report = Report.from_meshes(
        BEFORE, after, FACES, rounds=7, iterations=12, seconds=0.5, method="fast"
    )
    lines = str(report).splitlines()
    header = next(line for line in lines if "before" in line and "after" in line)
    rows = {line.split()[0]: line for line in lines if line.startswith("  ")}
    assert set(rows) == {"largest", "mean", "95th"}
    stats = {"largest": "max", "mean": "mean", "95th": "p95"}
    for name, line in rows.items():
        # Each number ends where its column's heading ends.
        before_text, after_text = line.split()[-2:]
        assert line.index(before_text) + len(before_text) == header.index("before") + len("before")
        assert len(line.rstrip()) == len(header.rstrip())
        key = stats[name]
        assert float(before_text) == pytest.approx(getattr(report.before, key), rel=1e-3)
        assert float(after_text) == pytest.approx(getattr(report.after, key), rel=1e-3)
    text = str(report)
    assert "9 vertices, 3 faces (2 with four or more corners)" in text
    assert "7 rounds, 12 Newton iterations" in text


def test_mesh_without_polygons_reports_zeros():
    report = Report.from_meshes(
        BEFORE, BEFORE, [[1, 8, 2]], rounds=0, iterations=0, seconds=0, method="fast"
    )
    assert report.polygons == 0
    assert report.before == report.after == PlanarityStats(0.0, 0.0, 0.0)
    assert report.max_displacement == 0.0
    assert "nan" not in str(report)


@pytest.mark.filterwarnings("ignore::quadlevel.DegradedMeshWarning")  # short reference runs
def test_planarize_with_report_describes_its_run():
    vertices, faces = noisy_surface(6, 5, seed=4, mixed=True)
    short = {"method": "reference", "tolerance": 0, "optimization_rounds": 6, "max_iterations": 4}
    result, report = planarize_with_report(vertices, faces, **short)
    assert result.tobytes() == planarize(vertices, faces, **short).tobytes()
    assert report.method == "reference" and report.tolerance_reached
    quads = [i for i, f in enumerate(faces) if len(f) >= 4]
    assert report.polygons == len(quads) < len(faces)
    # The run's own measure, which is the package's to rounding.
    assert report.before.max == pytest.approx(planarity(vertices, faces)[quads].max(), rel=1e-12)
    assert report.after.max == pytest.approx(planarity(result, faces)[quads].max(), rel=1e-12)
    assert report.rounds == 6
    assert 6 <= report.iterations <= 24
    assert report.seconds > 0
    moved = np.linalg.norm(result - vertices, axis=1).max()
    assert report.max_displacement == pytest.approx(moved / report.mean_edge_length)


def test_side_by_side_keeps_every_column_apart():
    after = BEFORE.copy()
    after[2, 2] = 1e-9
    reports = [
        Report.from_meshes(BEFORE, after, FACES, rounds=r, iterations=12, seconds=0.5, method=m)
        for r, m in [(7, "fast"), (100, "reference")]
    ]
    lines = side_by_side(reports).splitlines()
    width = (len(lines[0]) - 24) // 2

    def columns(line):
        return [line[24 + i * width : 24 + (i + 1) * width] for i in range(2)]

    # Every row but the closing note has two right-aligned columns of one width, each
    # with room before its cell.
    for line in lines[:-1]:
        assert len(line) == 24 + 2 * width
        assert all(cell.startswith("  ") and cell.strip() for cell in columns(line)), line
    assert [cell.strip() for cell in columns(lines[0])] == ["fast engine", "reference engine"]
    assert [cell.strip() for cell in columns(lines[1])] == ["7", "100"]


def hand_made(**run):
    """The hand-made run: corner 2 dropped back by H, everything else where it was."""
    after = BEFORE.copy()
    after[2, 2] = 0.0
    return Report.from_meshes(
        BEFORE, after, FACES, rounds=7, iterations=12, seconds=0.5, method="fast", **run
    )


def test_every_length_says_its_unit_and_its_ratio_to_the_mean_edge():
    report = hand_made()
    edge = report.mean_edge_length
    text = str(report)
    assert f"mean edge length of the input: {edge:.4g} model units" in text
    assert f"largest vertex move: {H:.3e} model units = {H / edge:.3e} x mean edge length" in text
    deviation = report.surface_deviation
    assert (
        f"distance to the input surface: largest {deviation.max:.3e} model units = "
        f"{deviation.max / edge:.3e} x mean edge length; mean {deviation.mean:.3e} model units"
    ) in text
    assert (
        f"largest diagonal distance: {report.diagonal_distance:.3e} model units = "
        f"{report.diagonal_distance / edge:.3e} x mean edge length"
    ) in text


@pytest.mark.parametrize(
    ("run", "header"),
    [
        ({"tolerance": 1e-6}, "tolerance 1e-06 reached"),
        ({"tolerance": 0.0, "max_deviation": 0.5}, "max_deviation 0.5 reached"),
        ({"tolerance": 0.0}, "no target (the whole schedule)"),
        ({"tolerance": 1e-3, "max_deviation": 2.0}, "tolerance 0.001 reached, max_deviation 2"),
    ],
)
def test_the_header_names_the_run_s_target(run, header):
    text = str(hand_made(**run)).splitlines()[1]
    assert header in text and "no tolerance" not in text


def test_a_deviation_target_missed_says_not_reached():
    lifted = Report.from_meshes(
        BEFORE, BEFORE, FACES, rounds=1, iterations=1, seconds=0, method="fast", max_deviation=1e-3
    )
    assert lifted.diagonal_distance > 1e-3
    assert "max_deviation 0.001 NOT reached" in str(lifted).splitlines()[1]
    assert "max_deviation 0.001 model units NOT reached" in str(lifted)


@pytest.mark.parametrize(
    ("runs", "headings"),
    [
        ([{}, {"closeness": "surface"}], ["default design", "closeness surface"]),
        (
            [{}, {"boundary": "fixed"}, {"fairness": 0.5}],
            ["default design", "boundary fixed", "fairness 0.5"],
        ),
        (
            [{"tolerance": 1e-6}, {"tolerance": 0.0, "max_deviation": 0.01}],
            ["tolerance 1e-06", "max_deviation 0.01"],
        ),
        (
            [{"closeness": "surface"}, {"closeness": "surface", "fairness": 0.1}],
            ["default design", "fairness 0.1"],
        ),
        ([{}, {}], ["run 1", "run 2"]),
        ([{}], ["fast engine"]),
    ],
)
def test_side_by_side_heads_each_run_by_what_sets_it_apart(runs, headings):
    table = side_by_side([hand_made(**run) for run in runs])
    first = table.splitlines()[0]
    assert [cell.strip() for cell in first.split("  ") if cell.strip()] == headings


def test_side_by_side_takes_labels_one_per_run():
    reports = [hand_made(), hand_made(closeness="surface")]
    first = side_by_side(reports, labels=["as drawn", "on the surface"]).splitlines()[0]
    assert [cell.strip() for cell in first.split("  ") if cell.strip()] == [
        "as drawn",
        "on the surface",
    ]
    with pytest.raises(ValueError, match="one label per report is needed \\(2\\), got 1"):
        side_by_side(reports, labels=["one"])
